#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/Host/ThreadPool.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Signal;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::chrono::seconds kTimeout(30);

// Collects the messages that glog writes at ERROR severity or above, from
// any thread, while it lives.
class ErrorSink : public google::LogSink {
 public:
  ErrorSink() { google::AddLogSink(this); }
  ~ErrorSink() override { google::RemoveLogSink(this); }

  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    if (severity < google::GLOG_ERROR) {
      return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.emplace_back(message, length);
  }

  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_messages;  // guarded by m_mutex
};

// Counts finished tasks; a test waits until a number of them is reached.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }

  [[nodiscard]] bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kTimeout, [&] { return m_count >= count; });
  }

  int Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_count = 0;
};

// 0 asks for one worker as well.
class ThreadPoolSingleWorkerTest : public ::testing::TestWithParam<unsigned int> {};

TEST_P(ThreadPoolSingleWorkerTest, RunsTasksOneAtATimeInAddTaskOrderOffTheCallersThread) {
  constexpr int kTasks = 100;
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> workers;
  int running = 0;
  int mostRunning = 0;
  Signal done;
  ThreadPool pool(GetParam());
  for (int i = 0; i < kTasks; ++i) {
    pool.AddTask([&, i] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        mostRunning = std::max(mostRunning, ++running);
        order.push_back(i);
        workers.insert(std::this_thread::get_id());
      }
      // Leaves room for a second worker, if there were one, to overlap.
      std::this_thread::yield();
      {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
      }
      if (i == kTasks - 1) {
        done.Set();
      }
    });
  }
  ASSERT_TRUE(done.WaitFor(kTimeout));

  std::lock_guard<std::mutex> lock(mutex);
  std::vector<int> expected(kTasks);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mostRunning, 1);
  ASSERT_THAT(workers, SizeIs(1));
  EXPECT_NE(*workers.begin(), std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadPoolSingleWorkerTest, ::testing::Values(0u, 1u));

class ThreadPoolTest : public ::testing::TestWithParam<unsigned int> {};

