// The wait engine's waits: the blocking wait loop (Wait) and the asynchronous
// waits' tries (TryToEnd); see WaitEngine.h for the design.
#include "Core/CapacityBroker/WaitEngine.h"

#include <exception>

#include <glog/logging.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "Core/CapacityBroker/BrokerClosed.h"
#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/CapacityChange.h"
#include "Core/CapacityBroker/ForkedChild.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/Inlining.h"
#include "Core/CapacityBroker/LedgerBudget.h"
#include "Core/CapacityBroker/RecordsShare.h"

namespace Quendix {
namespace Core {

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

}  // namespace

CapacityBroker::WaitEngine::WaitEngine(CapacityBroker& broker)
    : waiters(m_instanceLock, async),
      async(m_instanceLock, waiters, turns, *this),
      m_broker(broker),
      m_budget(std::make_unique<ProcessBudget>(broker.m_resources, waiters, async)) {
  // A typed view of what m_budget owns; the cast holds because the initializer has just made a
  // ProcessBudget.
  m_local = static_cast<ProcessBudget*>(m_budget.get());
}

void CapacityBroker::WaitEngine::UseLedger(const LedgerOptions& options, const MachineLedger::Capacities& wanted,
                                           const MachineLedger::Capacities& limits) {
  // Built before anything changes, so a throw here leaves the process budget and both raw pointers
  // as they were.
  auto ledger = std::make_unique<LedgerBudget>(options, wanted, limits, m_broker.m_resources, waiters, async,
                                               m_instanceLock, *this);
  m_ledger = ledger.get();
  // Cleared before the assignment below destroys the ProcessBudget that it points to.
  m_local = nullptr;
  m_budget = std::move(ledger);
}

void RefuseDestroyed() { BOOST_THROW_EXCEPTION(TakeCancelled() << TagDescription("the broker was destroyed")); }

std::chrono::steady_clock::time_point CapacityBroker::WaitEngine::DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  // Compares with the room left instead of adding first, which could overflow: a timeout of
  // nanoseconds::max() becomes time_point::max(), which means no deadline.
  return timeout >= std::chrono::steady_clock::time_point::max() - now
             ? std::chrono::steady_clock::time_point::max()
             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

std::uint32_t CapacityBroker::WaitEngine::WatchForks() {
  ForkedChild::Start();
#if defined(__linux__)
  // A function-local static, so the handlers are registered once however often this is called. The
  // lock is held across the fork, so the child does not copy state that another thread is halfway
  // through changing.
  static const bool handlers = [] {
    return pthread_atfork([] { m_instanceLock.lock(); }, [] { m_instanceLock.unlock(); },
                          [] {
                            pthread_mutexattr_t recursive;
                            pthread_mutexattr_init(&recursive);
                            pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
                            // The child makes the mutex anew instead of unlocking it: a recursive
                            // mutex remembers its owning thread, and the child's thread has
                            // another id.
                            pthread_mutex_init(m_instanceLock.native_handle(), &recursive);
                            pthread_mutexattr_destroy(&recursive);
                          }) == 0;
  }();
  static_cast<void>(handlers);
#endif
  return ForkedChild::Generation();
}

// The part of TakeRequests that may wait, or goes through the ledger: kept
// out of the grant at once, which it would otherwise slow with its size.
QUENDIX_NOINLINE bool CapacityBroker::WaitEngine::Wait(const RequestList* alternatives, std::size_t count,
                                                       std::chrono::nanoseconds timeout, TakeCancellation* cancellation,
                                                       std::vector<Request>& records, Shortfall& shortfall,
                                                       bool& godMode, std::size_t& chosen, PostingTurns::Turn& turn) {
  const std::chrono::steady_clock::time_point deadline =
      timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout) : std::chrono::steady_clock::time_point();
  bool granted = false;
  // The asynchronous waits that this one's leaving let go, posted before it.
  AsyncWaits::Ended letGo;
  {
    BrokerLock lock(m_instanceLock);
    // Tested before closed, so a broker that is both reports the destruction.
    if (m_budget->destroying) {
      RefuseDestroyed();
    }
    if (m_budget->closed.load()) {
      BOOST_THROW_EXCEPTION(BrokerClosed());
    }
    // Brings the table up to the ledger's capacities before the checks below read it.
    if (m_ledger != nullptr && m_ledger->Machine().Refresh()) {
      FollowLedgerCapacities(m_ledger->Machine(), m_broker.m_resources);
    }
    unsigned int kinds = 0;
    // The order matters: AnyCanEverBeMet fills kinds, which the last test reads. With a zero
    // timeout or in god mode it is not called and kinds stays 0.
    const bool mayWait = timeout > std::chrono::nanoseconds::zero() && !m_broker.m_godMode.load() &&
                         AnyCanEverBeMet(
                             m_broker.m_resources, count,
                             [alternatives](std::size_t position) { return alternatives[position]; }, kinds) &&
                         kinds != 0;
    // A TakeFor that could never wait is answered as Take; one that may
    // tries behind every waiter, and waits when refused.
    godMode = m_broker.m_godMode.load();
    TryPlace first;
    first.atOnce = !mayWait;
    first.asTake = !mayWait;
    granted = m_budget->TakeFirst(alternatives, count, kinds, godMode, first, records, shortfall, chosen);
    // Reached with the lock still held since the first try, so no return of units can slip in
    // between that refusal and joining the queue.
    if (mayWait && !granted) {
      granted = m_budget->WaitFor(lock, m_broker.m_godMode, alternatives, count, kinds, deadline, cancellation, records,
                                  shortfall, godMode, chosen, letGo);
    }
    if (granted && m_broker.m_events.HasHandlers()) {
      // Taken under the same lock as the grant, so that turns follow the order of the grants.
      turn = turns.Take();
    }
  }
  // Posted only after the block above has released its lock.
  letGo.Post();
  return granted;
}

