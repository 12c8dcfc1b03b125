// The farm across real processes (farm_helper), against a real etcd: the
// queue's order and bypass, and what a killed or stopped process leaves.
#include <chrono>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Farm/FarmBudget.h"
#include "FarmFixture.h"
#include "HelperProcess.h"

namespace {

using Quendix::Core::FarmBudget;
using Quendix::Core::FarmGrant;
using test_support::HelperProcess;

using FarmProcessTest = test_support::FarmFixture;

// A dead holder's lease was last renewed no later than its death, so etcd
// finds it expired within its time to live (1 s) and its expiry sweep, run
// every 500 ms, revokes it; the last term is for the revocation's commit,
// the watch event and the waiter's grant, two commits of a one-member etcd
// whose log is on tmpfs (EtcdServer), so no disk sync is in it.
constexpr std::chrono::milliseconds kLeaseBound{1000 + 500 + 250};

class Helper : public HelperProcess {
 public:
  Helper(const std::string& endpoint, const std::string& farmNamespace)
      : HelperProcess(FARM_HELPER_PATH, {endpoint, farmNamespace}) {
    EXPECT_EQ(ReadLine(), "ready");
  }
  // The first word of the answer.
  std::string Word(const std::string& line) { return Ask(line).substr(0, line.find(' ')); }
};

bool Starts(const std::string& line, const std::string& start) { return line.rfind(start, 0) == 0; }

// Waiters are served in the order they began to wait across processes;
// a waiter that asks for none of an earlier one's kinds goes ahead, one
// that asks for one of them does not, even when its units are free.
TEST_F(FarmProcessTest, OrderAndBypassAcrossProcesses) {
  FarmBudget farm(Options());
  farm.SetCapacity("A", 1);
  farm.SetCapacity("B", 1);
  farm.SetCapacity("C", 1);
  auto a = farm.Take({{"A", 1}});
  Helper first(m_etcd.Endpoint(), m_namespace);
  Helper second(m_etcd.Endpoint(), m_namespace);
  Helper third(m_etcd.Endpoint(), m_namespace);
  first.Send("wait w1 10000 A=1,B=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  second.Send("wait w2 10000 A=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2; }));
  // B is free, but the first waiter asks for it.
  third.Send("wait w3 300 B=1");
  EXPECT_TRUE(Starts(third.ReadLine(), "w3 refused")) << "went ahead of an earlier waiter for B";
  third.Send("wait w4 10000 C=1");
  EXPECT_TRUE(Starts(third.ReadLine(), "w4 granted"));
  a->GiveBack();
  EXPECT_TRUE(Starts(first.ReadLine(), "w1 granted"));
  std::string line;
  EXPECT_FALSE(second.TryReadLine(line, std::chrono::milliseconds(200))) << line;
  EXPECT_EQ(first.Ask("give"), "given");
  EXPECT_TRUE(Starts(second.ReadLine(), "w2 granted"));
}

// A holder killed: its units reach a waiter within the lease time and the
// sweep. A waiter killed: its place in the queue goes as soon.
TEST_F(FarmProcessTest, KilledHolderAndWaiterGiveWayWithinTheLease) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  Helper holder(m_etcd.Endpoint(), m_namespace);
  ASSERT_TRUE(Starts(holder.Ask("take SEAT=1"), "granted"));
  std::unique_ptr<FarmGrant> got;
  std::thread wait([&] { got = farm.TakeFor({{"SEAT", 1}}, std::chrono::seconds(10)); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  auto killed = std::chrono::steady_clock::now();
  holder.Kill();
  wait.join();
  ASSERT_TRUE(got);
  EXPECT_LE(std::chrono::steady_clock::now() - killed, kLeaseBound);

  Helper waiter(m_etcd.Endpoint(), m_namespace);
  waiter.Send("wait w 10000 SEAT=1");
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  FarmBudget later(Options());
  std::unique_ptr<FarmGrant> next;
  std::thread behind([&] { next = later.TakeFor({{"SEAT", 1}}, std::chrono::seconds(10)); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 2; }));
  killed = std::chrono::steady_clock::now();
  waiter.Kill();
  got->GiveBack();
  behind.join();
  ASSERT_TRUE(next);
  EXPECT_LE(std::chrono::steady_clock::now() - killed, kLeaseBound);
}

