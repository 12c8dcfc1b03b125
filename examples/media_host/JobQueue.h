// JobQueue hands the submitted jobs to the worker threads, first in, first
// out.
//
// Thread-safe: any number of threads push and pop. Pop blocks until a job
// comes or the queue is closed; after Close, the jobs still queued are handed
// out and then Pop answers "none". The queue must outlive every thread that
// calls it.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "JobMix.h"

namespace media_host {

class JobQueue {
 public:
  // Queues a copy of `job`; ignored once the queue is closed.
  void Push(const Job& job);
  // The oldest job, waiting for one while the queue is open and empty; none
  // once it is closed and empty.
  std::optional<Job> Pop();
  // No more jobs come: Pop drains what is queued, then answers none.
  void Close();
  // Drops the jobs not yet handed out and closes the queue; returns how
  // many were dropped.
  std::size_t Discard();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_jobs;  // guarded by m_mutex
  bool m_closed = false;   // guarded by m_mutex
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H
