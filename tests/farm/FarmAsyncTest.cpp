// Asynchronous farm waits against a real etcd: farm-only lists on
// FarmBudget and lists across tiers on FarmBroker, each told once, with
// nothing held in either tier after a refusal, driven by no thread of their
// own; and an asynchronous waiter of another process keeping its turn.
#include <chrono>
#include <dirent.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Completions.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Farm/FarmBroker.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/NotEnoughResource.h"
#include "FarmFixture.h"
#include "HelperProcess.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::FarmBroker;
using Quendix::Core::FarmBudget;
using Quendix::Core::FarmCancellation;
using Quendix::Core::FarmGrant;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::TakeCancelled;
using Quendix::Core::TieredGrant;
using test_support::Completions;

constexpr std::chrono::seconds kLong{10};

std::size_t Threads() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (tasks != nullptr && readdir(tasks) != nullptr) {
    ++count;
  }
  if (tasks != nullptr) {
    closedir(tasks);
  }
  return count;
}

class FarmAsyncTest : public test_support::FarmFixture {
 protected:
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

// Farm-only waits: served by a give-back, refused at the deadline, cancelled,
// alternatives, and ended by the budget's destruction; each told once, none
// leaving a key in the queue, twenty of them on no thread of their own.
TEST_F(FarmAsyncTest, FarmWaitsAreToldOnceHoweverTheyEnd) {
  FarmBudget holder(Options());
  holder.SetCapacity("SEAT", 1);
  holder.SetCapacity("SAN", 1);
  auto seat = holder.Take({{"SEAT", 1}});
  Completions<FarmGrant> told;
  {
    FarmBudget farm(Options());
    // Started once, the watch's thread is all that the waits use.
    farm.TakeAsync({{"SEAT", 1}}, kLong, told.For("served"));
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
    const std::size_t threads = Threads();
    FarmCancellation cancel;
    farm.TakeAsync({{"SEAT", 1}}, std::chrono::milliseconds(300), told.For("deadline"));
    farm.TakeAsync({{"SEAT", 1}}, kLong, told.For("cancelled"), &cancel);
    for (int i = 0; i < 20; ++i) {
      farm.TakeAsync({{"SEAT", 1}}, kLong, told.For("destroyed" + std::to_string(i)));
    }
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 23; }));
    EXPECT_EQ(Threads(), threads);
    EXPECT_EQ(told.Count(), 0u);

    ASSERT_TRUE(told.WaitFor(1));
    EXPECT_TRUE(told.RefusedWith<NotEnoughResource>("deadline"));
    cancel.Cancel();
    ASSERT_TRUE(told.WaitFor(2));
    EXPECT_TRUE(told.RefusedWith<TakeCancelled>("cancelled"));
    seat->GiveBack();
    ASSERT_TRUE(told.WaitFor(3));
    ASSERT_TRUE(told.At("served").grant);
    EXPECT_EQ(told.At("served").grant->Records()[0].amount, 1u);

    // Both lists held: whichever comes back first serves it; SAN does.
    auto san = holder.Take({{"SAN", 1}});
    Completions<FarmGrant> first;
    farm.TakeFirstAsync({{{"SEAT", 1}}, {{"SAN", 1}}}, kLong, first.For("either"));
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 21; }));
    san->GiveBack();
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(first.At("either").grant);
    EXPECT_EQ(first.At("either").alternative, 1u);
    // A list that can never be met, among alternatives, is passed over.
    farm.TakeFirstAsync({{{"SEAT", 5}}, {{"NONE_SET", 1}}}, kLong, first.For("never"));
    ASSERT_TRUE(first.WaitFor(2));
    EXPECT_TRUE(first.RefusedWith<NotEnoughResource>("never"));
    first.At("either").grant.reset();
    EXPECT_THROW(farm.TakeAsync({{"bad kind", 1}}, kLong, told.For("bad")), std::invalid_argument);
    EXPECT_THROW(farm.TakeFirstAsync({}, kLong, told.For("bad")), std::invalid_argument);
  }
  // The budget's destructor told the rest before it returned.
  EXPECT_EQ(told.Count(), 23u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(told.RefusedWith<TakeCancelled>("destroyed" + std::to_string(i))) << i;
    EXPECT_EQ(told.At("destroyed" + std::to_string(i)).times, 1);
  }
  EXPECT_EQ(Count("wait/"), 0);
  told.At("served").grant.reset();
  EXPECT_EQ(Count("hold/"), 0);
}

