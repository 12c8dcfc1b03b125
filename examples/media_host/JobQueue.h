// JobQueue hands the jobs whose units were granted to the worker threads,
// first granted, first run. A job waiting for units is not in it: it waits
// in the broker, and comes here from the broker's completion.
//
// Thread-safe: any number of threads push and pop. Pop blocks until a job
// comes or the queue is closed; after Close, the jobs still queued are handed
// out and then Pop answers "none". The queue must outlive every thread that
// calls it, and the broker must outlive the queue (it holds grants).
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "JobMix.h"

namespace media_host {

// A job that holds its units and waits for a worker to run it.
struct GrantedJob {
  Job job;
  Quendix::Core::CapacityBroker::Grant grant;
  // How long it waited in the broker's queue; none when it was granted at
  // once.
  std::optional<std::chrono::nanoseconds> waited;
};

class JobQueue {
 public:
  // Queues `job`, moving from it, and returns true; once the queue is closed,
  // leaves `job` to the caller and returns false.
  bool Push(GrantedJob&& job);
  // The oldest job, waiting for one while the queue is open and empty; none
  // once it is closed and empty.
  std::optional<GrantedJob> Pop();
  // No more jobs come: Pop drains what is queued, then answers none.
  void Close();
  // Closes the queue and returns the jobs not yet handed out; their grants
  // go back when the caller lets them go.
  std::deque<GrantedJob> Discard();

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<GrantedJob> m_jobs;  // guarded by m_mutex
  bool m_closed = false;          // guarded by m_mutex
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_JOBQUEUE_H
