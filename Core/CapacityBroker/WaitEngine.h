// Internal to the library: not for hosts; may change at any time.
//
// CapacityBroker::WaitEngine is every call's path to the broker's budget:
// the grant of Take and of every form (TakeRequests, Enqueue), the blocking
// wait of TakeFor and TakeFirstFor (Wait), and the granter of the
// asynchronous waits (TryToEnd, Announce), over what they share: the waiter
// queue, the asynchronous waits, the turns to post notifications and the
// budget itself.
//
// A wait first tries as Take would, held back by the waiters ahead of it
// (DrawRules.h); refused, it joins the waiter queue and tries again each
// time it is woken for one of its kinds, until it is granted, cancelled, or
// its deadline passes, when a last try refuses as Take does. Every try goes
// to the broker's budget (Budget.h), chosen once when the broker is built:
// the process's own table, or the machine's ledger, whose queue orders the
// waits of every process.
//
// Lifetime: one per broker, made with it and destroyed with it, except in a
// child forked since the broker was built, where it is kept (see the
// broker's destructor). Thread safety: every member is guarded by the
// broker's lock, as the components say; the lock order is LockOrder.h's.
#ifndef QUENDIX_CORE_CAPACITYBROKER_WAITENGINE_H
#define QUENDIX_CORE_CAPACITYBROKER_WAITENGINE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/Budget.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/LedgerBudget.h"
#include "Core/CapacityBroker/LedgerOptions.h"
#include "Core/CapacityBroker/LedgerWatch.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/PostingTurns.h"
#include "Core/CapacityBroker/ProcessBudget.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

struct CapacityBroker::WaitEngine final : AsyncWaits::Granter, LedgerWatch::Owner {
  // With the process's own table as its budget.
  explicit WaitEngine(CapacityBroker& broker);

  // Makes the machine's ledger that `options` names the budget, as
  // LedgerBudget's constructor does; before any call of the broker.
  void UseLedger(const LedgerOptions& options, const MachineLedger::Capacities& wanted,
                 const MachineLedger::Capacities& limits);

  Budget& budget() { return *m_budget; }
  // The process's own budget, which the grant at once draws from directly;
  // null in ledger mode.
  ProcessBudget* Local() const { return m_local; }
  // The ledger's budget; null without one.
  LedgerBudget* Ledger() const { return m_ledger; }

  // Take (a timeout of 0) and TakeFor of the first of `count` alternatives
  // that can be met: one core for all, for lists, single requests and
  // alternatives. Sets `chosen` to the position of the list granted.
  // Defined in CapacityBroker.cpp, whose calls it serves.
  boost::intrusive_ptr<BusyResource> TakeRequests(const RequestList* alternatives, std::size_t count,
                                                  std::chrono::nanoseconds timeout, TakeCancellation* cancellation,
                                                  std::size_t& chosen);
  // TakeAsync's and TakeFirstAsync's core; defined in CapacityBroker.cpp.
  // `caller` is an address in the code that called TakeAsync or
  // TakeFirstAsync, whose module holds the completion's code.
  void Enqueue(const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
               Completion&& completion, TakeCancellation* cancellation, const void* caller);

  // TakeRequests of a call that may wait or goes through the ledger: grants
  // into `records` or says why not in `shortfall`, as Take does, and takes
  // the turn to post OnTaken of a grant.
  bool Wait(const RequestList* alternatives, std::size_t count, std::chrono::nanoseconds timeout,
            TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall, bool& godMode,
            std::size_t& chosen, PostingTurns::Turn& turn);

  // When a wait of `timeout` from now ends; the clock's end for one beyond it.
  static std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout);

  // Sets up, once per process, the fork handlers, and returns the fork
  // generation. Linux: the broker's lock is taken around fork(), so that no
  // thread of the parent holds it in the child, and made anew there, where
  // the copy would name its holder by a thread id that no longer is.
  static std::uint32_t WatchForks();

  bool TryToEnd(AsyncWait& wait) noexcept override;
  // Counts in the ledger how `wait`, refused, ended.
  void CountRefusal(const AsyncWait& wait) noexcept;
  void Announce(const AsyncWait& wait) override;
  void Post(std::function<void()> task) override { m_broker.m_events.Post(std::move(task)); }
  bool Joining(AsyncWait& wait) override { return m_budget->Joining(wait); }
  void Left(AsyncWait& wait) noexcept override { m_budget->Left(wait); }
  // Read after the join's writes of the queue's length and the cancellation's
  // lock, all sequentially consistent: a SetGodMode or Cancel that this read
  // misses finds the wait queued, and wakes it.
  bool EndsAtOnce(const AsyncWait& wait) noexcept override {
    return m_broker.m_godMode.load() || m_budget->closed.load() ||
           (wait.cancellation != nullptr && wait.cancellation->IsCancelled());
  }
  bool AnyQueued() noexcept override { return !waiters.IsEmpty(); }
  unsigned int AsyncKinds() noexcept override { return async.AskedKinds(); }
  void ServeReturns(std::unique_lock<std::recursive_mutex>& lock) noexcept override {
    waiters.WakeFor(async.AskedKinds());
    async.ServeReady(lock);
  }

  PostingTurns turns;
  WaiterQueue waiters;
  AsyncWaits async;
  // The fork generation that the broker was built in: a child forked since
  // has none of its threads.
  const std::uint32_t generation = WatchForks();
  // The module of the code that built the broker, as ModuleAt gives it.
  const void* builderModule = nullptr;
  // Windows: the notification thread's id, which it stores as its first task.
  std::atomic<unsigned long> notificationThread{0};
  // The next of the kept engines of brokers that a forked child inherited.
  WaitEngine* nextKept = nullptr;

 private:
  CapacityBroker& m_broker;
  // What every grant draws from, chosen when the broker is built.
  std::unique_ptr<Budget> m_budget;
  ProcessBudget* m_local = nullptr;
  LedgerBudget* m_ledger = nullptr;
  // An asynchronous wait's requests spelt out, its lists, and where its
  // units are drawn before its handle is made: kept, so that a try
  // allocates nothing once they have grown.
  std::vector<Request> m_requests;
  std::vector<RequestList> m_lists;
  std::vector<Request> m_records;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WAITENGINE_H
