// The ledger's queue across processes, by ticket, and its wakes; see
// MachineLedger.h for the design. Every wait takes a ticket from the
// header's counter as it joins; a process's slot keeps, per kind, the
// ticket of its earliest waiter of the kind, and the count of its waits. A
// waiter is held back on the kinds that a live slot's lower ticket asks
// for (KindsAhead, then the broker's HeldBackKinds). A return, a leave or a
// reclaim bumps the wake count of the slot whose waiter is first for each
// kind that came free, for the unlock to wake it for those kinds' bits
// (WakeFirst, DeliverWakes): a return wakes the one process whose turn it
// is, and a wake for bits that no thread sleeps for makes no system call.
#include <algorithm>

#include <glog/logging.h>

#include "Core/CapacityBroker/LedgerDevices.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/MachineLedgerLocked.h"

namespace Quendix {
namespace Core {

std::uint64_t MachineLedger::Enqueue(unsigned int kinds) {
  if (m_table.File().Inherited()) return kBehindAll;  // its Grant refuses
  Locked locked(*this);
  if (Header().state != kLedgerReady) {
    RefusePoisoned();
  }
  return JoinQueue(kinds);
}

std::uint64_t MachineLedger::JoinQueue(unsigned int kinds) {
  LedgerHeader& header = Header();
  LedgerSlot& mine = Slot(m_slot);
  const std::uint64_t ticket = header.nextTicket++;
  ++mine.waiting;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    if (((kinds >> kind) & 1u) != 0) {
      ++mine.waitingFor[kind];
      // Behind this process's earlier waiters of the kind, if any.
      if (mine.tickets[kind] == 0) {
        mine.tickets[kind] = ticket;
      }
    }
  }
  // Written under the lock alone: no read-modify-write is needed.
  header.waitingKinds.store(header.waitingKinds.load(std::memory_order_relaxed) | (kinds & kLedgerAllKinds),
                            std::memory_order_relaxed);
  return ticket;
}

void MachineLedger::Leave(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next) noexcept {
  if (m_table.File().Inherited()) return;
  if (ticket == kNoTicket || ticket == kBehindAll) {
    return;
  }
  try {
    Locked locked(*this);
    LeaveQueue(ticket, kinds, next);
  } catch (...) {
    LOG(ERROR) << "Leaving the queue of the ledger " << Path()
               << " failed; its place is freed when this process leaves the ledger";
  }
}

void MachineLedger::LeaveQueue(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next) {
  LedgerSlot& mine = Slot(m_slot);
  mine.waiting -= std::min(mine.waiting, 1u);
  // The kinds for which it was this process's first waiter: the only ones
  // for which it may have held anyone back.
  unsigned int wasFirst = 0;
  for (std::size_t kind = 0; kind < kLedgerKinds; ++kind) {
    if (((kinds >> kind) & 1u) != 0) {
      mine.waitingFor[kind] -= std::min(mine.waitingFor[kind], 1u);
      if (mine.tickets[kind] == ticket) {
        mine.tickets[kind] = next[kind];
        wasFirst |= 1u << kind;
      }
    }
  }
  BumpReturns();
  CountWaiting();
  WakeFirst(wasFirst);
}

unsigned int MachineLedger::KindsAhead(std::uint64_t ticket) const {
  if (ticket == kNoTicket || Header().waitingKinds.load(std::memory_order_relaxed) == 0) {
    return 0;
  }
  unsigned int heldBack = 0;
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      const std::uint64_t first = record.tickets[kind];
      heldBack |= first != 0 && first < ticket ? 1u << kind : 0;
    }
  }
  return heldBack;
}

std::uint32_t MachineLedger::SlotsUsed() const {
  return kLedgerSpeedDevices ? std::min(Header().slotsUsed, m_slots) : m_slots;
}