// True means that the wait has ended, with either its grant or its refusal set; false leaves it
// waiting. Whatever is thrown inside ends up in wait.refusal, which is what lets this be noexcept.
// The lists and records are members reused by each call, so tries must not overlap.
bool CapacityBroker::WaitEngine::TryToEnd(AsyncWait& wait) noexcept {
  try {
    if (wait.cancellation != nullptr && wait.cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    if (m_budget->closed.load()) {
      BOOST_THROW_EXCEPTION(BrokerClosed());
    }
    const bool godMode = m_broker.m_godMode.load();
    const bool lastTry = godMode || wait.expired;
    wait.SpellOut(m_requests, m_lists);
    const RequestList preferred = m_lists.front();
    m_records.assign(preferred.requests, preferred.requests + preferred.count);
    // A wait that could never wait is answered as Take answers, which no
    // waiter holds back.
    TryPlace place;
    place.wait = &wait;
    place.queued = wait.queued;
    // A wait that expired without ever queuing passes the waiters; one that queued and then
    // expired gets its last try but is still held back by those ahead of it.
    place.atOnce = godMode || (wait.expired && !wait.queued);
    place.asTake = lastTry;
    Shortfall shortfall;
    std::size_t chosen = 0;
    const bool granted =
        m_budget->TakeFirst(m_lists.data(), m_lists.size(), wait.kinds, godMode, place, m_records, shortfall, chosen);
    if (!granted) {
      if (!lastTry) {
        return false;
      }
      // The wait may already carry a refusal for an unknown kind. It is rethrown, so that the
      // outer catch stores that one again rather than a newly made one.
      if (shortfall.unknownKind && wait.refusal != nullptr) {
        try {
          std::rethrow_exception(wait.refusal);
        } catch (NotEnoughResource& unknown) {
          // God mode asks for no units, as Take's refusal says.
          if (godMode) {
            unknown << ComputingResourceException::TagRequestedAmount(0);
          }
          throw;
        }
      }
      BOOST_THROW_EXCEPTION(Refusal(preferred.requests, shortfall, godMode));
    }
    BusyResource* handle = nullptr;
    try {
      handle = new BusyResource(&m_broker, m_records, godMode);
    } catch (...) {
      // Without a handle nobody would give the units back, so they return to the table here. A
      // record of 2 units puts back 2, but 0 in god mode, which drew none.
      for (const Request& record : m_records) {
        m_broker.m_resources[record.resourceIndex]->PutBack(godMode ? 0 : record.amount);
      }
      if (!godMode) {
        m_budget->Returned(m_records);
      }
      throw;
    }
    // The intrusive_ptr takes a reference, so the handle lives on in the wait's grant; chosen
    // tells Announce which alternative was met.
    wait.grant = Grant{boost::intrusive_ptr<BusyResource>(handle), chosen};
    wait.refusal = nullptr;
  } catch (...) {
    wait.refusal = std::current_exception();
    if (m_ledger != nullptr) {
      CountRefusal(wait);
    }
  }
  return true;
}

void CapacityBroker::WaitEngine::CountRefusal(const AsyncWait& wait) noexcept {
  // Rethrown only to sort it by type. A wait that had queued counts as kDeadline, one refused
  // without queuing as kRefused.
  try {
    std::rethrow_exception(wait.refusal);
  } catch (const TakeCancelled&) {
    m_ledger->Machine().Record(LedgerOutcome::kCancelled, wait.kinds);
  } catch (const NotEnoughResource&) {
    m_ledger->Machine().Record(wait.queued ? LedgerOutcome::kDeadline : LedgerOutcome::kRefused, wait.kinds);
  } catch (...) {
    // Neither: the broker's close, or no memory.
  }
}

// Needs a wait that ended with a grant, since it dereferences the handle.
void CapacityBroker::WaitEngine::Announce(const AsyncWait& wait) {
  if (m_broker.m_events.HasHandlers()) {
    // This share only borrows; copies or moves of it take holds of their own, which keep the
    // records alive after the handle's references go.
    m_broker.m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*wait.grant.handle));
  }
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::uint32_t position = 0; position < wait.askedCount; ++position) {
      const AsyncWait::Asked& asked = wait.asked[position];
      // The asked entries of all alternatives lie in one array, so those not granted are skipped:
      // if alternative 1 was met, entries of alternative 0 log nothing.
      if (asked.alternative == wait.grant.alternative) {
        LogUnits(asked.amount, m_broker.m_resources[asked.kind]->GetName(), "] are locked.");
      }
    }
  }
}

}  // namespace Core
}  // namespace Quendix
