// MachineUsage is the machine-wide ledger's snapshot: per kind its capacity,
// the units that every process of the ledger holds and the calls that wait,
// and one row per live process.
//
// CapacityBroker::GetMachineUsage() reads it at one instant under the
// ledger's lock. Plain values, as thread-safe as a std::vector.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H
#define QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H

#include <cstdint>
#include <string>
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
  // In ledger mode, per kind in the order of MachineUsage::kinds: its calls
  // that wait for the kind, and the machine-wide place in the queue of the
  // earliest of them (a ticket: lower goes first; 0 when none waits).
  std::vector<unsigned int> waitingFor;
  std::vector<std::uint64_t> firstTicket;
};

// What happened to one kind since the ledger's table was built.
struct MachineKindCounters {
  std::string type;
  std::uint64_t grants = 0;         // grants that drew units of it
  std::uint64_t refusals = 0;       // calls asking for it refused without waiting
  std::uint64_t deadlines = 0;      // waits for it that ended at their deadline
  std::uint64_t cancellations = 0;  // waits for it that were cancelled
  std::uint64_t reclaimed = 0;      // its units given back for dead processes
};

// How long the waits that were granted after waiting (TakeFor and
// TakeFirstFor) waited: counts[i] waited at most bounds[i] seconds and more
// than the bound before it; the last count, more than every bound.
struct MachineWaitHistogram {
  std::vector<double> bounds;
  std::vector<std::uint64_t> counts;
  double sumSeconds = 0;
};

struct MachineUsage {
  // Every kind in table order: capacity, units in use and waiting calls,
  // over every process.
  std::vector<ResourceUsage> kinds;
  // One row per live process, this one included.
  std::vector<MachineProcessUsage> processes;
  // In ledger mode, the ledger's counts since its table was built, per kind
  // in table order, and its waits; empty without a ledger.
  std::vector<MachineKindCounters> counters;
  MachineWaitHistogram waits;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MACHINEUSAGE_H
