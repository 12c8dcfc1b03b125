// ThreadPoolExecutePolicy<N> is the execution policy of an EventHandlerList
// that runs its tasks on a ThreadPool of N threads, which it owns.
//
// A policy is any default-constructible type with
// `void Execute(std::function<void()>)`; Execute may throw, and the list
// passes the exception on. This one needs of the pool only what every
// thread-pool library offers: a constructor taking the thread count and
// AddTask of a std::function, so a host's own ThreadPool links in place of
// the stand-in.
#ifndef QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H
#define QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H

#include <functional>
#include <utility>

#include "Core/Host/ThreadPool.h"

namespace Quendix {
namespace Core {

template <unsigned int N>
class ThreadPoolExecutePolicy {
 public:
  // Starts the pool; throws what ThreadPool's constructor throws.
  ThreadPoolExecutePolicy() : m_pool(N) {}

  // Queues `task` on the pool; throws what AddTask throws. Thread-safe.
  void Execute(std::function<void()> task) { m_pool.AddTask(std::move(task)); }

 private:
  ThreadPool m_pool;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H
