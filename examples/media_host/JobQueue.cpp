#include "JobQueue.h"

namespace media_host {

void JobQueue::Push(const Job& job) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) {
      return;
    }
    m_jobs.push_back(job);
  }
  m_changed.notify_one();
}

std::optional<Job> JobQueue::Pop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_closed || !m_jobs.empty(); });
  if (m_jobs.empty()) {
    return std::nullopt;
  }
  Job job = m_jobs.front();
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

std::size_t JobQueue::Discard() {
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped = m_jobs.size();
    m_jobs.clear();
    m_closed = true;
  }
  m_changed.notify_all();
  return dropped;
}

}  // namespace media_host
