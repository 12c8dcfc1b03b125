// Internal to the library: not for hosts; may change at any time.
//
// WaitRounds is a TakeFor's wait after its first try was refused, written
// once for every budget: it sleeps until woken or the deadline, then
//  - a wait of a broker whose destruction has begun ends with its refusal
//    (RefuseDestroyed), a cancelled wait with TakeCancelled, and one of a
//    closed broker with BrokerClosed, whatever the counts say;
//  - in god mode the wait is granted at once;
//  - at the deadline a last try refuses as Take does, naming the first
//    request that cannot be met now;
//  - else it tries again in its place, and sleeps again when refused.
// A budget says only how its wait sleeps (on the waiter queue, or on the
// ledger's wake word) and how it tries (its TakeFirst, in its place).
//
// Called with the broker's lock held, which `sleep` lets go while it sleeps
// (see LockOrder.h).
#ifndef QUENDIX_CORE_CAPACITYBROKER_WAITROUNDS_H
#define QUENDIX_CORE_CAPACITYBROKER_WAITROUNDS_H

#include <atomic>

#include <boost/throw_exception.hpp>

#include "Core/CapacityBroker/BrokerClosed.h"
#include "Core/CapacityBroker/Budget.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/TakeCancelled.h"

namespace Quendix {
namespace Core {

// `sleep()` sleeps and says whether it woke before the deadline;
// `tryAgain(last)` tries once, as Take refuses when `last` (god mode or the
// deadline), and says whether it granted. Sets `godMode` when the grant was
// made in god mode. `destroying` is read under the lock. Throws what they
// throw.
template <typename Sleep, typename TryAgain>
bool WaitRounds(const std::atomic<bool>& godModeFlag, const std::atomic<bool>& closed, const bool& destroying,
                TakeCancellation* cancellation, bool& godMode, Sleep sleep, TryAgain tryAgain) {
  for (;;) {
    const bool inTime = sleep();
    if (destroying) {
      RefuseDestroyed();
    }
    if (cancellation != nullptr && cancellation->IsCancelled()) {
      BOOST_THROW_EXCEPTION(TakeCancelled());
    }
    if (closed.load()) {
      BOOST_THROW_EXCEPTION(BrokerClosed());
    }
    godMode = godModeFlag.load();
    const bool last = godMode || !inTime;
    if (tryAgain(last)) {
      return true;
    }
    if (last) {
      return false;
    }
  }
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WAITROUNDS_H