void MachineLedger::CountWaiting() {
  unsigned int kinds = 0;
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      kinds |= record.tickets[kind] != 0 ? 1u << kind : 0;
    }
  }
  Header().waitingKinds.store(kinds, std::memory_order_relaxed);
}

void MachineLedger::WakeSlot(std::uint32_t slot, unsigned int kinds) {
  Slot(slot).wakes.fetch_add(1, std::memory_order_relaxed);
  m_wakes[slot] |= kinds;
  m_wakeEnd = std::max(m_wakeEnd, slot + 1);
}

void MachineLedger::WakeFirst(unsigned int kinds, bool everyone) {
  kinds &= Header().waitingKinds.load(std::memory_order_relaxed);
  if (kinds == 0) {
    return;
  }
  std::array<std::uint32_t, kLedgerKinds> first{};
  std::array<std::uint64_t, kLedgerKinds> lowest{};
  const std::uint32_t used = SlotsUsed();
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const LedgerSlot& record = Slot(slot);
    unsigned int woken = 0;
    for (std::size_t kind = 0; record.state == kSlotLive && kind < kLedgerKinds; ++kind) {
      const std::uint64_t ticket = record.tickets[kind];
      if (((kinds >> kind) & 1u) != 0 && ticket != 0) {
        if (everyone) {
          woken |= 1u << kind;
        } else if (lowest[kind] == 0 || ticket < lowest[kind]) {
          lowest[kind] = ticket;
          first[kind] = slot;
        }
      }
    }
    if (woken != 0) {
      WakeSlot(slot, woken);
    }
  }
  for (std::size_t kind = 0; !everyone && kind < kLedgerKinds; ++kind) {
    if (lowest[kind] != 0) {
      WakeSlot(first[kind], 1u << kind);
    }
  }
}

void MachineLedger::BumpReturns() {
  // Written under the lock alone, read by anyone: a store, no locked
  // read-modify-write.
  std::atomic<std::uint32_t>& returns = Header().returns;
  if (kLedgerSpeedDevices) {
    returns.store(returns.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  } else {
    returns.fetch_add(1);
  }
}

std::uint32_t MachineLedger::ReturnCount() const { return Header().returns.load(std::memory_order_acquire); }

std::uint32_t MachineLedger::WakeCount() const { return Slot(m_slot).wakes.load(std::memory_order_acquire); }

void MachineLedger::SleepForReturn(std::uint32_t seen, unsigned int kinds, std::chrono::nanoseconds timeout) const {
  LedgerSlot& mine = Slot(m_slot);
  const unsigned int bits = kinds != 0 ? kinds : kLedgerAllKinds;
  mine.sleepingFor.fetch_or(bits);
  if (!LedgerFile::WaitForBits(mine.wakes, seen, bits,
                               std::min<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds(kWaitSlice)))) {
    mine.sleepsTimedOut.fetch_add(1, std::memory_order_relaxed);
  }
}

void MachineLedger::WakeWatcher() const {
  // Bumped too, for a watcher between its look and its sleep.
  Slot(m_slot).wakes.fetch_add(1);
  LedgerFile::WakeBits(Slot(m_slot).wakes, kWatcherBit);
}

void MachineLedger::DeliverWakes() noexcept {
  // Between the wake counts' bumps and the clearing of the bits slept for,
  // as between a sleeper's setting of its bits and its sleep's read of the
  // wake count: a sleeper whose bits come after the clearing sees the bump,
  // and does not sleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::uint32_t slot = 0; slot < m_wakeEnd; ++slot) {
    const unsigned int bits = m_wakes[slot];
    if (bits != 0) {
      if (!kLedgerSpeedDevices || (Slot(slot).sleepingFor.fetch_and(~bits) & bits) != 0) {
        LedgerFile::WakeBits(Slot(slot).wakes, bits);
      }
      m_wakes[slot] = 0;
    }
  }
  m_wakeEnd = 0;
}

}  // namespace Core
}  // namespace Quendix
