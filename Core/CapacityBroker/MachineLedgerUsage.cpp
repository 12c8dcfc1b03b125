// The ledger's usage snapshot (GetMachineUsage): the machine's totals per
// kind, its live processes with what each holds and waits for, and the
// counters since the table was built; see MachineLedger.h for the design.
// The slots are copied under the lock, after a sweep unless the caller
// reads only, and made into the snapshot after it is given back.
#include <algorithm>

#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/MachineLedgerLocked.h"

namespace Quendix {
namespace Core {

MachineUsage MachineLedger::Usage(bool sweep) {
  if (m_table.File().Inherited()) m_table.File().RefuseInherited();
  MachineUsage usage;
  usage.kinds.resize(kLedgerKinds);
  std::vector<LedgerSlot> slots(m_slots);
  LedgerCounters counters{};
  {
    Locked locked(*this);
    if (Header().state != kLedgerReady) {
      RefusePoisoned();
    }
    FollowCapacities();
    if (sweep) {
      Sweep(true);
    }
    for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
      usage.kinds[kind] = ResourceUsage{KindName(kind), m_capacities[kind], Header().inUse[kind], 0};
    }
    counters = Header().counters;
    for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
      const LedgerSlot& record = Slot(slot);
      slots[slot].state = record.state;
      slots[slot].pid = record.pid;
      slots[slot].waiting = record.waiting;
      std::copy(std::begin(record.held), std::end(record.held), std::begin(slots[slot].held));
      std::copy(std::begin(record.waitingFor), std::end(record.waitingFor), std::begin(slots[slot].waitingFor));
      std::copy(std::begin(record.tickets), std::end(record.tickets), std::begin(slots[slot].tickets));
    }
  }
  for (const LedgerSlot& slot : slots) {
    for (std::size_t kind = 0; slot.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      usage.kinds[kind].waiting += slot.waitingFor[kind];
    }
    if (slot.state == kSlotLive) {
      usage.processes.push_back(MachineProcessUsage{
          slot.pid, std::vector<unsigned int>(std::begin(slot.held), std::end(slot.held)), slot.waiting,
          std::vector<unsigned int>(std::begin(slot.waitingFor), std::end(slot.waitingFor)),
          std::vector<std::uint64_t>(std::begin(slot.tickets), std::end(slot.tickets))});
    }
  }
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    usage.counters.push_back(MachineKindCounters{KindName(kind), counters.grants[kind], counters.refusals[kind],
                                                 counters.deadlines[kind], counters.cancellations[kind],
                                                 counters.reclaimed[kind]});
  }
  for (std::size_t bucket = 0; bucket < kLedgerWaitBuckets; ++bucket) {
    usage.waits.counts.push_back(counters.waitBuckets[bucket]);
    if (bucket < kLedgerWaitBounds.size()) {
      usage.waits.bounds.push_back(static_cast<double>(kLedgerWaitBounds[bucket]) / 1e6);
    }
  }
  usage.waits.sumSeconds = static_cast<double>(counters.waitMicroseconds) / 1e6;
  return usage;
}

}  // namespace Core
}  // namespace Quendix
