#include "Core/Host/ThreadPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include <glog/logging.h>

namespace Quendix {
namespace Core {

namespace {

// How long an idle worker polls before it sleeps: long enough to catch the
// next task of a burst without a wake-up, short enough to cost nothing
// measurable when the pool goes idle.
constexpr std::chrono::microseconds kPollFor(50);

constexpr std::size_t kCacheLine = 64;

// How often a polling worker looks at the queue.
constexpr std::chrono::microseconds kLookEvery(2);

// A batch at least this big means producers are streaming: the worker then
// lets the next batch gather for kGatherFor before it looks. Every look
// pulls the list's line over and stalls the producer that pushes next, so
// fewer, bigger batches cost each task less; a lone task is still seen
// within kLookEvery.
constexpr std::size_t kStreamingBatch = 3;
constexpr std::chrono::microseconds kGatherFor(20);

// Run tasks that a producer destroys at once: enough that the locks it takes
// for that cost little per task.
constexpr std::size_t kDestroyInBatchesOf = 32;

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct ThreadPool::Queue {
  // Each on a cache line of its own: producers write `added`, workers
  // `returned` once per batch, and the rest changes only when a worker sleeps
  // or wakes.
  //
  // Tasks added since a worker last took them, newest first. Pushed by any
  // thread, taken whole by a worker, which only reads the tasks' links.
  alignas(kCacheLine) std::atomic<Task*> added{nullptr};
  // Tasks that have run and that a producer is to destroy: what they free
  // then goes back to the producer's own allocator cache, and its next
  // allocations reuse memory that never has to come back from the worker.
  // Guarded by `returnLock`; `returnedCount` is its size, read without it.
  alignas(kCacheLine) std::atomic<std::size_t> returnedCount{0};
  std::mutex returnLock;
  std::vector<Task*> returned;
  // The producer that destroys holds `freeLock` and swaps `returned` here.
  std::mutex freeLock;
  std::vector<Task*> freeing;  // guarded by freeLock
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
      task->Finish();
      task = next;
    }
    for (Task* done : returned) {
      done->Finish();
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

  // Puts everything added so far into `batch`, newest first (it is run from
  // the back). Reads the links, writes no task. Returns false when nothing
  // was there. Should `batch` fail to grow, the chain is run as it is: then
  // `chain` is set instead, oldest first, and `batch` left empty.
  bool TakeAll(std::vector<Task*>& batch, Task*& chain) noexcept {
    Task* newestFirst = added.exchange(nullptr, std::memory_order_acquire);
    if (newestFirst == nullptr) {
      return false;
    }
    try {
      for (Task* task = newestFirst; task != nullptr; task = task->next) {
        batch.push_back(task);
      }
      return true;
    } catch (...) {
      batch.clear();
    }
    Task* oldestFirst = nullptr;
    while (newestFirst != nullptr) {
      Task* const next = newestFirst->next;
      newestFirst->next = oldestFirst;
      oldestFirst = newestFirst;
      newestFirst = next;
    }
    chain = oldestFirst;
    return true;
  }

  // Hands run tasks to the producers, and empties `done`.
  void GiveBack(std::vector<Task*>& done) noexcept {
    if (done.empty()) {
      return;
    }
    try {
      std::lock_guard<std::mutex> lock(returnLock);
      returned.insert(returned.end(), done.begin(), done.end());
      returnedCount.store(returned.size(), std::memory_order_relaxed);
    } catch (...) {
      // Out of memory: the worker finishes them itself.
      for (Task* task : done) {
        task->Finish();
      }
    }
    done.clear();
  }

  // Destroys run tasks, once enough have come back and no other producer is
  // at it. A destructor that adds a task lands here again and goes on.
  void DestroyReturned() noexcept {
    if (returnedCount.load(std::memory_order_relaxed) < kDestroyInBatchesOf || !freeLock.try_lock()) {
      return;
    }
    {
      std::lock_guard<std::mutex> lock(returnLock);
      freeing.swap(returned);
      returnedCount.store(0, std::memory_order_relaxed);
    }
    for (Task* task : freeing) {
      task->ClaimLines();
    }
    for (Task* task : freeing) {
      task->Finish();
    }
    freeing.clear();
    freeLock.unlock();
  }

  // After a streaming batch: lets the next one gather before the worker
  // looks again.
  void Gather() const {
    auto now = std::chrono::steady_clock::now();
    Pause(now, now + kGatherFor);
  }

  // Returns once a task may be there or the pool closes: polls for a while,
  // then sleeps.
  void AwaitWork() {
    auto now = std::chrono::steady_clock::now();
    const auto start = now;
    do {
      if (added.load(std::memory_order_relaxed) != nullptr || closing.load(std::memory_order_relaxed)) {
        return;
      }
      // Looks seldom: every look pulls the list's line here, and a producer
      // pushing then waits for it. Between looks, tasks gather into a batch
      // that costs the producers one transfer of the line.
      Pause(now, now + kLookEvery);
    } while (now - start < kPollFor);
    std::unique_lock<std::mutex> lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    wake.wait(lock, [this] {
      return added.load(std::memory_order_seq_cst) != nullptr || closing.load(std::memory_order_seq_cst);
    });
    sleepers.fetch_sub(1, std::memory_order_relaxed);
  }

  // Spins until `until`, leaving `now` at the time it stopped.
  static void Pause(std::chrono::steady_clock::time_point& now, std::chrono::steady_clock::time_point until) {
    while ((now = std::chrono::steady_clock::now()) < until) {
      for (int i = 0; i < 8; ++i) {
        Relax();
      }
    }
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
  // The thread keeps its own copy of the pointer for as long as it runs.
  auto work = [](const std::shared_ptr<Queue>& queue) {
    std::vector<Task*> batch;
    std::vector<Task*> done;
    // Runs a task, then finishes it or keeps it for a producer to finish.
    const auto run = [&](Task* task) {
      try {
        task->Run();
      } catch (const std::exception& error) {
        ReportEscape(error.what());
      } catch (...) {
        ReportEscape("an exception of unknown type");
      }
      if (!task->FinishesLater()) {
        task->Finish();
        return;
      }
      try {
        done.push_back(task);
      } catch (...) {
        task->Finish();
      }
    };
    for (;;) {
      Task* chain = nullptr;
      if (!queue->TakeAll(batch, chain)) {
        if (!queue->closing.load(std::memory_order_acquire)) {
          queue->AwaitWork();
          continue;
        }
        // Whatever was accepted before the close happened-before it, so
        // this last look finds it.
        if (!queue->TakeAll(batch, chain)) {
          return;
        }
      }
      // Oldest first: the batch from its back, or the chain from its head.
      std::size_t ran = 0;
      for (; !batch.empty(); ++ran) {
        Task* const task = batch.back();
        batch.pop_back();
        run(task);
      }
      for (; chain != nullptr; ++ran) {
        Task* const next = chain->next;
        run(chain);
        chain = next;
      }
      queue->GiveBack(done);
      if (ran >= kStreamingBatch && !queue->closing.load(std::memory_order_relaxed)) {
        queue->Gather();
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

void ThreadPool::AddTask(const std::function<void()>& task) {
  Enqueue(new HeapTask<std::function<void()>, false>(FromCallable(), task));
}

void ThreadPool::AddTask(std::function<void()>&& task) {
  Enqueue(new HeapTask<std::function<void()>, false>(FromCallable(), std::move(task)));
}

void ThreadPool::DestroyReturned() noexcept { m_queue->DestroyReturned(); }

void ThreadPool::Enqueue(Task* task) noexcept { m_queue->Push(task); }

}  // namespace Core
}  // namespace Quendix
