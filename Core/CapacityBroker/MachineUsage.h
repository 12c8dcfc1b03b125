// MachineUsage is the machine-wide ledger's snapshot: per kind its capacity,
// the units that every process of the ledger holds and the calls that wait,
// and one row per live process.
//
// CapacityBroker::GetMachineUsage() reads it at one instant under the
// ledger's lock. Plain values, as thread-safe as a std::vector.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H
#define QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H

#include <vector>

#include "Core/CapacityBroker/ResourceUsage.h"

namespace Quendix {
namespace Core {

// One process of the ledger.
struct MachineProcessUsage {
  // Its process id, for diagnostics only: liveness never comes from it.
  unsigned long pid = 0;
  // Units it holds, in the order of MachineUsage::kinds.
  std::vector<unsigned int> held;
  // Its TakeFor calls that wait now.
  unsigned int waiting = 0;
};

struct MachineUsage {
  // Every kind in table order: capacity, units in use and waiting calls,
  // over every process.
  std::vector<ResourceUsage> kinds;
  // One row per live process, this one included.
  std::vector<MachineProcessUsage> processes;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H
