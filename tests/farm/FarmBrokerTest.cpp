// One call across tiers against a real etcd: a list mixing farm kinds with
// the machine's granted all or nothing, nothing held in either tier after a
// refusal, and a wait served by another process's give-back.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/Farm/FarmBroker.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/NotEnoughResource.h"
#include "FarmFixture.h"
#include "HelperProcess.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ComputingResourceException;
using Quendix::Core::FarmBroker;
using Quendix::Core::FarmBudget;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::TieredGrant;

class FarmBrokerTest : public test_support::FarmFixture {
 protected:
  // Units the machine's table holds now, over every kind.
  unsigned int MachineInUse() const {
    unsigned int inUse = 0;
    for (const auto& usage : m_broker.GetUsage()) {
      inUse += usage.inUse;
    }
    return inUse;
  }

  CapacityBroker m_broker{
      std::map<std::string, unsigned int>{{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 1}}};
};

std::vector<unsigned int> Amounts(const TieredGrant& grant) {
  std::vector<unsigned int> amounts;
  for (const Request& record : grant.Records()) {
    amounts.push_back(record.amount);
  }
  return amounts;
}

TEST_F(FarmBrokerTest, MixedListsAreGrantedAllOrNothingAcrossTiers) {
  FarmBroker tiers(m_broker, Options());
  tiers.Farm().SetCapacity("SEAT", 2);
  // Records in the requests' order, partial grants and floors in each tier.
  auto grant =
      tiers.Take({{"SEAT", 3, true, 0, 2}, {IComputingResource::NVENC, 1}, {IComputingResource::CPU, 8, true, 0, 2}});
  EXPECT_EQ(Amounts(*grant), std::vector<unsigned int>({2, 1, 4}));
  EXPECT_EQ(grant->Records()[0].type, "SEAT");
  EXPECT_GT(grant->Revision(), 0);
  EXPECT_EQ(Count("hold/"), 1);
  EXPECT_EQ(MachineInUse(), 5u);
  grant->GiveBack();
  EXPECT_EQ(Count("hold/"), 0);
  EXPECT_EQ(MachineInUse(), 0u);

  // Refused by either tier, or by a farm kind without a capacity: the kind
  // named is the refused one, and neither tier keeps anything.
  FarmBudget other(Options());
  auto seats = other.Take({{"SEAT", 2}});
  auto nvenc = m_broker.Take({{IComputingResource::NVENC, 1}});
  const struct {
    std::vector<Request> requests;
    const char* refused;
  } refusals[] = {
      {{{IComputingResource::CPU, 2}, {"SEAT", 1}}, "SEAT"},
      {{{"SEAT", 1}, {IComputingResource::CPU, 2}, {IComputingResource::NVENC, 1}}, "NVENC"},
      {{{IComputingResource::CPU, 1}, {"LICENCE", 1}}, "LICENCE"},
  };
  for (const auto& refusal : refusals) {
    try {
      tiers.Take(refusal.requests);
      ADD_FAILURE() << "granted with " << refusal.refused << " short";
    } catch (const NotEnoughResource& error) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(error), refusal.refused);
    }
    EXPECT_EQ(Count("hold/"), 1) << refusal.refused;
    EXPECT_EQ(MachineInUse(), 1u) << refusal.refused;
  }
  std::size_t chosen = 9;
  auto second = tiers.TakeFirst({{{"SEAT", 1}, {IComputingResource::CPU, 1}}, {{IComputingResource::CPU, 3}}}, chosen);
  EXPECT_EQ(chosen, 1u);
  EXPECT_EQ(Amounts(*second), std::vector<unsigned int>({3}));
  EXPECT_EQ(Count("hold/"), 1);
}

// A TakeFor holds the machine part while it waits in the farm's queue, gets
// the seat that another process gives back, and at its deadline gives the
// machine part back.
TEST_F(FarmBrokerTest, TakeForWaitsForTheFarmPartAndGivesAllBackAtItsDeadline) {
  FarmBroker tiers(m_broker, Options());
  tiers.Farm().SetCapacity("SEAT", 1);
  test_support::HelperProcess holder(FARM_HELPER_PATH, {m_etcd.Endpoint(), m_namespace});
  ASSERT_EQ(holder.ReadLine(), "ready");
  ASSERT_EQ(holder.Ask("take SEAT=1").rfind("granted", 0), 0u);
  EXPECT_THROW(tiers.TakeFor({{IComputingResource::CPU, 2}, {"SEAT", 1}}, std::chrono::milliseconds(200)),
               NotEnoughResource);
  EXPECT_EQ(MachineInUse(), 0u);
  EXPECT_EQ(Count("wait/"), 0);

  std::unique_ptr<TieredGrant> got;
  std::thread wait([&] { got = tiers.TakeFor({{IComputingResource::CPU, 2}, {"SEAT", 1}}, std::chrono::seconds(10)); });
  EXPECT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  EXPECT_EQ(MachineInUse(), 2u);
  EXPECT_EQ(holder.Ask("give"), "given");
  wait.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Amounts(*got), std::vector<unsigned int>({2, 1}));
  got.reset();
  EXPECT_EQ(MachineInUse(), 0u);
  EXPECT_EQ(Count("hold/"), 0);
}

}  // namespace
