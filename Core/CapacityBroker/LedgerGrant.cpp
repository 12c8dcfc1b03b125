#include "Core/CapacityBroker/LedgerGrant.h"

#include <glog/logging.h>

#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/TakeCancelled.h"

namespace Quendix {
namespace Core {

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

void LogRequested(const Request* requests, std::size_t count) {
  for (std::size_t position = 0; position < count; ++position) {
    LogUnits(requests[position].amount, requests[position].type, "] are requested.");
  }
}

}  // namespace

namespace {

// LedgerTake of one list.
bool TakeList(MachineLedger& ledger, const LedgerTable& table, const RequestList& list, unsigned int wholeKinds,
              bool godMode, std::uint64_t ticket, bool logAsTake, std::vector<Request>& records,
              LedgerShortfall& shortfall) {
  const bool logOn = VLOG_IS_ON(kVerbosity);
  records.assign(list.requests, list.requests + list.count);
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
    }
    if (logOn) {
      LogRequested(list.requests, list.count);
    }
    return true;
  }
  if (!ledger.Grant(list.requests, list.count, ticket, records, shortfall, wholeKinds)) {
    return refused();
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

bool LedgerTake(MachineLedger& ledger, const LedgerTable& table, const RequestList* alternatives, std::size_t count,
                unsigned int kinds, bool godMode, std::uint64_t ticket, bool logAsTake, std::vector<Request>& records,
                LedgerShortfall& shortfall, std::size_t& chosen) {
  LedgerShortfall missing;
  for (std::size_t alternative = 0; alternative < count; ++alternative) {
    if (TakeList(ledger, table, alternatives[alternative], count > 1 ? kinds : 0, godMode, ticket, logAsTake, records,
                 missing)) {
      chosen = alternative;
      return true;
    }
    if (alternative == 0) {
      shortfall = missing;
    }
  }
  return false;
}

void LedgerJoin(MachineLedger& ledger, WaiterQueue& waiters, QueuedWait& waiter) {
  waiter.ticket = ledger.Enqueue(waiter.kinds);
  waiters.Join(waiter);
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

bool LedgerTakeFor(MachineLedger& ledger, const LedgerTable& table, WaiterQueue& waiters,
                   std::unique_lock<std::recursive_mutex>& lock, const std::atomic<bool>& godModeFlag,
                   const RequestList* alternatives, std::size_t count, unsigned int kinds,
                   std::chrono::steady_clock::time_point deadline, TakeCancellation* cancellation,
                   std::vector<Request>& records, LedgerShortfall& shortfall, bool& godMode, std::size_t& chosen) {
  BlockingWait waiter;
  waiter.kinds = kinds;
  waiter.cancellation = cancellation;
  LedgerJoin(ledger, waiters, waiter);
  // However the wait ends, it leaves both queues, with the lock held.
  struct Leaving {
    MachineLedger& ledger;
    WaiterQueue& waiters;
    BlockingWait& waiter;
    ~Leaving() { LedgerLeave(ledger, waiters, waiter); }
  } leaving{ledger, waiters, waiter};
  const std::uint64_t ticket = waiter.ticket;
  for (;;) {
    const std::uint32_t seen = ledger.WakeCount();
    const auto now = std::chrono::steady_clock::now();
    const bool inTime = now < deadline;
    // At the deadline a last try refuses as Take does.
    if (LedgerTake(ledger, table, alternatives, count, kinds, false, ticket, !inTime, records, shortfall, chosen)) {
      return true;
    }
    if (!inTime) {
      return false;
    }
    lock.unlock();
    ledger.SleepForReturn(seen, kinds, deadline - now);
    lock.lock();
    if (cancellation != nullptr && cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    if (godModeFlag.load()) {
      godMode = true;
      return LedgerTake(ledger, table, alternatives, count, kinds, true, ticket, true, records, shortfall, chosen);
    }
  }
}

}  // namespace Core
}  // namespace Quendix
