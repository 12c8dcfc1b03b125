// The ledger's tries and wait, in the machine's queue: see LedgerBudget.h.
#include "Core/CapacityBroker/LedgerBudget.h"

#include "Core/CapacityBroker/LedgerGrant.h"

namespace Quendix {
namespace Core {

LedgerBudget::LedgerBudget(const LedgerOptions& options, const MachineLedger::Capacities& wanted,
                           const MachineLedger::Capacities& limits, const Table& table, WaiterQueue& waiters,
                           AsyncWaits& async, std::recursive_mutex& lock, LedgerWatch::Owner& owner)
    : m_table(table),
      m_waiters(waiters),
      m_async(async),
      m_ledger(std::make_unique<MachineLedger>(options, wanted, limits)),
      m_watch(std::make_unique<LedgerWatch>(lock, *m_ledger, owner)) {}

bool LedgerBudget::TakeFirst(const RequestList* alternatives, std::size_t count, unsigned int kinds, bool godMode,
                             const TryPlace& place, std::vector<Request>& records, Shortfall& shortfall,
                             std::size_t& chosen) {
  // In its place in the machine's queue: behind every queued wait before it
  // has queued itself.
  const std::uint64_t ticket =
      place.atOnce ? MachineLedger::kNoTicket : (place.queued ? place.wait->ticket : MachineLedger::kBehindAll);
  // A TakeFor's first try, which WaitFor follows when it is refused: it
  // takes the wait's ticket in the same hold of the ledger's lock.
  const bool waitsNext = place.wait == nullptr && !place.atOnce;
  if (waitsNext) {
    m_first = MachineLedger::Queueing();
    m_first.kinds = kinds;
    m_first.join = true;
    m_firstSeen = m_ledger->WakeCount();
  }
  return LedgerTake(*m_ledger, m_table, alternatives, count, kinds, godMode, ticket, place.asTake, records, shortfall,
                    chosen, waitsNext ? &m_first : nullptr);
}

bool LedgerBudget::WaitFor(BrokerLock& lock, const std::atomic<bool>& godModeFlag, const RequestList* alternatives,
                           std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                           TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall,
                           bool& godMode, std::size_t& chosen, AsyncWaits::Ended& letGo) {
  try {
    m_watch->Queued(0);
  } catch (...) {
    // Its first try queued it in the ledger.
    m_ledger->Leave(m_first.ticket, kinds, LedgerFirstTickets(m_waiters));
    throw;
  }
  const bool granted =
      LedgerTakeFor(*m_ledger, m_table, m_waiters, lock, godModeFlag, closed, destroying, alternatives, count, kinds,
                    deadline, cancellation, records, shortfall, godMode, chosen, m_first, m_firstSeen);
  // The asynchronous waits that its leaving let go.
  if (m_waiters.HasReady()) {
    letGo = m_async.EndReady();
  }
  return granted;
}

bool LedgerBudget::Joining(AsyncWait& wait) {
  m_watch->Queued(wait.kinds);
  wait.ticket = m_ledger->Enqueue(wait.kinds);
  return true;
}

void LedgerBudget::Left(AsyncWait& wait) noexcept {
  m_ledger->Leave(wait.ticket, wait.kinds, LedgerFirstTickets(m_waiters));
}

}  // namespace Core
}  // namespace Quendix
