// Subscribers hear grants and returns in the order in which they happened
// under the broker's lock, whichever threads made them. A subscriber that
// adds up the records, taken minus freed, kind by kind, then never counts
// more units in use than the capacity, nor fewer than none: it would if it
// heard a grant before the return that made room for it.
//
// The orders that break that arise only when the threads' postings race, so
// each test runs many rounds, bounded by count and by time, and stops at the
// first count out of bounds.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace Quendix {
namespace Core {
namespace {

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;

constexpr std::size_t kKinds = 5;
constexpr auto kNoTimeout = std::chrono::seconds(60);
constexpr auto kBound = std::chrono::seconds(10);
constexpr int kRounds = 5000;
constexpr auto kRunTime = std::chrono::seconds(2);

// Keeps the units in use per kind as the notifications tell them, and the
// first moment the count left [0, capacity].
class RunningCount : public ICapacityBrokerEvent {
 public:
  // Call it before subscribing.
  void SetCapacities(const CapacityBroker& broker) {
    const std::vector<ResourceUsage> usage = broker.GetUsage();
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      m_capacity[kind] = usage.at(kind).capacity;
    }
  }

  void OnTaken(const Records& records) override { Count(records, 1, "OnTaken"); }
  void OnFreed(const Records& records) override { Count(records, -1, "OnFreed"); }

  // Thread-safe.
  bool OutOfBounds() const { return m_outOfBounds.load(); }

  // What went out of bounds first; read once the notifications are done.
  std::string FirstOutOfBounds() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first;
  }

 private:
  void Count(const Records& records, int sign, const char* event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Request& record : records) {
      std::int64_t& inUse = m_inUse.at(record.resourceIndex);
      inUse += sign * static_cast<std::int64_t>(record.amount);
      if ((inUse < 0 || inUse > m_capacity[record.resourceIndex]) && !m_outOfBounds.load()) {
        std::ostringstream first;
        first << "after " << event << " of " << record.amount << " " << record.type << ": " << inUse << " of "
              << m_capacity[record.resourceIndex] << " in use";
        m_first = first.str();
        m_outOfBounds.store(true);
      }
    }
  }

  std::array<std::int64_t, kKinds> m_capacity{};
  std::mutex m_mutex;
  std::array<std::int64_t, kKinds> m_inUse{};  // guarded by m_mutex
  std::string m_first;                         // guarded by m_mutex
  std::atomic<bool> m_outOfBounds{false};
};

class EventOrderTest : public ::testing::Test {
 protected:
  EventOrderTest() {
    m_count.SetCapacities(*m_broker);
    m_broker->GetEventPublisher().Subscribe(&m_count);
  }

  // Runs the notifications still queued, then tells what the count saw.
  void ExpectCountInBounds() {
    m_broker.reset();
    EXPECT_FALSE(m_count.OutOfBounds()) << m_count.FirstOutOfBounds();
  }

  // Subscribed before the first grant, so that it starts from nothing in
  // use; it outlives the broker, which runs the queued notifications as it
  // dies.
  RunningCount m_count;
  boost::intrusive_ptr<CapacityBroker> m_broker{new CapacityBroker};
};

// Blocks until `threads` callers have arrived, then lets them all go at once.
class StartLine {
 public:
  explicit StartLine(int threads) : m_left(threads) {}
  void Arrive() {
    m_left.fetch_sub(1);
    while (m_left.load() > 0) {
      std::this_thread::yield();
    }
  }

 private:
  std::atomic<int> m_left;
};

// A waiter needs one NVENC and one IM unit, and gets them from two returns
// made at once on two threads: the subscriber must hear both returns before
// the grant that they made possible.
TEST_F(EventOrderTest, TwoReturnsThatServeOneWaiterAreHeardBeforeItsGrant) {
  const std::string& nvenc = IComputingResource::NVENC;
  const std::string& im = IComputingResource::IM;
  Handle base = m_broker->Take({{nvenc, 1}, {im, 1}});
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline && !m_count.OutOfBounds();
       ++round) {
    Handle encoder = m_broker->Take(Request{nvenc, 1});
    Handle image = m_broker->Take(Request{im, 1});
    auto waiter = std::async(std::launch::async, [&] { return m_broker->TakeFor({{nvenc, 1}, {im, 1}}, kNoTimeout); });
    const auto waitingBound = std::chrono::steady_clock::now() + kBound;
    while (m_broker->GetUsage()[2].waiting == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), waitingBound) << "round " << round << ": TakeFor did not wait";
      std::this_thread::yield();
    }
    StartLine start(2);
    std::thread first([&] {
      start.Arrive();
      encoder.reset();
    });
    std::thread second([&] {
      start.Arrive();
      image.reset();
    });
    first.join();
    second.join();
    if (waiter.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the waiter was not served";
      std::fflush(stdout);
      std::abort();
    }
    waiter.get();
  }
  base.reset();
  ExpectCountInBounds();
}

// Threads take and return NVENC units without waiting, more threads than
// units: a Take succeeds the moment another thread's units are back, and the
// subscriber must hear that return first.
TEST_F(EventOrderTest, ATakeRightAfterAReturnIsHeardAfterIt) {
  const std::string& nvenc = IComputingResource::NVENC;
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  std::vector<std::thread> threads;
  StartLine start(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.Arrive();
      for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline && !m_count.OutOfBounds();
           ++round) {
        try {
          const Handle grant = m_broker->Take(Request{nvenc, 1});
          std::this_thread::yield();
        } catch (const NotEnoughResource&) {
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ExpectCountInBounds();
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
