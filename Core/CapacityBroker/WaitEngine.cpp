// The wait engine's waits: the blocking wait loop (Wait) and the asynchronous
// waits' tries (TryToEnd); see WaitEngine.h for the design.
#include "Core/CapacityBroker/WaitEngine.h"

#include <exception>

#include <glog/logging.h>

#if defined(__linux__)
#include <pthread.h>
#endif

#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/ForkedChild.h"
#include "Core/CapacityBroker/GrantLines.h"
#include "Core/CapacityBroker/Inlining.h"
#include "Core/CapacityBroker/RecordsShare.h"

namespace Quendix {
namespace Core {

namespace {

constexpr int kVerbosity = kGrantLinesVerbosity;

}  // namespace

std::chrono::steady_clock::time_point CapacityBroker::WaitEngine::DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= std::chrono::steady_clock::time_point::max() - now
             ? std::chrono::steady_clock::time_point::max()
             : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

std::uint32_t CapacityBroker::WaitEngine::WatchForks() {
  ForkedChild::Start();
#if defined(__linux__)
  static const bool handlers = [] {
    return pthread_atfork([] { m_instanceLock.lock(); }, [] { m_instanceLock.unlock(); },
                          [] {
                            pthread_mutexattr_t recursive;
                            pthread_mutexattr_init(&recursive);
                            pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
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
  const Table& table = m_broker.m_resources;
  const std::chrono::steady_clock::time_point deadline =
      timeout > std::chrono::nanoseconds::zero() ? DeadlineAfter(timeout) : std::chrono::steady_clock::time_point();
  const auto alternativeAt = [alternatives](std::size_t position) { return alternatives[position]; };
  bool granted = false;
  // The asynchronous waits that this one's leaving let go, posted before it.
  AsyncWaits::Ended letGo;
  {
    std::unique_lock<std::recursive_mutex> lock(m_instanceLock);
    unsigned int kinds = 0;
    const bool mayWait = timeout > std::chrono::nanoseconds::zero() && !m_broker.m_godMode.load() &&
                         AnyCanEverBeMet(table, count, alternativeAt, kinds) && kinds != 0;
    if (ledger != nullptr) {
      // In ledger mode the machine's table decides, and the ledger queues.
      LedgerShortfall missing;
      godMode = m_broker.m_godMode.load();
      granted = LedgerTake(*ledger, table, alternatives, count, kinds, godMode,
                           mayWait ? MachineLedger::kBehindAll : MachineLedger::kNoTicket, !mayWait, records, missing,
                           chosen);
      if (mayWait && !granted) {
        watch->Queued(0);
        granted = LedgerTakeFor(*ledger, table, waiters, lock, m_broker.m_godMode, alternatives, count, kinds, deadline,
                                cancellation, records, missing, godMode, chosen);
        // The asynchronous waits that its leaving let go.
        if (waiters.HasReady()) {
          letGo = async.EndReady();
        }
      }
      shortfall = Shortfall{missing.request, missing.free, missing.capacity, missing.heldBack, missing.unknownKind};
    } else if (!mayWait) {
      // A TakeFor that could never wait is answered as Take.
      godMode = m_broker.m_godMode.load();
      granted = DrawFirst(table, count, alternativeAt, godMode, 0, Logging::kAsTake, records, shortfall, chosen);
    } else {
      granted = DrawFirst(table, count, alternativeAt, false, HeldBackKinds(waiters.KindsAhead(nullptr), kinds, count),
                          Logging::kOnGrant, records, shortfall, chosen);
    }
    if (mayWait && !granted && ledger == nullptr) {
      BlockingWait waiter;
      waiter.kinds = kinds;
      waiter.cancellation = cancellation;
      waiters.Join(waiter);
      // However the wait ends, it leaves the queue, and the waiters that it
      // held back get their turn.
      struct Leaving {
        WaitEngine& engine;
        WaiterQueue::Waiter& waiter;
        AsyncWaits::Ended& letGo;
        ~Leaving() {
          engine.waiters.Leave(waiter);
          letGo = engine.async.EndReady();
        }
      } leaving{*this, waiter, letGo};
      while (!granted) {
        const bool inTime = waiters.Sleep(lock, waiter, m_broker.m_godMode, deadline);
        if (cancellation != nullptr && cancellation->IsCancelled()) {
          BOOST_THROW_EXCEPTION(TakeCancelled());
        }
        godMode = m_broker.m_godMode.load();
        const unsigned int heldBack = godMode ? 0 : HeldBackKinds(waiters.KindsAhead(&waiter), kinds, count);
        if (godMode || !inTime) {
          // God mode grants at once; at the deadline a last try refuses as
          // Take does, naming the first request that cannot be met now.
          granted =
              DrawFirst(table, count, alternativeAt, godMode, heldBack, Logging::kAsTake, records, shortfall, chosen);
          break;
        }
        granted =
            DrawFirst(table, count, alternativeAt, false, heldBack, Logging::kOnGrant, records, shortfall, chosen);
      }
    }
    if (granted && m_broker.m_events.HasHandlers()) {
      turn = turns.Take();
    }
  }
  letGo.Post();
  return granted;
}

bool CapacityBroker::WaitEngine::TryToEnd(AsyncWait& wait) noexcept {
  try {
    if (wait.cancellation != nullptr && wait.cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    const bool godMode = m_broker.m_godMode.load();
    const bool lastTry = godMode || wait.expired;
    wait.SpellOut(m_broker.m_resources, m_requests, m_lists);
    const RequestList preferred = m_lists.front();
    m_records.assign(preferred.requests, preferred.requests + preferred.count);
    // A wait that could never wait is answered as Take answers, which no
    // waiter holds back.
    const bool atOnce = godMode || (wait.expired && !wait.queued);
    Shortfall shortfall;
    std::size_t chosen = 0;
    bool granted = false;
    if (ledger != nullptr) {
      // Granted in the machine's table, in its place in the machine's
      // queue: behind every queued wait before it has queued itself.
      LedgerShortfall missing;
      const std::uint64_t ticket =
          atOnce ? MachineLedger::kNoTicket : (wait.queued ? wait.ticket : MachineLedger::kBehindAll);
      granted = LedgerTake(*ledger, m_broker.m_resources, m_lists.data(), m_lists.size(), wait.kinds, godMode, ticket,
                           lastTry, m_records, missing, chosen);
      shortfall = Shortfall{missing.request, missing.free, missing.capacity, missing.heldBack, missing.unknownKind};
    } else {
      granted = DrawFirst(
          m_broker.m_resources, m_lists.size(), [this](std::size_t position) { return m_lists[position]; }, godMode,
          atOnce ? 0 : HeldBackKinds(waiters.KindsAhead(&wait), wait.kinds, m_lists.size()),
          lastTry ? Logging::kAsTake : Logging::kOnGrant, m_records, shortfall, chosen);
    }
    if (!granted) {
      if (!lastTry) {
        return false;
      }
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
      for (const Request& record : m_records) {
        m_broker.m_resources[record.resourceIndex]->PutBack(godMode ? 0 : record.amount);
      }
      throw;
    }
    wait.grant = Grant{boost::intrusive_ptr<BusyResource>(handle), chosen};
    wait.refusal = nullptr;
  } catch (...) {
    wait.refusal = std::current_exception();
  }
  return true;
}

void CapacityBroker::WaitEngine::Announce(const AsyncWait& wait) {
  if (m_broker.m_events.HasHandlers()) {
    m_broker.m_events.NotifyShared(&ICapacityBrokerEvent::OnTaken, RecordsShare(*wait.grant.handle));
  }
  if (VLOG_IS_ON(kVerbosity)) {
    for (std::uint32_t position = 0; position < wait.askedCount; ++position) {
      const AsyncWait::Asked& asked = wait.asked[position];
      if (asked.alternative == wait.grant.alternative) {
        LogUnits(asked.amount, m_broker.m_resources[asked.kind]->GetName(), "] are locked.");
      }
    }
  }
}

}  // namespace Core
}  // namespace Quendix
