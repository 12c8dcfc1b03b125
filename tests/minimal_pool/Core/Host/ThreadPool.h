// A thread pool with only what any host's thread-pool library offers: a
// constructor taking the thread count, a virtual destructor and AddTask of a
// std::function. The broker is built against it, in place of the stand-in,
// to show that a host's own pool links.
//
// One worker runs the tasks in order. The destructor runs what is queued and
// joins, or, on its own worker, lets the worker finish alone. Thread-safe.
#ifndef QUENDIX_TESTS_MINIMAL_POOL_THREADPOOL_H
#define QUENDIX_TESTS_MINIMAL_POOL_THREADPOOL_H

#include <functional>
#include <memory>

namespace Quendix {
namespace Core {

class ThreadPool {
 public:
  explicit ThreadPool(unsigned int threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  virtual ~ThreadPool();

  void AddTask(std::function<void()> task);

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_TESTS_MINIMAL_POOL_THREADPOOL_H