// A holder stopped past its lease loses the units to a waiter; resumed, it
// is told, and its fencing token is older than the new holder's.
TEST_F(FarmProcessTest, StoppedPastTheLeaseIsToldAndFenced) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  Helper holder(m_etcd.Endpoint(), m_namespace);
  const std::string granted = holder.Ask("take SEAT=1");
  ASSERT_TRUE(Starts(granted, "granted "));
  const long long staleToken = std::stoll(granted.substr(8));
  std::unique_ptr<FarmGrant> got;
  std::thread wait([&] { got = farm.TakeFor({{"SEAT", 1}}, std::chrono::seconds(10)); });
  ASSERT_TRUE(Eventually([&] { return Count("wait/") == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(static_cast<pid_t>(holder.Pid()), SIGSTOP), 0);
  wait.join();
  ASSERT_TRUE(got);
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, kLeaseBound);
  ASSERT_EQ(kill(static_cast<pid_t>(holder.Pid()), SIGCONT), 0);
  EXPECT_EQ(holder.ReadLine(), "lost " + std::to_string(staleToken));
  EXPECT_EQ(holder.Ask("held"), "held no");
  EXPECT_GT(got->Revision(), staleToken);
  EXPECT_TRUE(got->StillHeld());
  // Back, it takes again under a new lease, and waits its turn.
  EXPECT_TRUE(Starts(holder.Ask("take SEAT=1"), "refused"));
}

// Several processes mix every form of grant over two kinds while one is
// killed and one stopped past its lease; the history of every revision
// keeps each kind within its capacity, and every unit comes back.
TEST_F(FarmProcessTest, RandomisedMixKeepsEveryRevisionWithinCapacity) {
  FarmBudget farm(Options());
  farm.SetCapacity("A", 2);
  farm.SetCapacity("B", 3);
  constexpr int kHelpers = 4;
  constexpr int kRounds = 25;
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < kHelpers; ++i) {
    helpers.push_back(std::make_unique<Helper>(m_etcd.Endpoint(), m_namespace));
  }
  const char* const lists[] = {"A=1", "B=2", "A=1,B=1", "A=2/1,B=3/2", "B=3", "A=2"};
  std::mt19937 random(20261230);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kHelpers; ++i) {
      const std::string list = lists[random() % (sizeof lists / sizeof lists[0])];
      switch (random() % 3) {
        case 0:
          helpers[i]->Send("take " + list);
          break;
        case 1:
          helpers[i]->Send("wait w 200 " + list);
          break;
        default:
          helpers[i]->Send("give");
          break;
      }
    }
    for (int i = 0; i < kHelpers; ++i) {
      EXPECT_NE(helpers[i]->ReadLine(std::chrono::seconds(5)), "");
    }
    if (round == kRounds / 3) {
      helpers[0]->Kill();
      helpers[0] = std::make_unique<Helper>(m_etcd.Endpoint(), m_namespace);
    }
    if (round == 2 * kRounds / 3) {
      for (int i = 0; i < kHelpers; ++i) {
        if (i != 1) {
          EXPECT_EQ(helpers[i]->Ask("give"), "given");
        }
      }
      const auto pid = static_cast<pid_t>(helpers[1]->Pid());
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      // Everything, whatever the stopped one held: its lease runs out.
      std::unique_ptr<FarmGrant> taken;
      EXPECT_NO_THROW(taken = farm.TakeFor({{"A", 2}, {"B", 3}}, std::chrono::seconds(10)));
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
  }
  for (auto& helper : helpers) {
    helper->Kill();
  }
  EXPECT_TRUE(Eventually([&] { return Count("hold/") == 0 && Count("wait/") == 0; }, kLeaseBound * 2));
  test_support::FarmHistory history(m_etcd.Endpoint(), m_namespace);
  EXPECT_EQ(history.Violations(), "");
  EXPECT_EQ(history.MostHeld("A"), 2u);
  EXPECT_GT(history.Grants(), 10u);
  EXPECT_EQ(history.Held("A") + history.Held("B"), 0u);
}

// etcd stopped and restarted while processes take, wait and give back: they
// are refused while it is away, go on when it is back, and the history keeps
// every revision within capacity with every unit back at the end.
TEST_F(FarmProcessTest, EtcdRestartedUnderLoad) {
  FarmBudget farm(Options());
  farm.SetCapacity("A", 2);
  std::vector<std::unique_ptr<Helper>> helpers;
  for (int i = 0; i < 3; ++i) {
    helpers.push_back(std::make_unique<Helper>(m_etcd.Endpoint(), m_namespace));
  }
  int refused = 0;
  int grantedAfter = 0;
  for (int round = 0; round < 12; ++round) {
    if (round == 4) {
      m_etcd.Stop();
    }
    if (round == 6) {
      ASSERT_TRUE(m_etcd.Start());
    }
    for (auto& helper : helpers) {
      helper->Send(round % 2 == 0 ? "wait w 300 A=1" : "give");
    }
    for (auto& helper : helpers) {
      const std::string answer = helper->ReadLine(std::chrono::seconds(5));
      refused += round % 2 == 0 && round >= 4 && round < 6 && answer.find("refused") != std::string::npos;
      grantedAfter += round >= 6 && answer.find("granted") != std::string::npos;
    }
  }
  EXPECT_EQ(refused, 3) << "every take while etcd was away is refused";
  EXPECT_GE(grantedAfter, 2);
  for (auto& helper : helpers) {
    EXPECT_EQ(helper->Ask("give"), "given");
  }
  EXPECT_TRUE(Eventually([&] { return Count("hold/") == 0 && Count("wait/") == 0; }, kLeaseBound * 2));
}

}  // namespace
