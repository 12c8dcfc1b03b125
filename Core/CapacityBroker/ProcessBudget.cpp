// The process's own wait loop: see ProcessBudget.h.
#include "Core/CapacityBroker/ProcessBudget.h"

#include <boost/throw_exception.hpp>

#include "Core/CapacityBroker/BrokerClosed.h"
#include "Core/CapacityBroker/TakeCancelled.h"

namespace Quendix {
namespace Core {

bool ProcessBudget::WaitFor(BrokerLock& lock, const std::atomic<bool>& godModeFlag, const RequestList* alternatives,
                            std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                            TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall,
                            bool& godMode, std::size_t& chosen, AsyncWaits::Ended& letGo) {
  BlockingWait waiter;
  waiter.kinds = kinds;
  waiter.cancellation = cancellation;
  m_waiters.Join(waiter);
  // However the wait ends, it leaves the queue, and the waiters that it held
  // back get their turn.
  struct Leaving {
    ProcessBudget& budget;
    WaiterQueue::Waiter& waiter;
    AsyncWaits::Ended& letGo;
    ~Leaving() {
      budget.m_waiters.Leave(waiter);
      letGo = budget.m_async.EndReady();
    }
  } leaving{*this, waiter, letGo};
  for (;;) {
    const bool inTime = m_waiters.Sleep(lock, waiter, godModeFlag, deadline);
    if (cancellation != nullptr && cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    if (closed.load()) {
      BOOST_THROW_EXCEPTION(BrokerClosed());
    }
    godMode = godModeFlag.load();
    // God mode grants at once; at the deadline a last try refuses as Take
    // does, naming the first request that cannot be met now.
    TryPlace place;
    place.wait = &waiter;
    place.asTake = godMode || !inTime;
    if (TakeFirst(alternatives, count, kinds, godMode, place, records, shortfall, chosen)) {
      return true;
    }
    if (place.asTake) {
      return false;
    }
  }
}

}  // namespace Core
}  // namespace Quendix
