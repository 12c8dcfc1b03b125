// ThreadPool runs tasks on threads of its own, the way the host's thread-pool
// library does for the event list.
//
// Promises:
//  - ThreadPool(n) starts n worker threads (1 when n is 0). With one worker,
//    tasks run one at a time, in the order in which AddTask accepted them.
//  - A task is destroyed on the worker right after it has run.
//  - AddTask only queues: it never runs the task before it returns. It may be
//    called from any thread, also from inside a running task or from the
//    destructor of a task's callable.
//  - An exception that escapes a task is caught, logged through glog at ERROR
//    severity with its what(), and the worker goes on with the next task.
//  - The destructor runs every task accepted before it began (and those that
//    such tasks add), then returns: no task is dropped. On Windows, when no
//    worker has begun yet (a plugin freed, under the loader lock that a new
//    thread waits for, right after its load), the destructor runs them on
//    its own thread. Only at process exit
//    on Windows, where the system has already ended the workers, and in a
//    child forked from the process that built the pool, which has none of
//    them, nothing more runs (the queue is left as it is).
//  - The destructor may run on one of the pool's own workers (a task drops
//    the last reference to the pool's owner). It then returns at once, and
//    the workers finish the queued tasks on their own and end. Those tasks
//    must touch nothing of the pool's owner.
//
// How it works: one mutex guards the queue; a worker that finds it empty
// sleeps on a condition variable, and AddTask wakes one only when one
// sleeps. A worker takes everything queued at once and runs it outside the
// lock, so producers and the worker meet once per batch, not once per task.
//
// AddTask must not be called once the destructor has begun, except from a
// task of this pool.
#ifndef QUENDIX_CORE_HOST_THREADPOOL_H
#define QUENDIX_CORE_HOST_THREADPOOL_H

#include <functional>
#include <memory>

#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT ThreadPool {
 public:
  // Starts the workers. Throws std::system_error when a thread cannot be
  // started (no worker is left running then) and std::bad_alloc.
  explicit ThreadPool(unsigned int threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs what is queued and lets the workers end; see the promises above.
  virtual ~ThreadPool();

  // Queues a copy of `task`. Throws what copying it throws, and
  // std::bad_alloc; then nothing is queued. Thread-safe.
  void AddTask(const std::function<void()>& task);
  // Queues `task`, moved into the pool. Throws std::bad_alloc, and then
  // nothing is queued. Thread-safe.
  void AddTask(std::function<void()>&& task);

 private:
  // The queue and the workers, shared with the workers so that they outlive
  // a pool destroyed by its own task.
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_THREADPOOL_H
