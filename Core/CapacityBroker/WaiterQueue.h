// Internal to the library: not for hosts; may change at any time.
//
// WaiterQueue holds the TakeFor calls that wait, first come first, and
// decides which of them may try to draw their units: a waiter is held back
// while a waiter queued before it asks for one of its kinds. A return wakes
// the waiters that ask for a returned kind and that nobody holds back; a
// waiter that leaves wakes those that it held back. A TakeCancellation ends
// the waits that use it through the queue.
//
// Every operation but Cancel and IsEmpty needs the broker's lock held, the
// one given to the constructor; a waiter sleeps on it. The queue must
// outlive its waiters.
#ifndef QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H
#define QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Quendix {
namespace Core {

class TakeCancellation;

class WaiterQueue {
 public:
  // One waiting call, on its own stack; guarded by the broker's lock.
  struct Waiter {
    unsigned int kinds = 0;  // the table positions it asks units of, as bits
    TakeCancellation* cancellation = nullptr;
    // Set when it may try again: units of its kinds came back, or a waiter
    // ahead of it left.
    bool woken = false;
    std::condition_variable_any wake;
    Waiter* previous = nullptr;
    Waiter* next = nullptr;
  };

  explicit WaiterQueue(std::recursive_mutex& lock) : m_lock(lock) {}
  WaiterQueue(const WaiterQueue&) = delete;
  WaiterQueue& operator=(const WaiterQueue&) = delete;

  // Queues `waiter` last.
  void Join(Waiter& waiter) noexcept;
  // Takes `waiter` out and wakes the waiters that it held back.
  void Leave(Waiter& waiter) noexcept;

  // Sleeps on `lock` until `waiter` is woken, god mode goes on (`godMode`),
  // its cancellation is cancelled or `deadline` passes; returns false at the
  // deadline. Clears the waiter's wake as it returns.
  bool Sleep(std::unique_lock<std::recursive_mutex>& lock, Waiter& waiter, const std::atomic<bool>& godMode,
             std::chrono::steady_clock::time_point deadline);

  // The kinds that the waiters queued before `waiter` ask for; of all of
  // them when `waiter` is null.
  unsigned int KindsAhead(const Waiter* waiter) const noexcept;

  // Wakes every waiter that asks for one of `kinds` and that nobody holds
  // back.
  void WakeFor(unsigned int kinds) noexcept { WakeFrom(m_first, kinds, 0); }
  // Wakes every waiter, to see god mode.
  void WakeAll() noexcept;

  // How many waiters ask for the kind at table position `position`.
  unsigned int CountAsking(std::size_t position) const noexcept;
  // Whether any call waits; read without the lock, so a waiter queued just
  // now may be missed: it tries once more itself after it joined.
  bool IsEmpty() const noexcept { return m_count.load() == 0; }

  // Takes the lock: marks `cancellation` cancelled and wakes the waits that
  // use it, in whatever queue they are.
  static void Cancel(TakeCancellation& cancellation) noexcept;

 private:
  void WakeFrom(Waiter* from, unsigned int kinds, unsigned int kindsAhead) noexcept;

  std::recursive_mutex& m_lock;
  Waiter* m_first = nullptr;  // guarded by m_lock
  Waiter* m_last = nullptr;   // guarded by m_lock
  // The queue's length, written under m_lock.
  std::atomic<unsigned int> m_count{0};
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WAITERQUEUE_H
