// ThreadPoolExecutePolicy<N> is the execution policy of an EventHandlerList
// that runs its tasks on a ThreadPool of N threads, which it owns.
//
// A policy is any default-constructible type with
// `void Execute(std::function<void()>)`; Execute may throw, and the list
// passes the exception on. This one also takes any other callable as it is,
// which spares the std::function and its allocation, and it can build a
// task in memory that the caller provides (ExecuteIn), which spares the
// allocation of the task too.
#ifndef QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H
#define QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H

#include <cstddef>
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

  // Queues any callable taking no argument; throws what AddTask throws.
  // Thread-safe.
  template <typename Callable>
  void Execute(Callable&& task) {
    m_pool.AddTask(std::forward<Callable>(task));
  }

  // The room, in bytes and their alignment, that ExecuteIn needs.
  template <typename Callable>
  static constexpr std::size_t TaskSize() {
    return ThreadPool::TaskSize<Callable>();
  }
  template <typename Callable>
  static constexpr std::size_t TaskAlignment() {
    return ThreadPool::TaskAlignment<Callable>();
  }

  // Queues a callable built in `room`; see ThreadPool::AddTaskIn.
  // Thread-safe.
  template <typename Callable>
  void ExecuteIn(void* room, Callable&& task) {
    m_pool.AddTaskIn(room, std::forward<Callable>(task));
  }

 private:
  ThreadPool m_pool;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_EVENTS_THREADPOOLEXECUTEPOLICY_H
