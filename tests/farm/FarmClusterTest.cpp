// The farm on a three-member etcd cluster on loopback: the leader killed
// while a dead holder's lease runs, and a client whose member is cut off
// from the majority (the other two stopped with SIGSTOP: they neither answer
// nor vote, as behind a partition).
#include <chrono>
#include <memory>
#include <signal.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmBudget.h"
#include "EtcdServer.h"
#include "FarmFixture.h"
#include "FarmHistory.h"
#include "HelperProcess.h"

namespace {

using Quendix::Core::FarmBudget;
using Quendix::Core::FarmGrant;
using Quendix::Core::FarmOptions;
using Quendix::Core::FarmUnavailable;
using Quendix::Core::FarmDetail::EtcdClient;
using test_support::EtcdServer;
using test_support::FarmFixture;
using test_support::HelperProcess;

constexpr std::chrono::seconds kLease{1};

class FarmClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_members = EtcdServer::Cluster();
    for (const auto& member : m_members) {
      ASSERT_TRUE(member->Running());
      m_endpoints += (m_endpoints.empty() ? "" : ",") + member->Endpoint();
    }
  }

  FarmOptions Options() const {
    FarmOptions options = m_members.front()->Options(kNamespace);
    options.endpoints.clear();
    for (const auto& member : m_members) {
      options.endpoints.push_back(member->Endpoint());
    }
    return options;
  }

  // The member that leads, as the members say, waiting up to 5 s for one to
  // (an election may be under way); -1 when none did.
  int Leader() const {
    int leader = -1;
    FarmFixture::Eventually([&] { return (leader = LeaderNow()) >= 0; }, std::chrono::seconds(5));
    return leader;
  }
  int LeaderNow() const {
    for (std::size_t i = 0; i < m_members.size(); ++i) {
      if (!m_members[i]->Running()) {
        continue;
      }
      try {
        EtcdClient client({m_members[i]->Endpoint()}, std::chrono::milliseconds(500));
        const auto status = client.Call("/v3/maintenance/status", nlohmann::json::object());
        // Member ids are 64-bit unsigned: compared as the gateway writes them.
        if (status.value("leader", "") == status["header"].value("member_id", "-")) {
          return static_cast<int>(i);
        }
      } catch (const std::exception&) {
        // Not answering: not the leader.
      }
    }
    return -1;
  }

  std::string Members() const {
    std::string text;
    for (const auto& member : m_members) {
      text += "\n" + member->Describe();
    }
    return text;
  }

  // TakeFor, again while etcd is electing a leader (it refuses then).
  std::unique_ptr<FarmGrant> TakeEventually(FarmBudget& farm) {
    std::unique_ptr<FarmGrant> grant;
    std::string refusal;
    EXPECT_TRUE(FarmFixture::Eventually(
        [&] {
          try {
            grant = farm.TakeFor({{"SEAT", 1}}, std::chrono::seconds(5));
          } catch (const FarmUnavailable& error) {
            refusal = error.what();
          }
          return grant != nullptr;
        },
        std::chrono::seconds(15)))
        << "last refused: " << refusal << Members();
    return grant;
  }

  static constexpr const char* kNamespace = "cluster";
  std::vector<std::unique_ptr<EtcdServer>> m_members;
  std::string m_endpoints;
};

// A dead holder's lease is extended to a full time to live when a new leader
// takes over, so its units come back within the lease time after the
// election, plus the expiry sweep.
TEST_F(FarmClusterTest, LeaderKilledWhileADeadHoldersLeaseRuns) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  HelperProcess holder(FARM_HELPER_PATH, {m_endpoints, kNamespace});
  ASSERT_EQ(holder.ReadLine(), "ready");
  ASSERT_EQ(holder.Ask("take SEAT=1").rfind("granted", 0), 0u);
  const int leader = Leader();
  ASSERT_GE(leader, 0);
  const auto killed = std::chrono::steady_clock::now();
  holder.Kill();
  m_members[static_cast<std::size_t>(leader)]->Kill();
  std::unique_ptr<FarmGrant> got = TakeEventually(farm);
  ASSERT_TRUE(got);
  // T after an election of well under T, and the sweep.
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 2 * kLease + std::chrono::milliseconds(750));
  EXPECT_GE(Leader(), 0);
  got.reset();
  for (const auto& member : m_members) {
    if (member->Running()) {
      test_support::FarmHistory history(member->Endpoint(), kNamespace);
      EXPECT_EQ(history.Violations(), "");
      break;
    }
  }
}

// A client whose member loses the majority is told that its lease is lost
// (it cannot renew it); the others' grants wait for the majority; once it is
// back the lost holder's units come back and it finds its grant gone.
TEST_F(FarmClusterTest, ClientCutOffFromTheMajority) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  const int leader = Leader();
  ASSERT_GE(leader, 0);
  // The holder talks to a follower only; the leader and the other follower
  // are then stopped.
  const std::size_t lone = static_cast<std::size_t>(leader + 1) % 3;
  HelperProcess holder(FARM_HELPER_PATH, {m_members[lone]->Endpoint(), kNamespace});
  ASSERT_EQ(holder.ReadLine(), "ready");
  const std::string granted = holder.Ask("take SEAT=1");
  ASSERT_EQ(granted.rfind("granted ", 0), 0u);
  const std::string token = granted.substr(8, granted.find(' ', 8) - 8);
  std::vector<pid_t> stopped;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i != lone) {
      stopped.push_back(m_members[i]->Pid());
      ASSERT_EQ(kill(stopped.back(), SIGSTOP), 0);
    }
  }
  EXPECT_EQ(holder.ReadLine(std::chrono::seconds(5)), "lost " + token);
  EXPECT_THROW(farm.Take({{"SEAT", 1}}), FarmUnavailable);
  for (const pid_t pid : stopped) {
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
  std::unique_ptr<FarmGrant> got = TakeEventually(farm);
  ASSERT_TRUE(got);
  EXPECT_GT(got->Revision(), std::stoll(token));
  EXPECT_EQ(holder.Ask("held"), "held no");
  got.reset();
  test_support::FarmHistory history(m_members[lone]->Endpoint(), kNamespace);
  EXPECT_EQ(history.Violations(), "");
}

}  // namespace