// Across tiers: the machine part waits in the broker's queue, then the farm
// part in the farm's, holding the machine part; a refusal in either tier, a
// cancellation in either and the FarmBroker's destruction leave nothing held.
TEST_F(FarmAsyncTest, TieredWaitsHoldNothingAfterAnyRefusal) {
  FarmBudget holder(Options());
  holder.SetCapacity("SEAT", 1);
  auto seat = holder.Take({{"SEAT", 1}});
  auto cpus = m_broker.Take({{IComputingResource::CPU, 4}});
  Completions<TieredGrant> told;
  {
    FarmBroker tiers(m_broker, Options());
    const std::vector<Request> mixed = {{"SEAT", 1}, {IComputingResource::CPU, 2}};
    tiers.TakeAsync(mixed, kLong, told.For("served"));
    tiers.TakeAsync(mixed, std::chrono::milliseconds(300), told.For("machine deadline"));
    ASSERT_TRUE(told.WaitFor(1));
    EXPECT_TRUE(told.RefusedWith<NotEnoughResource>("machine deadline"));
    EXPECT_EQ(Count("wait/"), 0) << "a machine refusal costs the farm nothing";

    // CPU back: the first wait now holds 2 CPU while it waits for the seat.
    cpus.reset();
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
    EXPECT_EQ(MachineInUse(), 2u);
    tiers.TakeAsync(mixed, std::chrono::milliseconds(300), told.For("farm deadline"));
    ASSERT_TRUE(told.WaitFor(2));
    EXPECT_TRUE(told.RefusedWith<NotEnoughResource>("farm deadline"));
    EXPECT_EQ(MachineInUse(), 2u) << "the refused wait gave its machine part back";

    FarmCancellation inMachine;
    FarmCancellation inFarm;
    auto nvenc = m_broker.Take({{IComputingResource::NVENC, 1}});
    tiers.TakeAsync({{"SEAT", 1}, {IComputingResource::NVENC, 1}}, kLong, told.For("cancelled in machine"), &inMachine);
    tiers.TakeAsync(mixed, kLong, told.For("cancelled in farm"), &inFarm);
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2 && MachineInUse() == 5; }));
    inMachine.Cancel();
    inFarm.Cancel();
    ASSERT_TRUE(told.WaitFor(4));
    EXPECT_TRUE(told.RefusedWith<TakeCancelled>("cancelled in machine"));
    EXPECT_TRUE(told.RefusedWith<TakeCancelled>("cancelled in farm"));
    EXPECT_TRUE(Eventually([&] { return Count("wait/") == 1 && MachineInUse() == 3; }));

    seat->GiveBack();
    ASSERT_TRUE(told.WaitFor(5));
    ASSERT_TRUE(told.At("served").grant);
    std::vector<unsigned int> amounts;
    for (const Request& record : told.At("served").grant->Records()) {
      amounts.push_back(record.amount);
    }
    EXPECT_EQ(amounts, std::vector<unsigned int>({1, 2}));
    EXPECT_GT(told.At("served").grant->Revision(), 0);

    // Alternatives: the broker takes the machine part it can meet at once
    // (the second list's, the first's NVENC being held), then its farm part.
    std::vector<std::vector<Request>> alternatives = {{{IComputingResource::NVENC, 1}, {"SEAT", 1}},
                                                      {{IComputingResource::CPU, 1}, {"SPARE", 1}}};
    holder.SetCapacity("SPARE", 1);
    tiers.TakeFirstAsync(alternatives, kLong, told.For("first"));
    ASSERT_TRUE(told.WaitFor(6));
    ASSERT_TRUE(told.At("first").grant) << "refused";
    EXPECT_EQ(told.At("first").alternative, 1u);
    told.At("first").grant.reset();

    // Pending at the destruction: one in each tier.
    tiers.TakeAsync({{"SEAT", 1}, {IComputingResource::NVENC, 1}}, kLong, told.For("destroyed in machine"));
    tiers.TakeAsync(mixed, kLong, told.For("destroyed in farm"));
    ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1 && MachineInUse() == 5; }));
  }
  EXPECT_EQ(told.Count(), 8u);
  EXPECT_TRUE(told.RefusedWith<TakeCancelled>("destroyed in machine"));
  EXPECT_TRUE(told.RefusedWith<TakeCancelled>("destroyed in farm"));
  told.At("served").grant.reset();
  EXPECT_TRUE(Eventually([&] { return MachineInUse() == 0; }));
  EXPECT_EQ(Count("wait/"), 0);
  EXPECT_EQ(Count("hold/"), 0);
}

// An asynchronous waiter in another process keeps its turn among the
// synchronous ones, and is served by this process's give-back.
TEST_F(FarmAsyncTest, AsyncWaiterOfAnotherProcessKeepsItsTurn) {
  FarmBudget farm(Options());
  farm.SetCapacity("A", 1);
  auto a = farm.Take({{"A", 1}});
  test_support::HelperProcess first(FARM_HELPER_PATH, {m_etcd.Endpoint(), m_namespace});
  test_support::HelperProcess second(FARM_HELPER_PATH, {m_etcd.Endpoint(), m_namespace});
  ASSERT_EQ(first.ReadLine(), "ready");
  ASSERT_EQ(second.ReadLine(), "ready");
  first.Send("async w1 10000 A=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  second.Send("wait w2 10000 A=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2; }));
  a->GiveBack();
  EXPECT_EQ(first.ReadLine().rfind("w1 granted", 0), 0u);
  std::string line;
  EXPECT_FALSE(second.TryReadLine(line, std::chrono::milliseconds(200))) << line;
  EXPECT_EQ(first.Ask("give"), "given");
  EXPECT_EQ(second.ReadLine().rfind("w2 granted", 0), 0u);
  EXPECT_EQ(second.Ask("give"), "given");
}

}  // namespace
