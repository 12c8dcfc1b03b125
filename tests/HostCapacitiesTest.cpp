// What a host sets beyond the default table: capacities of its own per kind,
// 0 included, and partial requests with a floor (`atLeast`).
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BackgroundTake.h"
#include "Budgets.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "RequestPrinter.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using ::testing::HasSubstr;

constexpr auto kWait = std::chrono::seconds(10);

std::map<std::string, unsigned int> Capacities(const std::vector<ResourceUsage>& usage) {
  std::map<std::string, unsigned int> capacities;
  for (const ResourceUsage& line : usage) {
    capacities[line.type] = line.capacity;
  }
  return capacities;
}

TEST(HostCapacitiesTest, TheHostsCapacitiesHoldWhereGivenAndTheDefaultsElsewhere) {
  std::map<std::string, unsigned int> defaults;
  {
    const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    defaults = Capacities(broker->GetUsage());
  }
  const boost::intrusive_ptr<CapacityBroker> broker(
      new CapacityBroker({{IComputingResource::CPU, 3}, {IComputingResource::NVENC, 0}, {IComputingResource::IM, 7}}));
  std::map<std::string, unsigned int> expected = defaults;
  expected[IComputingResource::CPU] = 3;
  expected[IComputingResource::NVENC] = 0;
  expected[IComputingResource::IM] = 7;
  EXPECT_EQ(Capacities(broker->GetUsage()), expected);
  for (const auto& kind : expected) {
    EXPECT_EQ(broker->GetMaxResource(kind.first), kind.second) << kind.first;
  }
  // All of a kind, not one unit more.
  const Handle all = broker->Take(Request{IComputingResource::IM, 7});
  EXPECT_THROW(broker->Take(Request{IComputingResource::IM, 1}), NotEnoughResource);
}

// A kind with no units is there, and refused at once, by Take and by a
// TakeFor that would otherwise wait; asking for none of it still succeeds.
TEST(HostCapacitiesTest, AKindWithNoUnitsIsRefusedAtOnce) {
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker({{IComputingResource::NVENC, 0}}));
  const Request one{IComputingResource::NVENC, 1, true};
  for (const auto& take : {+[](CapacityBroker&b, const Request&r) { b.Take(r); },
                           +[](CapacityBroker&b, const Request&r) { b.TakeFor(r, std::chrono::hours(1)); }}) {
    try {
      take(*broker, one);
      ADD_FAILURE() << "granted";
    } catch (const NotEnoughResource& refusal) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(refusal), 0u);
      EXPECT_EQ(boost::get_error_info<TagDescription>(refusal), nullptr);
    }
  }
  EXPECT_NE(broker->Take(Request{IComputingResource::NVENC, 0}), nullptr);
}

TEST(HostCapacitiesTest, ANameThatIsNoKindIsRejectedAndLeavesNoBroker) {
  EXPECT_THROW(CapacityBroker({{"NVENCC", 1}}), std::invalid_argument);
  // No broker was left behind to refuse the next one.
  EXPECT_NO_THROW(CapacityBroker({{IComputingResource::CPU, 1}}));
}

TEST(HostCapacitiesTest, ARefusalOfAKindTheTableLacksSaysSo) {
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  try {
    broker->Take(Request{"NVENCC", 1});
    ADD_FAILURE() << "granted";
  } catch (const NotEnoughResource& refusal) {
    EXPECT_THAT(refusal.what(), HasSubstr("no resource kind of this name"));
  }
}

// A floor holds on the process's own table and on a machine-wide ledger.
class AtLeastTest : public ::testing::TestWithParam<test_support::Budget> {
 protected:
  boost::intrusive_ptr<CapacityBroker> MakeBroker(const std::map<std::string, unsigned int>& capacities = {}) {
    return m_brokers.Make(capacities);
  }

 private:
  test_support::BrokerOn m_brokers{GetParam()};
};

