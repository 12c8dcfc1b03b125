#include "Core/CapacityBroker/WaiterQueue.h"

#include "Core/CapacityBroker/TakeCancellation.h"

namespace Quendix {
namespace Core {

void WaiterQueue::Join(Waiter& waiter) noexcept {
  m_count.fetch_add(1);
  waiter.previous = m_last;
  (m_last != nullptr ? m_last->next : m_first) = &waiter;
  m_last = &waiter;
  if (TakeCancellation* const cancellation = waiter.cancellation) {
    cancellation->m_queue = this;
    ++cancellation->m_waits;
    // seq_cst, as Cancel's write of the flag and read of the lock: either
    // Cancel finds the lock, or the waiter sees the flag when it sleeps.
    cancellation->m_lock.store(&m_lock);
  }
}

void WaiterQueue::Leave(Waiter& waiter) noexcept {
  const unsigned int kindsAhead = KindsAhead(&waiter);
  m_count.fetch_sub(1);
  (waiter.previous != nullptr ? waiter.previous->next : m_first) = waiter.next;
  (waiter.next != nullptr ? waiter.next->previous : m_last) = waiter.previous;
  if (waiter.cancellation != nullptr) {
    --waiter.cancellation->m_waits;
  }
  // The waiters that it held back may be able to go now.
  WakeFrom(waiter.next, waiter.kinds, kindsAhead);
}

bool WaiterQueue::Sleep(std::unique_lock<std::recursive_mutex>& lock, Waiter& waiter, const std::atomic<bool>& godMode,
                        std::chrono::steady_clock::time_point deadline) {
  const auto mayGo = [&] {
    return waiter.woken || godMode.load() || (waiter.cancellation != nullptr && waiter.cancellation->IsCancelled());
  };
  const bool inTime = deadline == std::chrono::steady_clock::time_point::max()
                          ? (waiter.wake.wait(lock, mayGo), true)
                          : waiter.wake.wait_until(lock, deadline, mayGo);
  waiter.woken = false;
  return inTime;
}

unsigned int WaiterQueue::KindsAhead(const Waiter* waiter) const noexcept {
  unsigned int kinds = 0;
  for (const Waiter* ahead = m_first; ahead != waiter; ahead = ahead->next) {
    kinds |= ahead->kinds;
  }
  return kinds;
}

void WaiterQueue::WakeAll() noexcept {
  for (Waiter* waiter = m_first; waiter != nullptr; waiter = waiter->next) {
    waiter->wake.notify_one();
  }
}

unsigned int WaiterQueue::CountAsking(std::size_t position) const noexcept {
  unsigned int count = 0;
  for (const Waiter* waiter = m_first; waiter != nullptr; waiter = waiter->next) {
    count += (waiter->kinds >> position) & 1u;
  }
  return count;
}

void WaiterQueue::Cancel(TakeCancellation& cancellation) noexcept {
  cancellation.m_cancelled.store(true);
  std::recursive_mutex* const lock = cancellation.m_lock.load();
  if (lock == nullptr) {
    return;
  }
  // Under the lock, so that a waiter between its test of the flag and its
  // sleep cannot miss the wake.
  std::lock_guard<std::recursive_mutex> guard(*lock);
  if (cancellation.m_waits == 0) {
    return;
  }
  for (Waiter* waiter = cancellation.m_queue->m_first; waiter != nullptr; waiter = waiter->next) {
    if (waiter->cancellation == &cancellation) {
      waiter->wake.notify_one();
    }
  }
}

void WaiterQueue::WakeFrom(Waiter* from, unsigned int kinds, unsigned int kindsAhead) noexcept {
  for (Waiter* waiter = from; waiter != nullptr; waiter = waiter->next) {
    if ((waiter->kinds & kinds) != 0 && (waiter->kinds & kindsAhead) == 0) {
      waiter->woken = true;
      waiter->wake.notify_one();
    }
    kindsAhead |= waiter->kinds;
  }
}

}  // namespace Core
}  // namespace Quendix
