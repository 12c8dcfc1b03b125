// The ledger's sweeps: the slots of dead processes reclaimed whole, and the
// table put right after its lock was taken over from a dead holder; see
// MachineLedger.h for the design. A live process holds its slot's byte
// lock, which the kernel frees at its death, so a live slot whose byte lock
// is free is a dead process's, whatever pid it records (which may have been
// reused): its units go back to the machine and its tickets leave the
// queue, and every waiter is woken to try. A sweep runs on a refusal (at
// most once per kSweepInterval in each process), at every join that asks,
// for every usage snapshot, after a take-over, and from the LedgerWatch as
// soon as it sees another process end. Each sweep also checks the whole
// table (Validate) and tells once when the file was removed or replaced.
#include <algorithm>
#include <sstream>

#include <glog/logging.h>

#include "Core/CapacityBroker/Kinds.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/MachineLedgerLocked.h"

namespace Quendix {
namespace Core {

void MachineLedger::Recover() {
  LedgerHeader& header = Header();
  if (header.state != kLedgerReady || header.slotsUsed > m_slots) {
    return;
  }
  // The dead holder may have written a slot's count and not yet the header's.
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    std::uint32_t held = 0;
    for (std::uint32_t slot = 0; slot < header.slotsUsed; ++slot) {
      held += Slot(slot).held[kind];
    }
    if (header.inUse[kind] != held) {
      LOG(WARNING) << "Rebuilt the count of " << KindName(kind) << " in use of the ledger " << Path()
                   << " after its lock holder died: " << header.inUse[kind] << " was written, its processes hold "
                   << held;
      header.inUse[kind] = held;
    }
  }
  Sweep(true);
}

bool MachineLedger::Sweep(bool force) {
  LedgerHeader& header = Header();
  // This process's own clock: another's may differ (a time namespace).
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - m_lastSweep < kSweepInterval) {
    return false;
  }
  m_lastSweep = now;
  if (!m_changeLogged) {
    const std::string change = m_table.File().ChangeOnDisk();
    if (!change.empty()) {
      m_changeLogged = true;
      LOG(ERROR) << "The ledger file " << Path() << " " << change
                 << " while this process uses it: the processes that use it keep one budget, and new processes "
                    "are refused until they have all ended. Remove a ledger file only when no process uses it";
    }
  }
  bool reclaimed = false;
  for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
    if (slot != m_slot && Slot(slot).state == kSlotLive && !m_table.File().SlotHeld(slot)) {
      const std::uint64_t before = header.changes;
      Reclaim(slot, true);
      reclaimed = reclaimed || header.changes != before;
    }
  }
  Validate();
  return reclaimed;
}

void MachineLedger::Reclaim(std::uint32_t slot, bool died) {
  LedgerHeader& header = Header();
  LedgerSlot& dead = Slot(slot);
  std::ostringstream units;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    const std::uint32_t held = dead.held[kind];
    if (held != 0) {
      units << (units.tellp() == 0 ? "" : ", ") << held << " of " << KindName(kind);
    }
    header.inUse[kind] -= std::min(held, header.inUse[kind]);
    header.counters.reclaimed[kind] += died ? held : 0;
    dead.held[kind] = 0;
    LedgerReached(LedgerPoint::kReclaiming);
  }
  dead.waiting = 0;
  std::fill(std::begin(dead.tickets), std::end(dead.tickets), 0u);
  std::fill(std::begin(dead.waitingFor), std::end(dead.waitingFor), 0u);
  dead.state = kSlotFree;
  ++dead.generation;
  if (units.tellp() != 0 && died) {
    LOG(INFO) << "Reclaimed " << units.str() << " from dead process " << dead.pid << " of the ledger " << Path();
  }
  if (units.tellp() != 0) {
    ++header.changes;
  }
  BumpReturns();
  CountWaiting();
  // Its units came back and its waiters no longer hold anyone back: every
  // waiter may try.
  WakeFirst(kLedgerAllKinds, true);
}

std::vector<MachineLedger::Process> MachineLedger::OtherProcesses() {
  std::vector<Process> processes;
  processes.reserve(m_slots);
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  for (std::uint32_t slot = 0; slot < m_slots; ++slot) {
    const LedgerSlot& record = Slot(slot);
    if (slot != m_slot && record.state == kSlotLive) {
      processes.push_back(Process{slot, record.generation, record.pid});
    }
  }
  return processes;
}

void MachineLedger::SweepDead() {
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  Sweep(true);
}

bool MachineLedger::Lives(const Process& process) {
  if (process.slot >= m_slots) {
    return false;
  }
  Locked locked(*this);
  const LedgerSlot& record = Slot(process.slot);
  return record.state == kSlotLive && record.generation == process.generation;
}

}  // namespace Core
}  // namespace Quendix
