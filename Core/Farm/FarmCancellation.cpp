/*
 * Pairs a one-way flag with a list of wake-ups under one lock; a wait added after Cancel gets no
 * wake-up and must read IsCancelled itself.
 */
#include "Core/Farm/FarmCancellation.h"

#include <utility>

namespace Quendix {
namespace Core {

void FarmCancellation::Cancel() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_cancelled.store(true);
  // Runs with m_lock held, so a wake-up must not call Add or Remove: the lock is not recursive.
  for (const std::function<void()>& wake : m_wakers) {
    wake();
  }
}

bool FarmCancellation::IsCancelled() const { return m_cancelled.load(); }

FarmCancellation::Wakers::iterator FarmCancellation::Add(std::function<void()> wake) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_wakers.insert(m_wakers.end(), std::move(wake));
}

void FarmCancellation::Remove(Wakers::iterator waker) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_wakers.erase(waker);
}

}  // namespace Core
}  // namespace Quendix
