// The table on platforms that this machine is not: no known hardware thread
// count, and Windows 8 or later. The answers come from FakePlatformQueries.cpp,
// whose definitions take the place of the host library's.
#include <limits>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace FakePlatform {

extern unsigned int hardwareThreads;
extern bool windows8OrGreater;
extern int hardwareThreadCountCalls;
extern int windows8OrGreaterCalls;

}  // namespace FakePlatform

namespace Quendix {
namespace Core {
namespace {

using Broker = boost::intrusive_ptr<CapacityBroker>;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

constexpr unsigned int kMax = std::numeric_limits<unsigned int>::max();

class PlatformSeamTest : public testing::Test {
 protected:
  // A broker built on the given platform. The call counters start from 0, and
  // must have risen, or the host library's own queries were asked instead.
  Broker Build(unsigned int hardwareThreads, bool windows8OrGreater) {
    m_broker.reset();
    FakePlatform::hardwareThreads = hardwareThreads;
    FakePlatform::windows8OrGreater = windows8OrGreater;
    FakePlatform::hardwareThreadCountCalls = 0;
    FakePlatform::windows8OrGreaterCalls = 0;
    m_broker.reset(new CapacityBroker);
    EXPECT_GE(FakePlatform::hardwareThreadCountCalls, 1);
    EXPECT_EQ(FakePlatform::windows8OrGreaterCalls, 1);
    return m_broker;
  }

  Broker m_broker;
};

TEST_F(PlatformSeamTest, CpuUnitsAreTheReportedCountUnchanged) {
  const struct {
    int line;
    unsigned int reported;
  } cases[] = {
      {__LINE__, 0},
      {__LINE__, 1},
      {__LINE__, 7},
      {__LINE__, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(Build(c.reported, false)->GetMaxResource(IComputingResource::CPU), c.reported);
  }
}

TEST_F(PlatformSeamTest, NoCpuUnitWhenTheCountIsUnknown) {
  const Broker broker = Build(0, false);
  Handle none;
  ASSERT_NO_THROW(none = broker->Take(Request{IComputingResource::CPU, 0}));
  ASSERT_EQ(none->GetRecords().size(), 1u);
  EXPECT_EQ(none->GetRecords()[0].amount, 0u);
  EXPECT_EQ(none->GetRecords()[0].resourceIndex, 0u);

  const struct {
    int line;
    unsigned int amount;
    bool allowPartial;
  } refusals[] = {
      {__LINE__, 1, false},
      {__LINE__, 1, true},
      {__LINE__, kMax, true},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(testing::Message() << "case at line " << r.line);
    try {
      broker->Take(Request{IComputingResource::CPU, r.amount, r.allowPartial});
      ADD_FAILURE() << "granted";
    } catch (const NotEnoughResource& e) {
      const unsigned int* amount = boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e);
      ASSERT_NE(amount, nullptr);
      EXPECT_EQ(*amount, r.amount);
    }
  }
}

TEST_F(PlatformSeamTest, AmfencUnitsFollowTheWindowsVersion) {
  const struct {
    int line;
    bool windows8OrGreater;
    unsigned int units;
  } cases[] = {
      {__LINE__, true, 16},
      {__LINE__, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    const Broker broker = Build(4, c.windows8OrGreater);
    EXPECT_EQ(broker->GetMaxResource(IComputingResource::AMFENC), c.units);
    Handle all;
    ASSERT_NO_THROW(all = broker->Take(Request{IComputingResource::AMFENC, c.units}));
    EXPECT_THROW(broker->Take(Request{IComputingResource::AMFENC, 1}), NotEnoughResource);
  }
}

// The snapshot counts units in use exactly, at every count, for capacities
// whose share of units in use (count / capacity) is not exact in binary: 49
// and 47 units, where a count worked back from that share falls just short
// of a whole number for several counts, and the largest capacity.
TEST_F(PlatformSeamTest, TheSnapshotCountsEveryUnitInUseExactly) {
  const auto every = [](unsigned int capacity) {
    std::vector<unsigned int> counts;
    for (unsigned int count = 0; count <= capacity; ++count) {
      counts.push_back(count);
    }
    return counts;
  };
  const struct {
    int line;
    unsigned int capacity;
    std::vector<unsigned int> counts;
  } cases[] = {
      {__LINE__, 49, every(49)},
      {__LINE__, 47, every(47)},
      {__LINE__, kMax, {0, 1, 2, kMax / 2, kMax - 2, kMax - 1, kMax}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    const Broker broker = Build(c.capacity, false);
    for (const unsigned int count : c.counts) {
      SCOPED_TRACE(testing::Message() << count << " in use");
      const Handle units = broker->Take(Request{IComputingResource::CPU, count});
      const ResourceUsage usage = broker->GetUsage().at(0);
      EXPECT_EQ(usage.capacity, c.capacity);
      EXPECT_EQ(usage.inUse, count);
    }
    EXPECT_EQ(broker->GetUsage().at(0).inUse, 0u);
  }
}

TEST_F(PlatformSeamTest, RefusedConstructionAsksNothing) {
  Build(4, true);
  FakePlatform::hardwareThreadCountCalls = 0;
  FakePlatform::windows8OrGreaterCalls = 0;
  EXPECT_THROW(CapacityBroker second, Exception);
  EXPECT_EQ(FakePlatform::hardwareThreadCountCalls, 0);
  EXPECT_EQ(FakePlatform::windows8OrGreaterCalls, 0);
  EXPECT_EQ(m_broker->GetMaxResource(IComputingResource::AMFENC), 16u);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
