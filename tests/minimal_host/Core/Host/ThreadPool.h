// This host's thread pool: one worker whatever the count, a queue, and a
// count of the tasks it has run, which the program reads.
#ifndef MINIMAL_HOST_THREADPOOL_H
#define MINIMAL_HOST_THREADPOOL_H

#include <functional>
#include <memory>

#include "Core/Host/Api.h"

namespace Quendix {
namespace Core {

class MINIMAL_HOST_API ThreadPool {
 public:
  explicit ThreadPool(unsigned int threadCount);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  virtual ~ThreadPool();

  void AddTask(std::function<void()> task);

  // The tasks that every pool of this host has run so far.
  static unsigned long TasksRun();

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_THREADPOOL_H