// Partial requests with a floor, on a kind of 4 units of which `inUse` are
// taken first.
TEST_P(AtLeastTest, APartialRequestIsGrantedOnlyWithAtLeastItsFloor) {
  struct Case {
    int line;
    unsigned int inUse;
    Request request;
    bool granted;
    unsigned int units;  // granted, or free in the refusal
  };
  const std::string kKind = IComputingResource::IM;
  const Case kCases[] = {
      {__LINE__, 0, {kKind, 4, true, 0, 2}, true, 4},
      {__LINE__, 1, {kKind, 4, true, 0, 2}, true, 3},
      {__LINE__, 2, {kKind, 4, true, 0, 2}, true, 2},
      {__LINE__, 3, {kKind, 4, true, 0, 2}, false, 1},
      {__LINE__, 3, {kKind, 4, true, 0, 1}, true, 1},
      {__LINE__, 3, {kKind, 4, true, 0, 0}, true, 1},
      {__LINE__, 4, {kKind, 4, true, 0, 0}, false, 0},
      {__LINE__, 0, {kKind, 2, true, 0, 3}, false, 4},   // a floor above the amount is never met
      {__LINE__, 2, {kKind, 3, false, 0, 1}, false, 2},  // without allowPartial the floor is ignored
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
    const boost::intrusive_ptr<CapacityBroker> broker = MakeBroker({{kKind, 4}});
    const Handle held = broker->Take(Request{kKind, c.inUse});
    try {
      const Handle handle = broker->Take(c.request);
      ASSERT_TRUE(c.granted);
      Request expected = c.request;
      expected.amount = c.units;
      expected.resourceIndex = 2;
      EXPECT_THAT(handle->GetRecords(), ::testing::ElementsAre(expected));
    } catch (const NotEnoughResource& refusal) {
      ASSERT_FALSE(c.granted);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal), c.units);
    }
    EXPECT_EQ(broker->GetUsage()[2].inUse, c.inUse);
  }
}

// A wait with a floor lasts until the floor can be granted: one unit back
// is not enough for a floor of two, the second is.
TEST_P(AtLeastTest, AWaitLastsUntilItsFloorCanBeGranted) {
  const boost::intrusive_ptr<CapacityBroker> broker = MakeBroker({{IComputingResource::CPU, 3}});
  Handle first = broker->Take(Request{IComputingResource::CPU, 1});
  Handle second = broker->Take(Request{IComputingResource::CPU, 2});
  test_support::Signal granted;
  Handle waited;
  std::thread waiter([&] {
    waited = broker->TakeFor(Request{IComputingResource::CPU, 3, true, 0, 2}, kWait);
    granted.Set();
  });
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (broker->GetUsage()[0].waiting == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  first.reset();
  // One unit free: the waiter, woken, must go on waiting.
  EXPECT_FALSE(granted.WaitFor(std::chrono::milliseconds(100)));
  EXPECT_EQ(broker->GetUsage()[0].waiting, 1u);
  second.reset();
  EXPECT_TRUE(granted.WaitFor(kWait));
  waiter.join();
  ASSERT_NE(waited, nullptr);
  EXPECT_EQ(waited->GetRecords()[0].amount, 3u);
}

// Each kind has its own capacity, told apart from every other's: what the
// broker reports, what a grant may take, what a refusal names, and what a
// wait deems possible, all on the process's table and on a ledger.
using KindCapacityTest = AtLeastTest;

TEST_P(KindCapacityTest, EachKindHasItsOwnCapacity) {
  const std::map<std::string, unsigned int> capacities = {{IComputingResource::CPU, 2},
                                                          {IComputingResource::NVENC, 3},
                                                          {IComputingResource::IM, 4},
                                                          {IComputingResource::VT_HW, 5},
                                                          {IComputingResource::AMFENC, 6}};
  const boost::intrusive_ptr<CapacityBroker> broker = MakeBroker(capacities);
  EXPECT_EQ(Capacities(broker->GetUsage()), capacities);
  EXPECT_EQ(Capacities(broker->GetMachineUsage().kinds), capacities);
  for (const auto& kind : capacities) {
    SCOPED_TRACE(kind.first);
    EXPECT_EQ(broker->GetMaxResource(kind.first), kind.second);
    {
      // More than the kind has can never be met: refused at once.
      test_support::BackgroundTake tooMany(*broker, {{kind.first, kind.second + 1}}, std::chrono::seconds(60));
      EXPECT_THROW(tooMany.Get(std::chrono::seconds(3)), NotEnoughResource);
    }
    const Handle all = broker->TakeFor(Request{kind.first, kind.second}, std::chrono::seconds(60));
    try {
      broker->Take(Request{kind.first, 1});
      ADD_FAILURE() << "one unit more was granted";
    } catch (const NotEnoughResource& refusal) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal), 0u);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(refusal), kind.second);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, KindCapacityTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);
INSTANTIATE_TEST_SUITE_P(Budgets, AtLeastTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);

}  // namespace
}  // namespace Core
}  // namespace Quendix
