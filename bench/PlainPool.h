// PlainPool is the thread pool that anyone writes first, a peer for the
// library's pool in the benchmarks: one std::mutex, one
// std::condition_variable, a std::deque of std::function, one worker thread,
// and a notify for every task.
//
// Its destructor runs the tasks still queued, then joins. Post is thread-safe.
#ifndef QUENDIX_BENCH_PLAINPOOL_H
#define QUENDIX_BENCH_PLAINPOOL_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace bench {

class PlainPool {
 public:
  PlainPool() : m_worker([this] { Work(); }) {}
  PlainPool(const PlainPool&) = delete;
  PlainPool& operator=(const PlainPool&) = delete;
  ~PlainPool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closing = true;
    }
    m_wake.notify_one();
    m_worker.join();
  }

  // Queues `task`. Throws std::bad_alloc.
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_closing || !m_tasks.empty(); });
        if (m_tasks.empty()) {
          return;
        }
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      task();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
  bool m_closing = false;                     // guarded by m_mutex
  std::thread m_worker;
};

}  // namespace bench

#endif  // QUENDIX_BENCH_PLAINPOOL_H
