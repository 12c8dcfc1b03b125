// Giving part of a grant back before the handle dies: the units come back
// at once, subscribers hear exactly them, the records show what is left,
// waiters are served, and the last release returns the rest.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Budgets.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "RequestPrinter.h"

namespace Quendix {
namespace Core {
namespace {

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;
using ::testing::ElementsAre;

constexpr auto kWait = std::chrono::seconds(10);
const std::string& kCpu = IComputingResource::CPU;
const std::string& kIm = IComputingResource::IM;

// Keeps every OnFreed it hears; a test waits for a number of them.
class FreedRecorder : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records&) override {}
  void OnFreed(const Records& records) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_freed.push_back(records);
    m_changed.notify_all();
  }

  std::vector<Records> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_changed.wait_for(lock, kWait, [&] { return m_freed.size() >= count; }));
    return m_freed;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Records> m_freed;  // guarded by m_mutex
};

// On the process's own table and on a machine-wide ledger.
class GiveBackTest : public ::testing::TestWithParam<test_support::Budget> {
 protected:
  GiveBackTest() : m_brokers(GetParam()), m_broker(m_brokers.Make({{kCpu, 8}})) {
    m_broker->GetEventPublisher().Subscribe(&m_freed);
  }
  ~GiveBackTest() override { m_broker->GetEventPublisher().Unsubscribe(&m_freed); }

  unsigned int InUse(std::size_t position) { return m_broker->GetUsage()[position].inUse; }

  FreedRecorder m_freed;
  test_support::BrokerOn m_brokers;
  boost::intrusive_ptr<CapacityBroker> m_broker;
};

TEST_P(GiveBackTest, UnitsComeBackAtOnceAndTheRestWithTheLastRelease) {
  Handle handle = m_broker->Take({Request{kCpu, 2}, Request{kIm, 1}, Request{kCpu, 3}});
  // Three units of CPU: all of the last record, none of the first.
  handle->GiveBack(kCpu, 3);
  EXPECT_EQ(InUse(0), 2u);
  EXPECT_EQ(InUse(2), 1u);
  EXPECT_THAT(handle->GetRecords(),
              ElementsAre(Request{kCpu, 2, false, 0}, Request{kIm, 1, false, 2}, Request{kCpu, 0, false, 0}));
  // One more, from the first record.
  handle->GiveBack(kCpu, 1);
  EXPECT_EQ(InUse(0), 1u);
  handle.reset();
  EXPECT_EQ(InUse(0), 0u);
  EXPECT_EQ(InUse(2), 0u);
  EXPECT_THAT(m_freed.WaitFor(3), ElementsAre(Records{{kCpu, 3, false, 0}}, Records{{kCpu, 1, false, 0}},
                                              Records{{kCpu, 1, false, 0}, {kIm, 1, false, 2}, {kCpu, 0, false, 0}}));
}

TEST_P(GiveBackTest, MoreThanTheHandleHoldsIsRefusedAndChangesNothing) {
  struct Case {
    int line;
    std::string type;
    unsigned int units;
  };
  const Case kCases[] = {{__LINE__, kCpu, 3}, {__LINE__, kIm, 1}, {__LINE__, "NoSuchKind", 1}};
  const Handle handle = m_broker->Take(Request{kCpu, 2});
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
    try {
      handle->GiveBack(c.type, c.units);
      ADD_FAILURE() << "given back";
    } catch (const ComputingResourceException& refusal) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(refusal), c.type);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(refusal), c.units);
      EXPECT_NE(boost::get_error_info<TagDescription>(refusal), nullptr);
    }
    EXPECT_THAT(handle->GetRecords(), ElementsAre(Request{kCpu, 2, false, 0}));
    EXPECT_EQ(InUse(0), 2u);
  }
  // Nothing, or a fake handle's nothing, is no error.
  handle->GiveBack(kCpu, 0);
  CapacityBroker::TakeFakeResource()->GiveBack(kCpu, 0);
  EXPECT_THROW(CapacityBroker::TakeFakeResource()->GiveBack(kCpu, 1), ComputingResourceException);
}

TEST_P(GiveBackTest, AWaiterIsServedByUnitsGivenBack) {
  const Handle handle = m_broker->Take(Request{kCpu, 8});
  Handle waited;
  std::thread waiter([&] { waited = m_broker->TakeFor(Request{kCpu, 3}, kWait); });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (m_broker->GetUsage()[0].waiting == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  handle->GiveBack(kCpu, 3);
  waiter.join();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(InUse(0), 8u);
}

// Every unit of a kind, over two records, given back at once: the kind's
// records hold none, a waiter for all of them is served, the others stay,
// and the release gives back only what is left.
TEST_P(GiveBackTest, EveryUnitOfAKindMayBeGivenBack) {
  Handle handle = m_broker->Take({Request{kCpu, 3}, Request{kIm, 1}, Request{kCpu, 5}});
  Handle waited;
  std::thread waiter([&] { waited = m_broker->TakeFor(Request{kCpu, 8}, kWait); });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (m_broker->GetUsage()[0].waiting == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  handle->GiveBack(kCpu, 8);
  waiter.join();
  ASSERT_NE(waited, nullptr);
  EXPECT_THAT(handle->GetRecords(),
              ElementsAre(Request{kCpu, 0, false, 0}, Request{kIm, 1, false, 2}, Request{kCpu, 0, false, 0}));
  EXPECT_THROW(handle->GiveBack(kCpu, 1), ComputingResourceException);
  waited.reset();
  handle.reset();
  EXPECT_EQ(InUse(0), 0u);
  EXPECT_EQ(InUse(2), 0u);
  const std::vector<Records> freed = m_freed.WaitFor(3);
  ASSERT_EQ(freed.size(), 3u);
  EXPECT_EQ(freed[0], (Records{{kCpu, 3, false, 0}, {kCpu, 5, false, 0}}));
  EXPECT_EQ(freed[2], (Records{{kCpu, 0, false, 0}, {kIm, 1, false, 2}, {kCpu, 0, false, 0}}));
}

TEST(GiveBackGodModeTest, AGodModeHandleOnlyLowersItsRecords) {
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker({{kCpu, 1}}));
  broker->SetGodMode();
  const Handle handle = broker->Take(Request{kCpu, 5});
  handle->GiveBack(kCpu, 2);
  EXPECT_THAT(handle->GetRecords(), ElementsAre(Request{kCpu, 3, false, 0}));
  EXPECT_EQ(broker->GetUsage()[0].inUse, 0u);
}

// Owners on several threads give back and release one handle at once:
// every unit comes back exactly once.
TEST_P(GiveBackTest, ConcurrentGiveBacksAndReleasesReturnEveryUnitOnce) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    Handle handle = m_broker->Take(Request{kCpu, 8});
    std::vector<std::thread> owners;
    for (int i = 0; i < 4; ++i) {
      owners.emplace_back([own = handle] {
        own->GiveBack(kCpu, 1);
        own->GiveBack(kCpu, 1);
      });
    }
    handle.reset();
    for (std::thread& owner : owners) {
      owner.join();
    }
    ASSERT_EQ(InUse(0), 0u) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, GiveBackTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);

}  // namespace
}  // namespace Core
}  // namespace Quendix
