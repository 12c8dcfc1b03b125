// A broker's end while memory runs out, as a host sees it: the broker is
// destroyed all the same (the next one can be built) and every wait still
// pending then completes once. Memory runs out on one thread from its n-th
// allocation on, for each n in turn.
#include <chrono>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "AllocFailure.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/Host/IComputingResource.h"
#include "Signal.h"

namespace {

using namespace Quendix::Core;
using alloc_failure::Mode;
using alloc_failure::Scope;
using test_support::Signal;
using Broker = boost::intrusive_ptr<CapacityBroker>;

constexpr auto kWait = std::chrono::seconds(10);
constexpr unsigned long kMaxTries = 200;

// How one wait ended.
struct End {
  std::mutex mutex;
  int runs = 0;              // guarded by mutex
  bool outOfMemory = false;  // guarded by mutex
  Signal done;

  void Record(const std::exception_ptr& refusal) {
    bool memory = false;
    try {
      if (refusal) {
        std::rethrow_exception(refusal);
      }
    } catch (const std::bad_alloc&) {
      memory = true;
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++runs;
      outOfMemory = memory;
    }
    done.Set();
  }
};

// Memory runs out while a return serves two asynchronous waits, so that
// their completions cannot be posted and run on the broker's timing thread;
// the first drops the last reference to the broker: the broker is destroyed
// there, without joining the thread it runs on, and the other completion
// still runs.
TEST(BrokerEndUnderFailureTest, LastReferenceDroppedOnTheTimingThread) {
  unsigned long bothOnTimer = 0;
  for (unsigned long n = 1; n <= kMaxTries; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocations failed from the " << n << "th");
    Broker broker(new CapacityBroker({{IComputingResource::NVENC, 2}}));
    auto blocking = broker->Take({{IComputingResource::NVENC, 2}});
    End first;
    End second;
    Signal othersDropped;
    // The first completion holds the last reference and drops it, once the
    // test's own is gone: the broker outlives the handle that it releases.
    broker->TakeAsync(
        {{IComputingResource::NVENC, 1}}, std::chrono::hours(1),
        [&first, &othersDropped, kept = broker](CapacityBroker::Grant grant, std::exception_ptr refusal) mutable {
          grant = CapacityBroker::Grant();
          EXPECT_TRUE(othersDropped.WaitFor(kWait));
          kept.reset();
          first.Record(refusal);
        });
    broker->TakeAsync({{IComputingResource::NVENC, 1}}, std::chrono::hours(1),
                      [&second](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                        grant = CapacityBroker::Grant();
                        second.Record(refusal);
                      });
    alloc_failure::Arm(n, Scope::kThisThread, Mode::kPersistent);
    blocking.reset();
    const bool fired = alloc_failure::Disarm();
    broker.reset();
    othersDropped.Set();
    ASSERT_TRUE(first.done.WaitFor(kWait)) << "the first completion did not run";
    ASSERT_TRUE(second.done.WaitFor(kWait)) << "the second completion did not run";
    {
      std::lock_guard<std::mutex> firstLock(first.mutex);
      std::lock_guard<std::mutex> secondLock(second.mutex);
      EXPECT_EQ(first.runs, 1);
      EXPECT_EQ(second.runs, 1);
      bothOnTimer += first.outOfMemory && second.outOfMemory ? 1 : 0;
    }
    // The completion that held the last reference ended the broker: another
    // may be built at once. Bounded: the one whose completion runs last may
    // still be ending.
    Broker next;
    const auto bound = std::chrono::steady_clock::now() + kWait;
    while (next == nullptr && std::chrono::steady_clock::now() < bound) {
      try {
        next.reset(new CapacityBroker());
      } catch (const Quendix::Exception&) {
        std::this_thread::yield();
      }
    }
    ASSERT_NE(next, nullptr) << "the broker was never destroyed";
    if (!fired) {
      break;
    }
  }
  EXPECT_GT(bothOnTimer, 0u) << "no try made both postings fail";
}

// Memory runs out in the destructor: it returns all the same, and the next
// broker can be built at once.
TEST(BrokerEndUnderFailureTest, DestroyedWhileMemoryRunsOut) {
  unsigned long failures = 0;
  for (unsigned long n = 1; n <= kMaxTries; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocations failed from the " << n << "th");
    Broker broker(new CapacityBroker());
    alloc_failure::Arm(n, Scope::kThisThread, Mode::kPersistent);
    broker.reset();
    const bool fired = alloc_failure::Disarm();
    EXPECT_NO_THROW(broker.reset(new CapacityBroker()));
    if (!fired) {
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
