#include "Core/Host/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <glog/logging.h>

namespace Quendix {
namespace Core {

namespace {

// How long an idle worker polls before it sleeps: long enough to catch the
// next task of a burst without a wake-up, short enough to cost nothing
// measurable when the pool goes idle.
constexpr std::chrono::microseconds kPollFor(50);

constexpr std::size_t kCacheLine = 64;

// Pauses between two looks at the queue while polling.
constexpr int kRelaxPerPoll = 16;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct ThreadPool::Queue {
  // Each on a cache line of its own: producers write `added`, and the
  // others change only when a worker sleeps or wakes.
  //
  // Tasks added since a worker last took them, newest first. Pushed by any
  // thread, taken whole by a worker.
  alignas(kCacheLine) std::atomic<Task*> added{nullptr};
  // Workers asleep or about to sleep; AddTask wakes one only when it is not
  // 0. Changed under `mutex`.
  alignas(kCacheLine) std::atomic<int> sleepers{0};
  std::atomic<bool> closing{false};
  std::mutex mutex;
  std::condition_variable wake;

  ~Queue() {
    // Nothing is left once the workers are done; a task added against the
    // rules after that is at least not leaked.
    Task* task = added.exchange(nullptr);
    while (task != nullptr) {
      Task* const next = task->next;
      delete task;
      task = next;
    }
  }

  void Push(Task* task) noexcept {
    Task* head = added.load(std::memory_order_relaxed);
    do {
      task->next = head;
      // seq_cst, and so is the load of `sleepers` after it: a worker that
      // registers as a sleeper and then looks at `added` either sees this
      // task or is seen here.
    } while (!added.compare_exchange_weak(head, task, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (sleepers.load(std::memory_order_seq_cst) != 0) {
      // Taking the lock orders the notify after the sleeper's wait began.
      { std::lock_guard<std::mutex> lock(mutex); }
      wake.notify_one();
    }
  }

  // Everything added so far, oldest first; null when there is nothing.
  Task* TakeAll() noexcept {
    Task* newestFirst = added.exchange(nullptr, std::memory_order_acquire);
    Task* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
      Task* const next = newestFirst->next;
      newestFirst->next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    return oldestFirst;
  }

  // Returns once a task may be there or the pool closes: polls for a while,
  // then sleeps.
  void AwaitWork() {
    const auto pollUntil = std::chrono::steady_clock::now() + kPollFor;
    do {
      if (added.load(std::memory_order_relaxed) != nullptr || closing.load(std::memory_order_relaxed)) {
        return;
      }
      // Looks less often than it could: every look pulls the list's line
      // here, and a producer pushing then waits for it.
      for (int i = 0; i < kRelaxPerPoll; ++i) {
        Relax();
      }
    } while (std::chrono::steady_clock::now() < pollUntil);
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    wake.wait(lock, [this] {
      return added.load(std::memory_order_seq_cst) != nullptr || closing.load(std::memory_order_seq_cst);
    });
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing.store(true, std::memory_order_seq_cst);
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

}  // namespace

ThreadPool::ThreadPool(unsigned int threadCount) : m_queue(std::make_shared<Queue>()) {
  const unsigned int workers = std::max(threadCount, 1u);
  auto work = [](std::shared_ptr<Queue> queue) {
    for (;;) {
      Task* task = queue->TakeAll();
      if (task == nullptr) {
        if (queue->closing.load(std::memory_order_acquire)) {
          // Whatever was accepted before the close happened-before it, so
          // this last look finds it.
          task = queue->TakeAll();
          if (task == nullptr) {
            return;
          }
        } else {
          queue->AwaitWork();
          continue;
        }
      }
      while (task != nullptr) {
        Task* const next = task->next;
        try {
          task->Run();
        } catch (const std::exception& error) {
          ReportEscape(error.what());
        } catch (...) {
          ReportEscape("an exception of unknown type");
        }
        delete task;
        task = next;
      }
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

void ThreadPool::AddTask(const std::function<void()>& task) { Post(task); }

void ThreadPool::AddTask(std::function<void()>&& task) { Post(std::move(task)); }


void ThreadPool::Enqueue(Task* task) noexcept { m_queue->Push(task); }

}  // namespace Core
}  // namespace Quendix
