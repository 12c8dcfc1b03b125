// Request is one demand for units of one kind, and also the record of what a
// grant gave: Take copies each request and turns the copy into a record.
//
//   Request{IComputingResource::CPU, 2}               two CPU units, all or none
//   Request{IComputingResource::NVENC, 3, true}       up to three NVENC sessions
//   Request{IComputingResource::CPU, 4, true, 0, 2}   at least two CPU units, up to four
//
// A plain value: copies are independent, and one object is as thread-safe as
// a std::string.
#ifndef QUENDIX_CORE_CAPACITYBROKER_REQUEST_H
#define QUENDIX_CORE_CAPACITYBROKER_REQUEST_H

#include <climits>
#include <string>

namespace Quendix {
namespace Core {

static_assert(sizeof(unsigned int) * CHAR_BIT == 32, "unit counts are 32-bit");

struct Request {
  // The resource kind name, one of the IComputingResource constants.
  std::string type;
  // Asked: the units wanted. Granted: the units given (fewer after a
  // partial grant).
  unsigned int amount = 0;
  // Whether fewer units than asked are acceptable.
  bool allowPartial = false;
  // Ignored in a request; in a record, the position of the granting resource
  // in the broker's table.
  unsigned int resourceIndex = 0;
  // With allowPartial, the fewest units that are acceptable: a grant gives
  // at least this many, and a wait lasts until it can. 0 and 1 both mean a
  // single unit will do; above `amount`, the request can never be met.
  // Ignored without allowPartial. Copied unchanged into the record.
  unsigned int atLeast = 0;
};

inline bool operator==(const Request& a, const Request& b) {
  return a.type == b.type && a.amount == b.amount && a.allowPartial == b.allowPartial &&
         a.resourceIndex == b.resourceIndex && a.atLeast == b.atLeast;
}

inline bool operator!=(const Request& a, const Request& b) { return !(a == b); }

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_REQUEST_H
