// The process's own wait loop: see ProcessBudget.h.
#include "Core/CapacityBroker/ProcessBudget.h"

#include "Core/CapacityBroker/WaitRounds.h"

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
  return WaitRounds(
      godModeFlag, closed, destroying, cancellation, godMode,
      [&] { return m_waiters.Sleep(lock, waiter, godModeFlag, deadline); },
      [&](bool last) {
        TryPlace place;
        place.wait = &waiter;
        place.asTake = last;
        return TakeFirst(alternatives, count, kinds, godMode, place, records, shortfall, chosen);
      });
}

}  // namespace Core
}  // namespace Quendix
