#include "Core/Host/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <glog/logging.h>

namespace Quendix {
namespace Core {

struct ThreadPool::Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;  // guarded by mutex
  bool closing = false;                     // guarded by mutex

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    wake.notify_all();
  }
};

namespace {

// Logging allocates; if even that fails, the worker still must not die.
void ReportEscape(const char* what) noexcept {
  try {
    LOG(ERROR) << "A thread pool task threw: " << what;
  } catch (...) {
  }
}

void RunCaught(const std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& error) {
    ReportEscape(error.what());
  } catch (...) {
    ReportEscape("an exception of unknown type");
  }
}

}  // namespace

ThreadPool::ThreadPool(unsigned int threadCount) : m_queue(std::make_shared<Queue>()) {
  const unsigned int workers = std::max(threadCount, 1u);
  auto work = [](std::shared_ptr<Queue> queue) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(queue->mutex);
        queue->wake.wait(lock, [&] { return queue->closing || !queue->tasks.empty(); });
        if (queue->tasks.empty()) {
          return;
        }
        task = std::move(queue->tasks.front());
        queue->tasks.pop_front();
      }
      RunCaught(task);
    }
  };
  try {
    m_workers.reserve(workers);
    for (unsigned int i = 0; i < workers; ++i) {
      m_workers.emplace_back(work, m_queue);
    }
  } catch (...) {
    m_queue->Close();
    for (std::thread& worker : m_workers) {
      worker.join();
    }
    throw;
  }
}

ThreadPool::~ThreadPool() {
  m_queue->Close();
  const std::thread::id self = std::this_thread::get_id();
  const bool onOwnWorker = std::any_of(m_workers.begin(), m_workers.end(),
                                       [&](const std::thread& worker) { return worker.get_id() == self; });
  for (std::thread& worker : m_workers) {
    if (onOwnWorker) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

void ThreadPool::AddTask(const std::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(m_queue->mutex);
    m_queue->tasks.push_back(task);
  }
  m_queue->wake.notify_one();
}

}  // namespace Core
}  // namespace Quendix
