// UnitSpec reads the unit lists of the command line: "NVENC=1,CPU=4" (all of
// each), "CPU=2..8" (at least two, up to eight: a partial grant with a
// floor), and the capacities of `quendix set` ("NVENC=1,IM=2"). Kind names are
// the library's, matched exactly; an error names the item that was wrong.
//
// Plain functions on values; thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_UNITSPEC_H
#define QUENDIX_TOOLS_QUENDIX_UNITSPEC_H

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Tool {

// What the command line said wrong; its message names the item.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The requests of one list, in the order written. Throws UsageError for an
// empty list, an unknown kind, a kind named twice, a count that is not a
// number from 1 (0 is allowed only as a floor), or a floor above its count.
std::vector<Core::Request> ParseRequests(const std::string& text);

// Kind counts for capacities, 0 allowed. Throws UsageError as above; with
// `farmKinds` a kind that is not the machine's is taken for a farm kind.
std::map<std::string, unsigned int> ParseCounts(const std::string& text, bool farmKinds = false);

// "NVENC=1,CPU=4" for what `records` hold, in their order.
std::string FormatRecords(const std::vector<Core::Request>& records);

// Whether `name` is one of the library's kind names.
bool IsKind(const std::string& name);

// Whether `name` may name a farm kind or a farm: 1 to 64 of A-Z a-z 0-9 . _ -.
bool IsFarmKindName(const std::string& name);

// The library's kind names in table order.
const std::vector<std::string>& KindNames();

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_UNITSPEC_H
