// Internal to the library: not for hosts; may change at any time.
//
// WaiterQueue holds the waits for units, first come first, and decides which
// of them may try to draw their units: a waiter is held back while a waiter
// queued before it asks for one of its kinds. A return wakes the waiters
// that ask for a returned kind and that nobody holds back; a waiter that
// leaves wakes those that it held back. A TakeCancellation ends the waits
// that use it through the queue.
//
// The queue is one list per kind, in the order of joining, and one list per
// TakeCancellation; a waiter is in the list of every kind it asks for. So a
// waiter is held back exactly when it is not first in one of its kinds'
// lists, and only the first of a kind's list can be the one that a return of
// the kind lets go: every operation costs the same whatever waits for other
// kinds, and at most one step per kind of the table.
//
// A blocking waiter (a TakeFor call) draws its units itself. On the
// process's own table it sleeps on the lock and is woken by its condition
// variable; in ledger mode it sleeps on the ledger's wake word instead
// (LedgerTakeFor), and the queue only counts it and orders this process's
// waiters. A waiter that no thread holds (an asynchronous wait) is put on
// the ready list instead, for the ReadyServer, which draws for it under the
// same lock.
//
// Every operation but Cancel and IsEmpty needs the broker's lock held, the
// one given to the constructor (see LockOrder.h). The queue must outlive its
// waiters.
#ifndef QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H
#define QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Core/CapacityBroker/Kinds.h"

namespace Quendix {
namespace Core {

class TakeCancellation;

// The number of kinds that waiters ask for: every kind of the table.
constexpr std::size_t kQueuedKinds = kKindCount;

// One wait in a WaiterQueue; guarded by the broker's lock.
struct QueuedWait {
  struct Link {
    QueuedWait* previous = nullptr;
    QueuedWait* next = nullptr;
  };

  unsigned int kinds = 0;  // the table positions it asks units of, as bits
  // A blocking waiter may try again: units of its kinds came back, or a
  // waiter ahead of it left.
  bool woken = false;
  // A wait that no thread holds is on the ready list.
  bool ready = false;
  // A BlockingWait, which a thread holds.
  bool blocking = false;
  TakeCancellation* cancellation = nullptr;
  // In ledger mode, its ticket in the machine's queue: the queue's order is
  // the tickets' order.
  std::uint64_t ticket = 0;
  // Its links in the lists of the kinds it asks for, one per kind, lowest
  // table position first; in its owner's storage, since a waiter that no
  // thread holds should cost only what it asks for.
  Link* byKind = nullptr;
  // Its link in its cancellation's waits while it waits; an asynchronous
  // wait's, once it has ended, in the lists of AsyncWaits.
  Link listed;
  QueuedWait* nextReady = nullptr;
};

// A wait that a thread holds, sleeping on the broker's lock: a TakeFor call.
struct BlockingWait : QueuedWait {
  BlockingWait() {
    blocking = true;
    byKind = links.data();
  }
  BlockingWait(const BlockingWait&) = delete;
  BlockingWait& operator=(const BlockingWait&) = delete;

  std::condition_variable_any wake;
  std::array<Link, kQueuedKinds> links;
};

class WaiterQueue {
 public:
  using Waiter = QueuedWait;

  // Serves the ready waiters that no thread holds; given the lock held.
  class ReadyServer {
   public:
    // Serves the ready list, lets `lock` go and posts what it served.
    virtual void ServeReady(std::unique_lock<std::recursive_mutex>& lock) noexcept = 0;

   protected:
    ~ReadyServer() = default;
  };

  WaiterQueue(std::recursive_mutex& lock, ReadyServer& server) : m_lock(lock), m_server(server) {}
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  // Queues `waiter` last.
  void Join(Waiter& waiter) noexcept;
  // Takes `waiter` out and wakes the waiters that it held back.
  void Leave(Waiter& waiter) noexcept;

  // Sleeps on `lock` until a blocking `waiter` is woken, god mode goes on
  // (`godMode`), its cancellation is cancelled or `deadline` passes; returns
  // false at the deadline. Clears the waiter's wake as it returns.
  bool Sleep(std::unique_lock<std::recursive_mutex>& lock, BlockingWait& waiter, const std::atomic<bool>& godMode,
             std::chrono::steady_clock::time_point deadline);

  // The kinds that waiters queued before `waiter` ask for, of those that it
  // asks for; of every waiter when `waiter` is null.
  unsigned int KindsAhead(const Waiter* waiter) const noexcept;

  // Wakes the waiters that ask for one of `kinds` and that nobody holds back.
  void WakeFor(unsigned int kinds) noexcept;
  // Wakes every waiter, to see god mode.
  void WakeAll() noexcept;

  // The next waiter on the ready list, taken off it; null when there is none.
  Waiter* PopReady() noexcept;
  // Whether the ready list has a waiter.
  bool HasReady() const noexcept { return m_firstReady != nullptr; }
  // Puts `waiter`, which no thread holds, on the ready list.
  void MakeReady(Waiter& waiter) noexcept;

  // The first waiter that asks for the kind at table position `position`;
  // null when none does.
  const Waiter* FirstAsking(std::size_t position) const noexcept { return m_first[position]; }
  // How many waiters ask for the kind at table position `position`.
  unsigned int CountAsking(std::size_t position) const noexcept { return m_asking[position]; }
  // Whether any call waits; read without the lock, so a waiter queued just
  // now may be missed: it tries once more itself after it joined.
  bool IsEmpty() const noexcept { return m_count.load() == 0; }
  // Some waiter that no thread holds, or null when none waits.
  Waiter* AnyAsyncWaiter() const noexcept;

  // Takes the lock: marks `cancellation` cancelled, wakes the waits that use
  // it and hands those that no thread holds to the ReadyServer.
  static void Cancel(TakeCancellation& cancellation) noexcept;

 private:
  // Wakes `waiter` if nobody holds it back.
  void WakeIfFirst(Waiter& waiter) noexcept;
  void Wake(Waiter& waiter) noexcept;

  std::recursive_mutex& m_lock;
  ReadyServer& m_server;
  // Guarded by m_lock: each kind's list, its length, and the ready list.
  std::array<Waiter*, kQueuedKinds> m_first{};
  std::array<Waiter*, kQueuedKinds> m_last{};
  std::array<unsigned int, kQueuedKinds> m_asking{};
  Waiter* m_firstReady = nullptr;
  Waiter* m_lastReady = nullptr;
  // The queue's length, written under m_lock.
  std::atomic<unsigned int> m_count{0};
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H
