// Internal to the library: not for hosts; may change at any time.
//
// The counted lines that grants and returns write at verbosity
// kGrantLinesVerbosity: "<amount> units of resource [<kind>] are
// requested." (or "are locked.", "are freed.") and "Not enough resources.",
// in one place for the broker, its asynchronous waits and its ledger mode.
// Their callers have asked VLOG_IS_ON(kGrantLinesVerbosity) already.
#ifndef QUENDIX_CORE_CAPACITYBROKER_GRANTLINES_H
#define QUENDIX_CORE_CAPACITYBROKER_GRANTLINES_H

#include <string>

#include <glog/logging.h>

namespace Quendix {
namespace Core {

constexpr int kGrantLinesVerbosity = 30;

// One of the counted lines: `amount`, " units of resource [", `type` and
// `ending`, "] are requested." or "] are locked." or "] are freed.".
inline void LogUnits(unsigned int amount, const std::string& type, const char* ending) {
  LOG(INFO) << amount << " units of resource [" << type << ending;
}

// The line of a refused list.
inline void LogNotEnough() { LOG(INFO) << "Not enough resources."; }

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_GRANTLINES_H
