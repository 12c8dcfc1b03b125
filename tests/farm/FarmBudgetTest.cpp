// The farm budget against a real etcd, within one test process: several
// budgets there hold leases of their own, as processes do.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/TakeCancelled.h"
#include "Core/Farm/FarmBudget.h"
#include "Core/Host/NotEnoughResource.h"
#include "EtcdServer.h"
#include "FarmFixture.h"
#include "FarmHistory.h"
#include "StallingProxy.h"

namespace {

using Quendix::Core::ComputingResourceException;
using Quendix::Core::FarmBudget;
using Quendix::Core::FarmCancellation;
using Quendix::Core::FarmGrant;
using Quendix::Core::FarmUnavailable;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::TakeCancelled;

using FarmBudgetTest = test_support::FarmFixture;

constexpr std::chrono::seconds kLong{10};

std::vector<unsigned int> Amounts(const FarmGrant& grant) {
  std::vector<unsigned int> amounts;
  for (const Request& record : grant.Records()) {
    amounts.push_back(record.amount);
  }
  return amounts;
}

TEST_F(FarmBudgetTest, GrantsSeveralKindsAllOrNothing) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 2);
  farm.SetCapacity("SAN", 1);
  FarmBudget other(Options());
  auto san = other.Take({{"SAN", 1}});
  // SAN is short, so SEAT is not taken either: all of it stays free.
  try {
    farm.Take({{"SEAT", 2}, {"SAN", 1}});
    ADD_FAILURE() << "granted beyond SAN's capacity";
  } catch (const NotEnoughResource& refusal) {
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(refusal), "SAN");
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal), 0u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(refusal), 1u);
  }
  auto seats = other.Take({{"SEAT", 2}});
  EXPECT_EQ(Amounts(*seats), std::vector<unsigned int>({2}));
  seats->GiveBack();
  san->GiveBack();
  auto both = farm.Take({{"SEAT", 2}, {"SAN", 1}});
  EXPECT_EQ(Amounts(*both), std::vector<unsigned int>({2, 1}));
  EXPECT_GT(both->Revision(), seats->Revision());
  EXPECT_TRUE(both->StillHeld());
  EXPECT_FALSE(seats->StillHeld());
  EXPECT_EQ(Count("hold/SEAT/"), 1);
  both.reset();
  EXPECT_EQ(Count("hold/"), 0);
}

TEST_F(FarmBudgetTest, FloorsAndRefusals) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 5);
  FarmBudget other(Options());
  auto held = other.Take({{"SEAT", 3}});
  // amount, partial, floor -> units given, or -1 for a refusal
  struct Case {
    Request request;
    int given;
  };
  const Case cases[] = {
      {{"SEAT", 4, true, 0, 2}, 2},   // as many as are free, above the floor
      {{"SEAT", 4, true, 0, 0}, 2},   // floor 0 means 1
      {{"SEAT", 4, true, 0, 3}, -1},  // the floor is above what is free
      {{"SEAT", 2, false}, 2},       {{"SEAT", 3, false}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.request.amount) + " floor " + std::to_string(c.request.atLeast));
    if (c.given < 0) {
      EXPECT_THROW(farm.Take({c.request}), NotEnoughResource);
    } else {
      EXPECT_EQ(Amounts(*farm.Take({c.request})), std::vector<unsigned int>({static_cast<unsigned int>(c.given)}));
    }
  }
  // Two requests of one kind share its free units.
  EXPECT_EQ(Amounts(*farm.Take({{"SEAT", 1}, {"SEAT", 3, true, 0, 1}})), std::vector<unsigned int>({1, 1}));
}