TEST_P(ThreadPoolTest, AddTaskReturnsBeforeTheTaskRuns) {
  Signal added;
  Signal done;
  bool sawAdded = false;
  std::thread::id ranOn;
  ThreadPool pool(GetParam());
  // Run by AddTask itself, or waited for by it, the task would time out here.
  pool.AddTask([&] {
    sawAdded = added.WaitFor(kTimeout);
    ranOn = std::this_thread::get_id();
    done.Set();
  });
  added.Set();
  ASSERT_TRUE(done.WaitFor(kTimeout));
  EXPECT_TRUE(sawAdded);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

// A pool that opens `gate` only once its destruction has begun, so that
// tasks waiting for the gate are still queued when the pool's destructor
// starts.
struct GatedPool {
  GatedPool(Signal& gate, unsigned int workers) : gate(gate), pool(workers) {}
  ~GatedPool() { gate.Set(); }
  Signal& gate;
  ThreadPool pool;
};

TEST_P(ThreadPoolTest, DestructorRunsEveryAcceptedTaskAndThoseTheyAddThenJoins) {
  constexpr int kTasks = 1000;
  Signal gate;
  std::atomic<int> ran{0};
  std::atomic<int> added{0};
  {
    GatedPool gated(gate, GetParam());
    for (int i = 0; i < kTasks; ++i) {
      gated.pool.AddTask([&, i] {
        EXPECT_TRUE(gate.WaitFor(kTimeout));
        ++ran;
        if (i % 2 == 0) {
          gated.pool.AddTask([&] { ++added; });
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_EQ(added.load(), kTasks / 2);
}

struct NotAnException {};

class CustomError : public std::exception {
 public:
  const char* what() const noexcept override { return "custom error text"; }
};

TEST_P(ThreadPoolTest, EscapingExceptionIsLoggedAsAnErrorAndTheWorkerGoesOn) {
  struct Case {
    int line;
    std::function<void()> task;
    // Empty when the exception has no what() to show.
    std::string shown;
  };
  const Case kCases[] = {
      {__LINE__, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {__LINE__, [] { throw CustomError(); }, "custom error text"},
      {__LINE__, [] { throw NotAnException(); }, ""},
      {__LINE__, [] { throw 42; }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
    ErrorSink sink;
    Signal next;
    {
      ThreadPool pool(GetParam());
      // More throwing tasks than workers: each worker must survive them.
      for (unsigned int i = 0; i <= GetParam(); ++i) {
        pool.AddTask(c.task);
      }
      pool.AddTask([&] { next.Set(); });
      EXPECT_TRUE(next.WaitFor(kTimeout));
    }
    const std::vector<std::string> messages = sink.Messages();
    EXPECT_THAT(messages, SizeIs(GetParam() + 1));
    for (const std::string& message : messages) {
      EXPECT_THAT(message, HasSubstr(c.shown));
    }
  }
}

TEST_P(ThreadPoolTest, TaskCanAddTasksToItsOwnPool) {
  constexpr int kChain = 100;
  Signal done;
  std::atomic<int> links{0};
  std::function<void()> link;
  ThreadPool pool(GetParam());
  link = [&] {
    if (++links < kChain) {
      pool.AddTask(link);
    } else {
      done.Set();
    }
  };
  pool.AddTask(link);
  ASSERT_TRUE(done.WaitFor(kTimeout));
  EXPECT_EQ(links.load(), kChain);
}

TEST_P(ThreadPoolTest, PoolDestroyedByItsOwnTaskStillRunsTheQueuedTasks) {
  constexpr int kQueued = 50;
  ErrorSink sink;
  Signal allQueued;
  Signal destroyed;
  Counter ran;
  auto* pool = new ThreadPool(GetParam());
  pool->AddTask([&, pool] {
    EXPECT_TRUE(allQueued.WaitFor(kTimeout));
    delete pool;
    destroyed.Set();
  });
  // Held back until the pool is gone, so that they are still queued, or
  // running, when it is destroyed.
  for (int i = 0; i < kQueued; ++i) {
    pool->AddTask([&] {
      EXPECT_TRUE(destroyed.WaitFor(kTimeout));
      ran.Add();
    });
  }
  allQueued.Set();

  ASSERT_TRUE(destroyed.WaitFor(kTimeout));
  ASSERT_TRUE(ran.WaitFor(kQueued));
  EXPECT_EQ(ran.Get(), kQueued);
  EXPECT_THAT(sink.Messages(), IsEmpty());
}

// Calls `onDestroyed` once, on the thread that destroys its last copy (the
// copies share one reporter, so that thread is told apart atomically).
class DestructionProbe {
 public:
  explicit DestructionProbe(std::function<void()> onDestroyed)
      : m_reporter(std::make_shared<Reporter>(std::move(onDestroyed))) {}

 private:
  struct Reporter {
    explicit Reporter(std::function<void()> done) : onDestroyed(std::move(done)) {}
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    ~Reporter() { onDestroyed(); }
    std::function<void()> onDestroyed;
  };
  std::shared_ptr<Reporter> m_reporter;
};

TEST_P(ThreadPoolSingleWorkerTest, EachTaskIsDestroyedOnTheWorkerBeforeTheNextRuns) {
  constexpr int kTasks = 20;
  std::mutex mutex;
  std::vector<std::string> events;  // guarded by mutex
  std::set<std::thread::id> destroyers;
  const auto record = [&](std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    destroyers.insert(std::this_thread::get_id());
  };
  Signal done;
  ThreadPool pool(GetParam());
  std::thread::id worker;
  pool.AddTask([&] { worker = std::this_thread::get_id(); });
  for (int i = 0; i < kTasks; ++i) {
    // Made in the task and moved into the pool: the test keeps no copy that
    // could outlive the pool's.
    pool.AddTask([&, i, probe = DestructionProbe([&, i] { record("destroyed " + std::to_string(i)); })] {
      record("ran " + std::to_string(i));
    });
  }
  pool.AddTask([&] { done.Set(); });
  ASSERT_TRUE(done.WaitFor(kTimeout));

  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> expected;
  for (int i = 0; i < kTasks; ++i) {
    expected.push_back("ran " + std::to_string(i));
    expected.push_back("destroyed " + std::to_string(i));
  }
  EXPECT_EQ(events, expected);
  EXPECT_THAT(destroyers, ::testing::ElementsAre(worker));
}

// The owner of a pool, destroyed with the pool by whoever drops its last
// reference.
struct PoolOwner {
  PoolOwner(unsigned int workers, Signal& destroyed) : pool(workers), destroyed(destroyed) {}
  ~PoolOwner() { destroyed.Set(); }
  ThreadPool pool;
  Signal& destroyed;
};

// A task that holds the last reference to its pool's owner destroys the
// pool on the worker when the task is destroyed, right after it ran, with no
// further AddTask needed; the tasks queued behind it still run.
TEST_P(ThreadPoolTest, TaskHoldingTheLastReferenceToThePoolsOwnerDestroysItOnTheWorker) {
  struct Case {
    int line;
    bool addedByTheWorker;  // else by the test's own thread
  };
  const Case kCases[] = {{__LINE__, true}, {__LINE__, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
    ErrorSink sink;
    Signal destroyed;
    Signal release;
    Counter behind;
    auto owner = std::make_shared<PoolOwner>(GetParam(), destroyed);
    ThreadPool& pool = owner->pool;
    const auto addLastReference = [&pool, &release, &behind](std::shared_ptr<PoolOwner> last) {
      pool.AddTask([&release, last] { EXPECT_TRUE(release.WaitFor(kTimeout)); });
      for (int i = 0; i < 3; ++i) {
        pool.AddTask([&behind] { behind.Add(); });
      }
    };
    if (c.addedByTheWorker) {
      Signal added;
      pool.AddTask([&, last = std::move(owner)]() mutable {
        addLastReference(std::move(last));
        added.Set();
      });
      ASSERT_TRUE(added.WaitFor(kTimeout));
    } else {
      addLastReference(std::move(owner));
    }
    release.Set();
    ASSERT_TRUE(destroyed.WaitFor(kTimeout));
    ASSERT_TRUE(behind.WaitFor(3));
    EXPECT_THAT(sink.Messages(), IsEmpty());
  }
}

// A callable's destructor may add a task, also while the pool is being
// destroyed: that task runs too, and each callable is destroyed once.
TEST_P(ThreadPoolTest, CallableWhoseDestructorAddsATaskAtDestruction) {
  constexpr int kTasks = 10;
  std::atomic<int> destroyed{0};
  std::atomic<int> addedRan{0};
  Signal gate;
  {
    GatedPool gated(gate, GetParam());
    for (int i = 0; i < kTasks; ++i) {
      DestructionProbe probe([&] {
        ++destroyed;
        gated.pool.AddTask([&] { ++addedRan; });
      });
      gated.pool.AddTask([&gate, probe] { EXPECT_TRUE(gate.WaitFor(kTimeout)); });
    }
  }
  EXPECT_EQ(destroyed.load(), kTasks);
  EXPECT_EQ(addedRan.load(), kTasks);
}

INSTANTIATE_TEST_SUITE_P(Workers, ThreadPoolTest, ::testing::Values(1u, 4u));

}  // namespace
}  // namespace Core
}  // namespace Quendix
