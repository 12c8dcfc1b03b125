/*
 * A mutex guards the deque and the closed flag together, and a condition variable wakes blocked
 * Pop calls when either changes.
 */
#include "JobQueue.h"

#include <utility>

namespace media_host {

bool JobQueue::Push(GrantedJob&& job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      return false;
    }
    m_jobs.push_back(std::move(job));
  }
  m_changed.notify_one();
  return true;
}

std::optional<GrantedJob> JobQueue::Pop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_closed || !m_jobs.empty(); });
  // The wait has ended, so an empty queue here means a closed one.
  if (m_jobs.empty()) {
    return std::nullopt;
  }
  GrantedJob job = std::move(m_jobs.front());
  m_jobs.pop_front();
  return job;
}

void JobQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_changed.notify_all();
}

std::deque<GrantedJob> JobQueue::Discard() {
  std::deque<GrantedJob> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Swapping lets the grants be released by the caller, outside the lock.
    dropped.swap(m_jobs);
    m_closed = true;
  }
  m_changed.notify_all();
  return dropped;
}

}  // namespace media_host
