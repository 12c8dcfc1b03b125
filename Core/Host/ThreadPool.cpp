#include "Core/Host/ThreadPool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Core/CapacityBroker/WorkerThread.h"

// The address that a call returns to: in the code of whoever builds the
// pool, whose tasks the workers run.
#if defined(_MSC_VER)
#include <intrin.h>
#define QUENDIX_RETURN_ADDRESS() _ReturnAddress()
#else
#define QUENDIX_RETURN_ADDRESS() __builtin_return_address(0)
#endif

namespace Quendix {
namespace Core {

namespace {

constexpr std::size_t kBatchRoom = 64;

}  // namespace

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::function<void()>> queued;  // guarded by mutex
  unsigned int sleepers = 0;                  // guarded by mutex
  bool closing = false;                       // guarded by mutex
  // Written only while the pool is being built or destroyed. A deque: a
  // worker is never moved.
  std::deque<Internal::WorkerThread> workers;

  void Add(std::function<void()>&& task) {
    bool wakeOne = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      queued.push_back(std::move(task));
      wakeOne = sleepers != 0;
    }
    if (wakeOne) {
      wake.notify_one();
    }
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      closing = true;
    }
    wake.notify_all();
  }

  // A worker's life: takes the whole queue at once and runs it, oldest
  // first, until the pool closes and nothing is left. `running` is the
  // worker's own; it trades its memory with `queued` at every batch.
  void Work(std::vector<std::function<void()>>& running) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        ++sleepers;
        wake.wait(lock, [this] { return !queued.empty() || closing; });
        --sleepers;
        if (queued.empty()) {
          return;
        }
        running.swap(queued);
      }
      for (std::function<void()>& task : running) {
        Run(task);
        // Destroyed here, on the worker, before the next one runs.
        task = nullptr;
      }
      running.clear();
    }
  }

  static void Run(std::function<void()>& task) noexcept {
    try {
      task();
    } catch (const std::exception& error) {
      ReportEscape(error.what());
    } catch (...) {
      ReportEscape("an exception of unknown type");
    }
  }

  // Logging allocates; if even that fails, the worker still must not die.
  static void ReportEscape(const char* what) noexcept {
    try {
      LOG(ERROR) << "A thread pool task threw: " << what;
    } catch (...) {
    }
  }
};

ThreadPool::ThreadPool(unsigned int threadCount) : m_state(std::make_shared<State>()) {
  const void* const caller = QUENDIX_RETURN_ADDRESS();
  const unsigned int workers = std::max(threadCount, 1u);
  try {
    // Room for a batch in the queue and in each batch that a worker runs, so
    // that queuing allocates nothing of its own until a batch is longer.
    m_state->queued.reserve(kBatchRoom);
    for (unsigned int i = 0; i < workers; ++i) {
      std::vector<std::function<void()>> running;
      running.reserve(kBatchRoom);
      // Each worker holds the state for as long as it runs.
      m_state->workers.emplace_back([state = m_state, running = std::move(running)]() mutable { state->Work(running); },
                                    caller);
    }
  } catch (...) {
    m_state->Close();
    for (Internal::WorkerThread& worker : m_state->workers) {
      worker.Wait();
    }
    throw;
  }
}

ThreadPool::~ThreadPool() {
  std::deque<Internal::WorkerThread>& workers = m_state->workers;
  // Workers that the system ended (a process exiting on Windows; a child
  // forked from this one has none) run nothing more, and one may have died
  // holding the queue's lock.
  if (std::all_of(workers.begin(), workers.end(),
                  [](const Internal::WorkerThread& worker) { return worker.WasEnded(); })) {
    return;
  }
  m_state->Close();
  const bool onOwnWorker = std::any_of(workers.begin(), workers.end(),
                                       [](const Internal::WorkerThread& worker) { return worker.IsCurrent(); });
  bool noneBegan = !onOwnWorker;
  for (Internal::WorkerThread& worker : workers) {
    if (onOwnWorker) {
      worker.LetGo();
    } else {
      noneBegan = !worker.Wait() && noneBegan;
    }
  }
  // Windows: no worker had begun (a plugin freed under the loader lock
  // before they could): the queue runs here.
  if (noneBegan) {
    std::vector<std::function<void()>> running;
    m_state->Work(running);
  }
}

void ThreadPool::AddTask(const std::function<void()>& task) { m_state->Add(std::function<void()>(task)); }

void ThreadPool::AddTask(std::function<void()>&& task) { m_state->Add(std::move(task)); }

}  // namespace Core
}  // namespace Quendix