TEST_F(FarmBudgetTest, WhatCanNeverBeMetIsRefusedAtOnce) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 2);
  // With the seats held and a waiter queued for them: a waiter ahead does
  // not make a list that no free unit could meet wait.
  FarmBudget other(Options());
  auto held = other.Take({{"SEAT", 2}});
  std::thread queued([&] { EXPECT_THROW(other.TakeFor({{"SEAT", 1}}, std::chrono::seconds(3)), NotEnoughResource); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  FarmCancellation watchdog;
  std::thread dog([&] {
    test_support::FarmFixture::Eventually([&] { return watchdog.IsCancelled(); }, std::chrono::seconds(5));
    watchdog.Cancel();
  });
  const std::vector<Request> never[] = {
      {{"SEAT", 3}},              // above the capacity
      {{"SEAT", 2, true, 0, 3}},  // a floor above the capacity
      {{"SEAT", 1, true, 0, 2}},  // a floor above the amount
      {{"NO_CAPACITY_SET", 1}},   // no capacity in etcd: 0
  };
  for (const std::vector<Request>& list : never) {
    EXPECT_THROW(farm.TakeFor(list, std::chrono::hours(1), &watchdog), NotEnoughResource) << list.front().type;
  }
  watchdog.Cancel();
  dog.join();
  queued.join();
  EXPECT_EQ(Count("wait/"), 0);
  EXPECT_THROW(farm.Take({{"bad kind", 1}}), std::invalid_argument);
  auto options = Options();
  options.farmNamespace = "a/b";
  EXPECT_THROW(FarmBudget{options}, std::invalid_argument);
  options = Options();
  options.endpoints.clear();
  EXPECT_THROW(FarmBudget{options}, std::invalid_argument);
}

// A waiter is woken by a give-back, a capacity raised, and lets go at its
// deadline or when cancelled, leaving no key in the queue.
TEST_F(FarmBudgetTest, WaitsEndByGiveBackCapacityDeadlineOrCancel) {
  FarmBudget holder(Options());
  holder.SetCapacity("SEAT", 1);
  FarmBudget waiter(Options());
  auto seat = holder.Take({{"SEAT", 1}});

  std::unique_ptr<FarmGrant> got;
  std::thread wait([&] { got = waiter.TakeFor({{"SEAT", 1}}, kLong); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  seat->GiveBack();
  wait.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(Count("wait/"), 0);

  std::unique_ptr<FarmGrant> second;
  std::thread raised([&] { second = waiter.TakeFor({{"SEAT", 1}}, kLong); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  holder.SetCapacity("SEAT", 2);
  raised.join();
  ASSERT_TRUE(second);

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_THROW(waiter.TakeFor({{"SEAT", 1}}, std::chrono::milliseconds(300)), NotEnoughResource);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(300));

  FarmCancellation cancel;
  std::thread cancelled([&] { EXPECT_THROW(waiter.TakeFor({{"SEAT", 1}}, kLong, &cancel), TakeCancelled); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  cancel.Cancel();
  cancelled.join();
  EXPECT_EQ(Count("wait/"), 0);
  EXPECT_THROW(waiter.TakeFor({{"SEAT", 1}}, kLong, &cancel), TakeCancelled);
}

// etcd gone: refused at once, a wait under way ends; back: grants go on.
TEST_F(FarmBudgetTest, EtcdStoppedAndRestarted) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 2);
  auto one = farm.Take({{"SEAT", 1}});
  std::thread wait([&] { EXPECT_THROW(farm.TakeFor({{"SEAT", 2}}, kLong), FarmUnavailable); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  m_etcd.Stop();
  wait.join();
  EXPECT_THROW(farm.Take({{"SEAT", 1}}), FarmUnavailable);
  EXPECT_THROW(farm.TakeFor({{"SEAT", 1}}, kLong), FarmUnavailable);
  ASSERT_TRUE(m_etcd.Start());
  auto two = farm.Take({{"SEAT", 1}});
  EXPECT_EQ(Amounts(*two), std::vector<unsigned int>({1}));
  // The wait that etcd's stop ended leaves no key behind once etcd is back.
  EXPECT_TRUE(Eventually([&] { return Count("wait/") == 0; }));
}

// A member that commits a grant's transaction and then times out: the
// client sends it again to the next member, whose compare fails on the
// grant's own holds. The grant is the caller's; and when no member answers,
// its holds are deleted once etcd is reached, not kept under a lease that
// lives on.
TEST_F(FarmBudgetTest, AGrantCommittedByAMemberThatTimedOut) {
  const char* kGrant = "\"compare\":[{";
  test_support::StallingProxy proxy(m_etcd.Endpoint());
  Quendix::Core::FarmOptions options = Options();
  options.endpoints = {proxy.Endpoint(), m_etcd.Endpoint()};
  FarmBudget farm(options);
  farm.SetCapacity("SEAT", 1);
  proxy.StallNext(kGrant);
  auto seat = farm.Take({{"SEAT", 1}});
  ASSERT_TRUE(proxy.Stalled());
  EXPECT_EQ(Count("hold/"), 1);
  seat->GiveBack();
  EXPECT_EQ(Count("hold/"), 0);

  test_support::StallingProxy alone(m_etcd.Endpoint());
  options.endpoints = {alone.Endpoint()};
  FarmBudget cutOff(options);
  alone.StallNext(kGrant);
  EXPECT_THROW(cutOff.Take({{"SEAT", 1}}), FarmUnavailable);
  ASSERT_TRUE(alone.Stalled());
  EXPECT_TRUE(Eventually([&] { return Count("hold/") == 0; }, std::chrono::seconds(2)));
  EXPECT_TRUE(farm.Take({{"SEAT", 1}}));

  // The lease's grant, committed by a member that timed out and sent again
  // to the next: one lease, not a second that nothing uses.
  Quendix::Core::FarmDetail::EtcdClient client({m_etcd.Endpoint()}, std::chrono::milliseconds(2000));
  const auto leases = [&] { return client.Call("/v3/lease/leases", nlohmann::json::object())["leases"].size(); };
  const std::size_t before = leases();
  test_support::StallingProxy third(m_etcd.Endpoint());
  options.endpoints = {third.Endpoint(), m_etcd.Endpoint()};
  FarmBudget resent(options);
  third.StallNext("\"TTL\"");
  EXPECT_TRUE(resent.Take({{"SEAT", 1}}));
  EXPECT_TRUE(third.Stalled());
  EXPECT_EQ(leases(), before + 1);
}

// A give-back hands its units to the waiters at the queue's head in its own
// transaction, by the queue's order, a partial ask with what is left: both
// waiters' grants carry that one revision, and their units go back as any.
TEST_F(FarmBudgetTest, AGiveBackHandsItsUnitsToTheWaitersInItsTransaction) {
  FarmBudget holder(Options());
  holder.SetCapacity("SEAT", 2);
  auto seats = holder.Take({{"SEAT", 2}});
  FarmBudget first(Options());
  FarmBudget second(Options());
  std::unique_ptr<FarmGrant> one;
  std::unique_ptr<FarmGrant> two;
  std::thread firstWait([&] { one = first.TakeFor({{"SEAT", 1}}, kLong); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  std::thread secondWait([&] { two = second.TakeFor({{"SEAT", 3, true, 0, 1}}, kLong); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2; }));
  // A try that does not wait reads the queue with both in it, so that the
  // give-back knows them whether or not its watch has told it yet.
  EXPECT_THROW(holder.TakeFor({{"SEAT", 1}}, std::chrono::nanoseconds(0)), NotEnoughResource);
  seats->GiveBack();
  firstWait.join();
  secondWait.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(Amounts(*one), std::vector<unsigned int>({1}));
  EXPECT_EQ(Amounts(*two), std::vector<unsigned int>({1}));
  EXPECT_EQ(one->Revision(), two->Revision()) << "not both served by the give-back's transaction";
  EXPECT_TRUE(one->StillHeld());
  EXPECT_EQ(Count("wait/"), 0);
  one.reset();
  two.reset();
  EXPECT_EQ(Count("hold/"), 0);
}

// A wait sleeps on through its watch's reconnects while etcd answers: a
// stream cut, none to be had for a while, and a resume from a revision that
// etcd has compacted meanwhile, after which the stream starts from now and
// still tells every give-back.
TEST_F(FarmBudgetTest, AWaitRidesWatchBreaksAndACompaction) {
  // A server of its own: the compaction takes the history that the
  // fixture's check reads, which is checked here up to it instead.
  test_support::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  test_support::StallingProxy proxy(etcd.Endpoint());
  FarmBudget holder(etcd.Options(m_namespace));
  holder.SetCapacity("SEAT", 2);
  auto a = holder.Take({{"SEAT", 1}});
  auto b = holder.Take({{"SEAT", 1}});
  auto options = etcd.Options(m_namespace);
  options.endpoints = {proxy.Endpoint()};
  FarmBudget waiter(options);
  Quendix::Core::FarmDetail::EtcdClient client({etcd.Endpoint()}, std::chrono::milliseconds(2000));
  const auto waiters = [&] {
    const std::string prefix = "quendix/" + m_namespace + "/wait/";
    return client.Number(client.Call("/v3/kv/range", {{"key", client.Encode(prefix)},
                                                      {"range_end", client.Encode(client.PrefixEnd(prefix))},
                                                      {"count_only", true}}),
                         "count");
  };
  std::unique_ptr<FarmGrant> one;
  std::unique_ptr<FarmGrant> two;
  std::thread first([&] { EXPECT_NO_THROW(one = waiter.TakeFor({{"SEAT", 1}}, kLong)); });
  ASSERT_TRUE(Eventually([&] { return waiters() == 1; }));
  std::thread second([&] { EXPECT_NO_THROW(two = waiter.TakeFor({{"SEAT", 1}}, kLong)); });
  ASSERT_TRUE(Eventually([&] { return waiters() == 2; }));
  const int streams = proxy.Watches();
  proxy.CutWatches();
  ASSERT_TRUE(Eventually([&] { return proxy.Watches() > streams; })) << "no stream opened again";

  proxy.RefuseWatches(true);
  proxy.CutWatches();
  a->GiveBack();
  {
    test_support::FarmHistory history(etcd.Endpoint(), m_namespace);
    EXPECT_EQ(history.Violations(), "");
  }
  const std::int64_t now =
      client.Number(client.Call("/v3/kv/range", {{"key", client.Encode("x")}})["header"], "revision");
  client.Call("/v3/kv/compaction", {{"revision", std::to_string(now)}, {"physical", true}});
  proxy.RefuseWatches(false);
  first.join();
  ASSERT_TRUE(one);

  const auto begun = std::chrono::steady_clock::now();
  b->GiveBack();
  second.join();
  ASSERT_TRUE(two);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2)) << "told only at the deadline";
  EXPECT_EQ(waiters(), 0);
}

}  // namespace
