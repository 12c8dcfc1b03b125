#include "Core/CapacityBroker/LedgerGrant.h"

#include <glog/logging.h>

#include "Core/CapacityBroker/CapacityChange.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/LedgerDevices.h"
#include "Core/CapacityBroker/WaitRounds.h"

namespace Quendix {
namespace Core {

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

constexpr bool kSpeedDevices = kLedgerSpeedDevices;

void LogRequested(const Request* requests, std::size_t count) {
  for (std::size_t position = 0; position < count; ++position) {
    LogUnits(requests[position].amount, requests[position].type, "] are requested.");
  }
}

}  // namespace

namespace {

// LedgerTake of one list; `copy`: `records` are to be made copies of it.
bool TakeList(MachineLedger& ledger, const Table& table, const RequestList& list, bool copy, unsigned int kinds,
              std::size_t alternatives, bool godMode, std::uint64_t ticket, bool logAsTake,
              std::vector<Request>& records, LedgerShortfall& shortfall, MachineLedger::Queueing* queueing) {
  const bool logOn = VLOG_IS_ON(kVerbosity);
  if (copy) {
    records.assign(list.requests, list.requests + list.count);
  }
  // A refusal's lines are Take's: each request up to the one refused.
  const auto refused = [&] {
    if (logAsTake && logOn) {
      LogRequested(list.requests, shortfall.request + 1);
      LogNotEnough();
    }
    return false;
  };
  if (godMode) {
    for (std::size_t position = 0; position < list.count; ++position) {
      std::size_t kind = 0;
      while (kind < table.size() && table[kind]->GetName() != list.requests[position].type) {
        ++kind;
      }
      if (kind == table.size()) {
        shortfall = LedgerShortfall{position, 0, 0, false, true};
        return refused();
      }
      records[position].resourceIndex = static_cast<unsigned int>(kind);
      // Whole, whatever an earlier refused try wrote.
      records[position].amount = list.requests[position].amount;
    }
    if (logOn) {
      LogRequested(list.requests, list.count);
    }
    return true;
  }
  if (!ledger.Grant(list.requests, list.count, ticket, records, shortfall, kinds, alternatives, queueing)) {
    return refused();
  }
  // Capacities that another process changed are this process's table's
  // too before it counts the grant; looked at only when they moved.
  if (!kSpeedDevices || ledger.CapacitiesMoved()) {
    FollowLedgerCapacities(ledger, table);
  }
  for (const Request& record : records) {
    unsigned int amount = record.amount;
    // Never fails: this process holds no more of a kind than the machine.
    if (amount != 0) {
      table[record.resourceIndex]->TryTake(amount, false);
    }
  }
  if (logOn) {
    try {
      LogRequested(list.requests, list.count);
    } catch (...) {
      for (const Request& record : records) {
        table[record.resourceIndex]->PutBack(record.amount);
      }
      ledger.Return(records);
      throw;
    }
  }
  return true;
}

}  // namespace

bool LedgerTake(MachineLedger& ledger, const Table& table, const RequestList* alternatives, std::size_t count,
                unsigned int kinds, bool godMode, std::uint64_t ticket, bool logAsTake, std::vector<Request>& records,
                LedgerShortfall& shortfall, std::size_t& chosen, MachineLedger::Queueing* queueing) {
  LedgerShortfall missing;
  for (std::size_t alternative = 0; alternative < count; ++alternative) {
    // Only the last refusal joins the queue.
    MachineLedger::Queueing* const queued =
        kSpeedDevices && queueing != nullptr && (alternative + 1 == count || !queueing->join) ? queueing : nullptr;
    if (TakeList(ledger, table, alternatives[alternative], count > 1 || !kSpeedDevices, kinds, count, godMode, ticket,
                 logAsTake, records, missing, queued)) {
      chosen = alternative;
      return true;
    }
    if (alternative == 0) {
      shortfall = missing;
    }
  }
  return false;
}

MachineLedger::FirstTickets LedgerFirstTickets(const WaiterQueue& waiters) noexcept {
  MachineLedger::FirstTickets first{};
  for (std::size_t kind = 0; kind < first.size(); ++kind) {
    if (const QueuedWait* const waiter = waiters.FirstAsking(kind)) {
      first[kind] = waiter->ticket;
    }
  }
  return first;
}

void LedgerLeave(MachineLedger& ledger, WaiterQueue& waiters, QueuedWait& waiter) noexcept {
  waiters.Leave(waiter);
  ledger.Leave(waiter.ticket, waiter.kinds, LedgerFirstTickets(waiters));
}

namespace {

// The tickets of the first waiter of each kind in `waiters` once `waiter`
// (queued there) has left: its successor in the kinds it is first for.
MachineLedger::FirstTickets FirstTicketsWithout(const WaiterQueue& waiters, const QueuedWait& waiter) noexcept {
  MachineLedger::FirstTickets first{};
  unsigned int link = 0;
  for (std::size_t kind = 0; kind < first.size(); ++kind) {
    const bool asks = ((waiter.kinds >> kind) & 1u) != 0;
    const QueuedWait* next = waiters.FirstAsking(kind);
    if (next == &waiter) {
      next = waiter.byKind[link].next;
    }
    link += asks ? 1 : 0;
    first[kind] = next != nullptr ? next->ticket : 0;
  }
  return first;
}

}  // namespace

bool LedgerTakeFor(MachineLedger& ledger, const Table& table, WaiterQueue& waiters,
                   std::unique_lock<std::recursive_mutex>& lock, const std::atomic<bool>& godModeFlag,
                   const std::atomic<bool>& closedFlag, const bool& destroyingFlag, const RequestList* alternatives,
                   std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                   TakeCancellation* cancellation, std::vector<Request>& records, LedgerShortfall& shortfall,
                   bool& godMode, std::size_t& chosen, const MachineLedger::Queueing& first, std::uint32_t seen) {
  // A copy: another call's first try writes `first` while this one sleeps.
  MachineLedger::Queueing queueing = first;
  const auto started = std::chrono::steady_clock::now();
  if (!kSpeedDevices && !shortfall.unknownKind) {
    // The plain way: a hold of the lock of its own to queue, and a try once
    // queued.
    seen = ledger.WakeCount();
    queueing.ticket = ledger.Enqueue(kinds);
  }
  if (queueing.ticket == MachineLedger::kNoTicket) {
    return false;  // refused without a queue to wait in: no kind of its name
  }
  BlockingWait waiter;
  waiter.kinds = kinds;
  waiter.cancellation = cancellation;
  waiter.ticket = queueing.ticket;
  waiters.Join(waiter);
  // However the wait ends, it leaves both queues, with the lock held; the
  // ledger's at the grant already when that left it.
  struct Leaving {
    MachineLedger& ledger;
    WaiterQueue& waiters;
    BlockingWait& waiter;
    const MachineLedger::Queueing& queueing;
    ~Leaving() {
      if (queueing.left) {
        waiters.Leave(waiter);
      } else {
        LedgerLeave(ledger, waiters, waiter);
      }
    }
  } leaving{ledger, waiters, waiter, queueing};
  queueing.join = false;
  queueing.leave = kSpeedDevices;
  if (!kSpeedDevices &&
      LedgerTake(ledger, table, alternatives, count, kinds, false, waiter.ticket, false, records, shortfall, chosen)) {
    return true;
  }
  return WaitRounds(
      godModeFlag, closedFlag, destroyingFlag, cancellation, godMode,
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          return false;
        }
        lock.unlock();
        ledger.SleepForReturn(seen, kinds, deadline - now);
        lock.lock();
        return std::chrono::steady_clock::now() < deadline;
      },
      [&](bool last) {
        if (godMode) {
          return LedgerTake(ledger, table, alternatives, count, kinds, true, waiter.ticket, true, records, shortfall,
                            chosen);
        }
        seen = ledger.WakeCount();
        queueing.next = FirstTicketsWithout(waiters, waiter);
        const bool granted = LedgerTake(ledger, table, alternatives, count, kinds, false, waiter.ticket, last, records,
                                        shortfall, chosen, &queueing);
        if (granted && !last) {
          ledger.RecordWait(std::chrono::steady_clock::now() - started);
        }
        return granted;
      });
}

}  // namespace Core
}  // namespace Quendix
