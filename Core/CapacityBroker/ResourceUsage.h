// ResourceUsage is one line of the broker's usage snapshot: a kind of the
// table with its capacity, the units granted and not yet given back, and the
// waits for it.
//
// CapacityBroker::GetUsage() reads every kind's line at one instant, so the
// figures of all kinds belong together. A plain value, as thread-safe as a
// std::string.
#ifndef QUENDIX_CORE_CAPACITYBROKER_RESOURCEUSAGE_H
#define QUENDIX_CORE_CAPACITYBROKER_RESOURCEUSAGE_H

#include <string>

namespace Quendix {
namespace Core {

struct ResourceUsage {
  // The kind name, one of the IComputingResource constants.
  std::string type;
  // The kind's total number of units.
  unsigned int capacity = 0;
  // Units granted and not yet given back; never above `capacity`.
  unsigned int inUse = 0;
  // Waits (TakeFor calls and asynchronous waits) for units of this kind now;
  // a wait with alternatives counts under each kind that they ask for.
  unsigned int waiting = 0;
};

inline bool operator==(const ResourceUsage& a, const ResourceUsage& b) {
  return a.type == b.type && a.capacity == b.capacity && a.inUse == b.inUse && a.waiting == b.waiting;
}

inline bool operator!=(const ResourceUsage& a, const ResourceUsage& b) { return !(a == b); }

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_RESOURCEUSAGE_H
