// Internal to the library: not for hosts; may change at any time.
//
// The lock order of the library, written once; the code points here.
//
// Outermost first; a thread that holds one may take those below it, never
// one above:
//
//   ledger join byte          (LedgerTable::Joining: the broker's
//                               constructor, joining or building the table,
//                               nothing else)
//     broker lock             (CapacityBroker::m_instanceLock, recursive:
//                               every grant, return, wait and cancellation)
//       ledger table lock     (LedgerLock, the futex word in the mapping:
//                               one grant, return, sweep or snapshot, never
//                               across a sleep)
//       posting turn, taken   (PostingTurns::Take: under the broker lock,
//                               which orders the turns)
//       a waiter's sleep      (WaiterQueue::Sleep, LedgerTakeFor, the timing
//                               and watch threads: each lets the broker lock
//                               go while it sleeps, and takes it back after)
//
//   posting turn, waited for  (Turn::Wait: only with the broker lock let go)
//     broker lock             (inside a turn: a completion's own calls)
//       handlers' lock        (EventHandlerList::m_handlersLock, then its
//                               m_postLock)
//         pool lock           (the notification thread's queue)
//
// Why, case by case:
//  - The join byte comes before the broker lock because a joiner may wait on
//    it for another process's whole join; the broker lock is not held then,
//    so no thread of this process waits behind a stranger.
//  - The table lock is taken under the broker lock and never the other way
//    round: a grant in ledger mode decides in the table, then counts the
//    same units in the process's table, both before either lock goes.
//  - A turn is taken under the broker lock, so the turns' order is the
//    order of the grants and returns; it is waited for outside it, since the
//    thread ahead in turn may need the broker lock to finish (a completion
//    that takes units, a handler that releases a handle).
//  - TakeCancellation::Cancel takes the broker lock from any thread, a
//    handler's or a completion's included, and takes nothing under it but
//    the waiters' wakes: it holds no turn.
//  - Fork (Linux): the fork handlers take the broker lock around fork(), so
//    that no thread of the parent holds it in the child, and make it anew
//    there (WaitEngine::WatchForks).
//
// Functions that need the broker lock held say so; where the caller has the
// guard at hand, they take it as a parameter (BrokerLock), which also lets
// those that sleep let it go.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LOCKORDER_H
#define QUENDIX_CORE_CAPACITYBROKER_LOCKORDER_H

#include <mutex>

namespace Quendix {
namespace Core {

// The guard of the broker lock, passed to what needs it held.
using BrokerLock = std::unique_lock<std::recursive_mutex>;

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LOCKORDER_H
