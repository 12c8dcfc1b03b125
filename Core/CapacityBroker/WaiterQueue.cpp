#include "Core/CapacityBroker/WaiterQueue.h"

#include <bitset>

#include "Core/CapacityBroker/CancellationState.h"
#include "Core/CapacityBroker/WaitLinks.h"

namespace Quendix {
namespace Core {

namespace {

// Calls `visit` with each table position in `kinds`, lowest first.
template <typename Visit>
void ForEachKind(unsigned int kinds, Visit visit) {
  for (std::size_t position = 0; kinds != 0; ++position, kinds >>= 1) {
    if ((kinds & 1u) != 0) {
      visit(position);
    }
  }
}

// The link of `waiter` in the list of the kind at `position`, which it asks
// for: one per kind asked for, in table order.
QueuedWait::Link& KindLink(QueuedWait& waiter, std::size_t position) {
  return waiter.byKind[std::bitset<kQueuedKinds>(waiter.kinds & ((1u << position) - 1)).count()];
}

QueuedWait::Link& CancellationLink(QueuedWait& waiter) { return waiter.listed; }

}  // namespace

void WaiterQueue::Join(Waiter& waiter) noexcept {
  m_count.fetch_add(1);
  ForEachKind(waiter.kinds, [&](std::size_t position) {
    AppendWait(m_first[position], m_last[position], waiter,
               [position](QueuedWait& other) -> QueuedWait::Link& { return KindLink(other, position); });
    ++m_asking[position];
  });
  if (waiter.cancellation != nullptr) {
    TakeCancellation::State& cancellation = TakeCancellation::State::Of(*waiter.cancellation);
    cancellation.queue = this;
    AppendWait(cancellation.firstWait, cancellation.lastWait, waiter, CancellationLink);
    // seq_cst, as Cancel's write of the flag and read of the lock: either
    // Cancel finds the lock, or the waiter sees the flag once it has joined
    // (a blocking one when it sleeps, an asynchronous one at once).
    cancellation.lock.store(&m_lock);
  }
}

void WaiterQueue::Leave(Waiter& waiter) noexcept {
  m_count.fetch_sub(1);
  ForEachKind(waiter.kinds, [&](std::size_t position) {
    UnlinkWait(m_first[position], m_last[position], waiter,
               [position](QueuedWait& other) -> QueuedWait::Link& { return KindLink(other, position); });
    --m_asking[position];
  });
  if (waiter.cancellation != nullptr) {
    TakeCancellation::State& cancellation = TakeCancellation::State::Of(*waiter.cancellation);
    UnlinkWait(cancellation.firstWait, cancellation.lastWait, waiter, CancellationLink);
  }
  // The waiters that it held back may be able to go now: those that come
  // first in one of its kinds' lists now.
  WakeFor(waiter.kinds);
}

bool WaiterQueue::Sleep(std::unique_lock<std::recursive_mutex>& lock, BlockingWait& waiter,
                        const std::atomic<bool>& godMode, std::chrono::steady_clock::time_point deadline) {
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
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    const Waiter* const first = m_first[position];
    const bool asked = waiter == nullptr || ((waiter->kinds >> position) & 1u) != 0;
    if (asked && first != nullptr && first != waiter) {
      kinds |= 1u << position;
    }
  }
  return kinds;
}

void WaiterQueue::WakeFor(unsigned int kinds) noexcept {
  ForEachKind(kinds, [&](std::size_t position) {
    if (Waiter* const first = m_first[position]) {
      WakeIfFirst(*first);
    }
  });
}

void WaiterQueue::WakeAll() noexcept {
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    for (Waiter* waiter = m_first[position]; waiter != nullptr; waiter = KindLink(*waiter, position).next) {
      Wake(*waiter);
    }
  }
}

WaiterQueue::Waiter* WaiterQueue::PopReady() noexcept {
  Waiter* const waiter = m_firstReady;
  if (waiter != nullptr) {
    m_firstReady = waiter->nextReady;
    if (m_firstReady == nullptr) {
      m_lastReady = nullptr;
    }
    waiter->ready = false;
    waiter->nextReady = nullptr;
  }
  return waiter;
}

void WaiterQueue::MakeReady(Waiter& waiter) noexcept {
  if (waiter.ready) {
    return;
  }
  waiter.ready = true;
  (m_lastReady != nullptr ? m_lastReady->nextReady : m_firstReady) = &waiter;
  m_lastReady = &waiter;
}

WaiterQueue::Waiter* WaiterQueue::AnyAsyncWaiter() const noexcept {
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    for (Waiter* waiter = m_first[position]; waiter != nullptr; waiter = KindLink(*waiter, position).next) {
      if (!waiter->blocking) {
        return waiter;
      }
    }
  }
  return nullptr;
}

void WaiterQueue::Cancel(TakeCancellation& cancelled) noexcept {
  TakeCancellation::State& cancellation = TakeCancellation::State::Of(cancelled);
  cancellation.cancelled.store(true);
  std::recursive_mutex* const lock = cancellation.lock.load();
  if (lock == nullptr) {
    return;
  }
  // Under the lock, so that a waiter between its test of the flag and its
  // sleep cannot miss the wake.
  std::unique_lock<std::recursive_mutex> guard(*lock);
  if (cancellation.firstWait == nullptr) {
    return;
  }
  WaiterQueue& queue = *cancellation.queue;
  for (Waiter* waiter = cancellation.firstWait; waiter != nullptr; waiter = waiter->listed.next) {
    queue.Wake(*waiter);
  }
  queue.m_server.ServeReady(guard);
}

void WaiterQueue::WakeIfFirst(Waiter& waiter) noexcept {
  for (std::size_t position = 0; position < kQueuedKinds; ++position) {
    if (((waiter.kinds >> position) & 1u) != 0 && m_first[position] != &waiter) {
      return;
    }
  }
  Wake(waiter);
}

void WaiterQueue::Wake(Waiter& waiter) noexcept {
  if (waiter.blocking) {
    waiter.woken = true;
    static_cast<BlockingWait&>(waiter).wake.notify_one();
  } else {
    MakeReady(waiter);
  }
}

}  // namespace Core
}  // namespace Quendix
