// Internal to the library: not for hosts; may change at any time.
//
// Shortfall says where and why a list could not be granted, as the refusal
// tells it (DrawRules.h's Refusal), whichever budget refused it: the
// process's own table or the machine's ledger. A plain value.
#ifndef QUENDIX_CORE_CAPACITYBROKER_SHORTFALL_H
#define QUENDIX_CORE_CAPACITYBROKER_SHORTFALL_H

#include <cstddef>

namespace Quendix {
namespace Core {

struct Shortfall {
  std::size_t request = 0;  // position of the first request that could not be met
  unsigned int free = 0;    // its kind's free units then (machine-wide in ledger mode)
  unsigned int capacity = 0;
  bool heldBack = false;     // an earlier waiter asks for its kind
  bool unknownKind = false;  // no kind of its name
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_SHORTFALL_H
