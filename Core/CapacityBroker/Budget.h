// Internal to the library: not for hosts; may change at any time.
//
// Budget is what the broker grants from: the process's own table
// (ProcessBudget) or the machine's ledger beside it (LedgerBudget), chosen
// once when the broker is built. The wait engine asks every grant of every
// form of it, by one set of rules (DrawRules.h): a try at once, as Take,
// which no waiter holds back; a wait's first try, behind every queued
// waiter; a queued wait's try, in its place; the last try at the deadline or
// in god mode, which refuses as Take does. A budget differs only in where
// the counts are and how a wait sleeps until they change.
//
// Thread safety: every member needs the broker's lock held, except Stop;
// WaitFor is given it, to let it go while it sleeps (see LockOrder.h).
#ifndef QUENDIX_CORE_CAPACITYBROKER_BUDGET_H
#define QUENDIX_CORE_CAPACITYBROKER_BUDGET_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/LockOrder.h"
#include "Core/CapacityBroker/MachineUsage.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/Shortfall.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

// Where a try stands among the waiters.
struct TryPlace {
  // The wait that tries, queued or about to be; null for a call's first try.
  const QueuedWait* wait = nullptr;
  // Whether it has its ticket in the machine's queue (ledger mode).
  bool queued = false;
  // Tried as Take tries: no waiter holds it back (a call that could never
  // wait, or god mode).
  bool atOnce = false;
  // The try writes the lines of Take as it goes, and refuses as Take does:
  // a call at once, or the last try of a wait.
  bool asTake = false;
};

class Budget {
 public:
  Budget() = default;
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  virtual ~Budget() = default;

  // Grants the first of `count` alternatives that can be met from where
  // `place` says, into `records` (room for the longest list, or copies of
  // the one list), and says which in `chosen`; else returns false with why
  // the preferred list could not be met in `shortfall`. `kinds` are those of
  // every alternative; in `godMode` nothing is taken. Throws what logging
  // throws and LedgerUnavailable; either way nothing stays taken.
  virtual bool TakeFirst(const RequestList* alternatives, std::size_t count, unsigned int kinds, bool godMode,
                         const TryPlace& place, std::vector<Request>& records, Shortfall& shortfall,
                         std::size_t& chosen) = 0;

  // A TakeFor's wait after its first try was refused: queues, and tries at
  // every return of one of `kinds` until granted or `deadline`, when a last
  // try refuses as Take does; grants at once in god mode, which it reads from
  // `godModeFlag` and says in `godMode`. Sleeps with `lock` let go. Throws
  // TakeCancelled once `cancellation` is cancelled, and what TakeFirst
  // throws; it has left the queue however it ends, and the asynchronous
  // waits that its leaving let go are in `letGo`.
  virtual bool WaitFor(BrokerLock& lock, const std::atomic<bool>& godModeFlag, const RequestList* alternatives,
                       std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                       TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall,
                       bool& godMode, std::size_t& chosen, AsyncWaits::Ended& letGo) = 0;

  // Units of `records` came back to the process's table: gives them back
  // beyond it too.
  virtual void Returned(const std::vector<Request>& records) noexcept = 0;

  // An asynchronous wait is about to join the queue, and has left it; as
  // AsyncWaits::Granter says.
  virtual bool Joining(AsyncWait& wait) = 0;
  virtual void Left(AsyncWait& wait) noexcept = 0;

  // Whether the budget spans more than this process, and then its usage
  // snapshot (GetMachineUsage).
  virtual bool MachineWide() const noexcept = 0;
  virtual MachineUsage Usage() const = 0;

  // Without the lock, first in the broker's destruction: ends the budget's
  // own threads.
  virtual void Stop() noexcept = 0;

  // Set once by the broker's Close: a wait under way ends with BrokerClosed
  // at its next wake, and every later grant is refused so.
  std::atomic<bool> closed{false};
  // Set once, under the lock, when the broker's destruction begins: a
  // TakeFor under way (in a completion or a handler, which the destructor
  // runs out) ends with RefuseDestroyed's refusal at its next wake, and
  // every later call that would grant or wait is refused so.
  bool destroying = false;
};

// Throws the refusal of a call that would grant or wait once the broker's
// destruction has begun: TakeCancelled, "the broker was destroyed".
[[noreturn]] void RefuseDestroyed();

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_BUDGET_H
