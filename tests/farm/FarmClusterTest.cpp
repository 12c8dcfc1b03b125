// The farm on a three-member etcd cluster whose members each run in a
// network namespace of their own (NetworkLab), with a farm process (the
// client, farm_helper) in another and this test's own budget (the rest of
// the farm) in a fifth: nftables partitions that cut the client off from
// the majority and a member off from the others, the leader killed, a member
// restarted. Every test ends with the farm's history read back through a
// member: no kind over capacity at any revision, every unit of a dead
// process back.
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Farm/EtcdClient.h"
#include "Core/Farm/FarmBudget.h"
#include "Core/Farm/FarmUsage.h"
#include "Core/Host/NotEnoughResource.h"
#include "EtcdServer.h"
#include "FarmFixture.h"
#include "FarmHistory.h"
#include "HelperProcess.h"
#include "NetworkLab.h"

namespace {

using Quendix::Core::FarmBudget;
using Quendix::Core::FarmGrant;
using Quendix::Core::FarmOptions;
using Quendix::Core::FarmUnavailable;
using Quendix::Core::FarmDetail::EtcdClient;
using test_support::EtcdServer;
using test_support::FarmFixture;
using test_support::HelperProcess;
using test_support::NetworkLab;

constexpr std::chrono::seconds kLease{1};
// etcd's expiry sweep, which revokes an expired lease within this.
constexpr std::chrono::milliseconds kSweep{500};
// What a request to a member cut off or gone costs this test's budget before
// the next is tried: well under a third of the lease, the renewals' period,
// so that one member's loss costs no lease. (farm_helper's is the lease time:
// a client cut off loses its lease by its own clock before it is cut off for
// a whole lease at etcd.)
constexpr std::chrono::milliseconds kRequestTimeout{250};
// The commits of the revocation and of the waiter's grant, and the watch
// event between them, on members whose logs are on tmpfs.
constexpr std::chrono::milliseconds kCommits{250};

constexpr int kClient = 3;    // the farm processes' host
constexpr int kClient2 = 4;   // a second one, for the randomised mix
constexpr int kObserver = 5;  // this test's host

bool Starts(const std::string& line, const std::string& start) { return line.rfind(start, 0) == 0; }

long long Ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

class FarmClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_lab = std::make_unique<NetworkLab>(6);
    ASSERT_TRUE(m_lab->Ready());
    ASSERT_TRUE(m_lab->Enter(kObserver));
    m_members = EtcdServer::ClusterOn({m_lab->Address(0), m_lab->Address(1), m_lab->Address(2)},
                                      {m_lab->Launcher(0), m_lab->Launcher(1), m_lab->Launcher(2)});
    for (const auto& member : m_members) {
      ASSERT_TRUE(member->Running()) << Members();
    }
  }

  // The network healed and every process of the test gone, the farm's
  // history read through a member that runs.
  void TearDown() override {
    if (!m_lab->Ready()) {
      return;
    }
    m_lab->HealAll();
    for (const auto& member : m_members) {
      if (!member->Running()) {
        continue;
      }
      EXPECT_TRUE(FarmFixture::Eventually([&] { return Count(*member, "hold/") == 0; }, 2 * kLease + kSweep))
          << "a dead process's units did not come back";
      test_support::FarmHistory history(member->Endpoint(), kNamespace);
      EXPECT_EQ(history.Violations(), "");
      EXPECT_EQ(history.Held("SEAT"), 0u);
      EXPECT_GT(history.Grants(), 0u);
      break;
    }
    m_members.clear();
    m_lab.reset();
  }

  FarmOptions Options(const std::vector<std::size_t>& which = {0, 1, 2}) const {
    FarmOptions options = m_members.front()->Options(kNamespace);
    options.endpoints.clear();
    for (const std::size_t i : which) {
      options.endpoints.push_back(m_members[i]->Endpoint());
    }
    options.requestTimeout = kRequestTimeout;
    return options;
  }

  std::string Endpoints(const std::vector<std::size_t>& which = {0, 1, 2}) const {
    std::string text;
    for (const std::size_t i : which) {
      text += (text.empty() ? "" : ",") + m_members[i]->Endpoint();
    }
    return text;
  }

  // A farm process on a client's host.
  std::unique_ptr<HelperProcess> Client(const std::string& endpoints, int host = kClient,
                                        const std::string& farmNamespace = kNamespace) {
    std::vector<std::string> arguments = m_lab->Launcher(host);
    arguments.erase(arguments.begin());
    arguments.insert(arguments.end(), {FARM_HELPER_PATH, endpoints, farmNamespace});
    auto client = std::make_unique<HelperProcess>("ip", arguments);
    EXPECT_EQ(client->ReadLine(), "ready");
    return client;
  }

  // The member that leads, as the members say, waiting up to 5 s for one to
  // (an election may be under way); -1 when none did.
  int Leader(const std::vector<std::size_t>& among = {0, 1, 2}) const {
    int leader = -1;
    FarmFixture::Eventually([&] { return (leader = LeaderNow(among)) >= 0; }, std::chrono::seconds(5));
    return leader;
  }
  int LeaderNow(const std::vector<std::size_t>& among) const {
    for (const std::size_t i : among) {
      if (!m_members[i]->Running()) {
        continue;
      }
      try {
        EtcdClient client({m_members[i]->Endpoint()}, std::chrono::milliseconds(300));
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

  static std::int64_t Count(const EtcdServer& member, const std::string& section,
                            const std::string& farmNamespace = kNamespace) {
    try {
      EtcdClient client({member.Endpoint()}, std::chrono::milliseconds(500));
      const std::string prefix = "quendix/" + farmNamespace + "/" + section;
      return EtcdClient::Number(
          client.Call("/v3/kv/range", {{"key", EtcdClient::Encode(prefix)},
                                       {"range_end", EtcdClient::Encode(EtcdClient::PrefixEnd(prefix))},
                                       {"count_only", true}}),
          "count");
    } catch (const std::exception&) {
      return -1;
    }
  }

  std::string Members() const {
    std::string text;
    for (const auto& member : m_members) {
      text += "\n" + member->Describe();
    }
    return text;
  }

  // TakeFor, again while etcd is electing a leader (it refuses then).
  std::unique_ptr<FarmGrant> TakeEventually(FarmBudget& farm, std::chrono::milliseconds bound) {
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
        bound))
        << "last refused: " << refusal << Members();
    return grant;
  }

  static constexpr const char* kNamespace = "cluster";
  std::unique_ptr<NetworkLab> m_lab;
  std::vector<std::unique_ptr<EtcdServer>> m_members;
};

// The client and the one member it can reach are cut off from the other two:
// the client cannot renew its lease and is told by its own clock that it is
// lost; the majority goes on, and grants the client's units to the rest of
// the farm once the lease expires there; the minority member grants nothing.
// Healed, the client finds its grant gone and waits its turn.
TEST_F(FarmClusterTest, ClientCutOffFromTheMajority) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  const int leader = Leader();
  ASSERT_GE(leader, 0) << Members();
  const std::size_t lone = static_cast<std::size_t>(leader + 1) % 3;
  const std::vector<int> majority = {leader, static_cast<int>(lone + 1) % 3};
  std::unique_ptr<HelperProcess> client = Client(Endpoints({lone, 0, 1, 2}));
  const std::string granted = client->Ask("take SEAT=1");
  ASSERT_TRUE(Starts(granted, "granted ")) << granted;
  const std::string token = granted.substr(8, granted.find(' ', 8) - 8);

  // The rest of the farm, which can reach every member: the cut-off one
  // first, so that its watch must leave a member without a leader.
  FarmBudget rest(Options({lone, static_cast<std::size_t>(majority[0]), static_cast<std::size_t>(majority[1])}));
  m_lab->Isolate(static_cast<int>(lone), majority);
  m_lab->Isolate(kClient, majority);
  const auto cut = std::chrono::steady_clock::now();
  std::unique_ptr<FarmGrant> got;
  EXPECT_NO_THROW(got = rest.TakeFor({{"SEAT", 1}}, std::chrono::seconds(10)));
  const auto recovered = std::chrono::steady_clock::now() - cut;
  ASSERT_TRUE(got) << Members();
  EXPECT_GT(got->Revision(), std::stoll(token));
  // The lease was renewed last no later than the cut; it expires T later
  // and the sweep revokes it.
  EXPECT_LE(recovered, kLease + kSweep + kCommits) << Ms(recovered) << " ms";
  std::cout << "client cut off: its unit granted in the majority " << Ms(recovered) << " ms after the cut\n";
  EXPECT_EQ(client->ReadLine(std::chrono::seconds(5)), "lost " + token);
  FarmBudget minority(Options({lone}));
  EXPECT_THROW(minority.Take({{"OTHER", 1}}), FarmUnavailable) << "a member without the majority answered";

  m_lab->HealAll();
  EXPECT_TRUE(FarmFixture::Eventually([&] { return client->Ask("held") == "held no"; }, std::chrono::seconds(5)));
  EXPECT_TRUE(Starts(client->Ask("take SEAT=1"), "refused"));
  got.reset();
  EXPECT_TRUE(
      FarmFixture::Eventually([&] { return Starts(client->Ask("take SEAT=1"), "granted"); }, std::chrono::seconds(5)));
  EXPECT_EQ(client->Ask("give"), "given");
}

// The leader cut off from the other two members while a dead holder's lease
// runs: the two elect a new leader, which extends every lease by its full
// time (etcd #9395), so the units come back within the election, T and the
// sweep; nothing is granted through the cut-off member meanwhile; healed,
// it follows the new leader and its history agrees.
TEST_F(FarmClusterTest, AMemberCutOffFromTheOthers) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  const int leader = Leader();
  ASSERT_GE(leader, 0) << Members();
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < 3; ++i) {
    if (static_cast<int>(i) != leader) {
      others.push_back(i);
    }
  }
  std::unique_ptr<HelperProcess> holder = Client(Endpoints());
  ASSERT_TRUE(Starts(holder->Ask("take SEAT=1"), "granted"));
  holder->Kill();
  m_lab->Isolate(leader, {static_cast<int>(others[0]), static_cast<int>(others[1])});
  const auto cut = std::chrono::steady_clock::now();
  FarmBudget rest(Options(others));
  std::unique_ptr<FarmGrant> got = TakeEventually(rest, std::chrono::seconds(10));
  const auto recovered = std::chrono::steady_clock::now() - cut;
  ASSERT_TRUE(got);
  const int elected = Leader({others[0], others[1]});
  EXPECT_GE(elected, 0);
  EXPECT_NE(elected, leader);
  // An election (well under T with 100 ms election timeouts), then a full T
  // from the new leader's start, the sweep and the commits.
  EXPECT_LE(recovered, 2 * kLease + kSweep + kCommits) << Ms(recovered) << " ms";
  std::cout << "leader cut off: a dead holder's unit back " << Ms(recovered) << " ms after the cut\n";
  FarmBudget minority(Options({static_cast<std::size_t>(leader)}));
  EXPECT_THROW(minority.Take({{"OTHER", 1}}), FarmUnavailable) << "the cut-off member answered";

  m_lab->HealAll();
  got.reset();
  // The old leader, now a follower, serves the majority's state.
  FarmBudget rejoined(Options({static_cast<std::size_t>(leader)}));
  std::unique_ptr<FarmGrant> again = TakeEventually(rejoined, std::chrono::seconds(10));
  ASSERT_TRUE(again);
  EXPECT_THROW(rest.Take({{"SEAT", 1}}), Quendix::Core::NotEnoughResource);
}

// The leader killed while a dead holder's lease runs: a new leader extends
// the lease to a full time to live, so the units come back within T after
// the election, plus the sweep.
TEST_F(FarmClusterTest, LeaderKilledWhileADeadHoldersLeaseRuns) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 1);
  std::unique_ptr<HelperProcess> holder = Client(Endpoints());
  ASSERT_TRUE(Starts(holder->Ask("take SEAT=1"), "granted"));
  const int leader = Leader();
  ASSERT_GE(leader, 0);
  const auto killed = std::chrono::steady_clock::now();
  holder->Kill();
  m_members[static_cast<std::size_t>(leader)]->Kill();
  std::unique_ptr<FarmGrant> got = TakeEventually(farm, std::chrono::seconds(15));
  const auto recovered = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(got);
  // T after an election of well under T, the sweep, and a first try that
  // may go to the dead member.
  EXPECT_LE(recovered, 2 * kLease + kSweep + kRequestTimeout + kCommits) << Ms(recovered) << " ms";
  std::cout << "leader killed: a dead holder's unit back " << Ms(recovered) << " ms after the kill\n";
  EXPECT_GE(Leader(), 0);
}

// A follower restarted while a farm process takes and gives back: the
// grants go on with two members, and the restarted one catches up and
// grants by itself once it is back.
TEST_F(FarmClusterTest, AMemberRestarted) {
  FarmBudget farm(Options());
  farm.SetCapacity("SEAT", 2);
  const int leader = Leader();
  ASSERT_GE(leader, 0);
  const std::size_t follower = static_cast<std::size_t>(leader + 1) % 3;
  std::unique_ptr<HelperProcess> client = Client(Endpoints({follower, 0, 1, 2}));
  int granted = 0;
  for (int round = 0; round < 8; ++round) {
    if (round == 2) {
      m_members[follower]->Stop();
    }
    if (round == 5) {
      ASSERT_TRUE(m_members[follower]->Start()) << Members();
    }
    const std::string answer = client->Ask("wait w 3000 SEAT=1");
    granted += Starts(answer, "w granted");
    EXPECT_EQ(client->Ask("give"), "given");
  }
  EXPECT_EQ(granted, 8) << "a grant was refused while one member of three was down";
  FarmBudget restarted(Options({follower}));
  std::unique_ptr<FarmGrant> got;
  EXPECT_TRUE(FarmFixture::Eventually(
      [&] {
        try {
          got = restarted.Take({{"SEAT", 2}});
        } catch (const std::exception&) {
        }
        return got != nullptr;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(client->Ask("take SEAT=1").rfind("refused", 0), 0u);
}

// A farm process's answer to a command: its next line that is not a lease's
// loss (which it prints whenever it is told).
std::string Answer(HelperProcess& helper, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  while (helper.TryReadLine(
      line, std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())))) {
    if (!Starts(line, "lost ")) {
      return line;
    }
  }
  ADD_FAILURE() << "no answer within " << bound.count() << " ms";
  return "";
}

// Farm processes on two hosts and in two farm namespaces mix every form of
// grant (all or nothing across kinds, partial with floors, at once and
// waiting in the queue) with give-backs, while the schedule kills them,
// stops them past their lease, cuts a host off from every member, restarts
// a member and lowers and raises a capacity. Afterwards the history of both
// namespaces, read back revision by revision, has no kind over capacity and
// every unit back. The schedule is random, its seed printed (and taken from
// $QUENDIX_FARM_SEED to replay one); the run is bounded to 40 s of rounds.
TEST_F(FarmClusterTest, RandomisedMixWithKillsStopsAndPartitions) {
  const char* seedText = std::getenv("QUENDIX_FARM_SEED");
  const unsigned int seed =
      seedText != nullptr ? static_cast<unsigned int>(std::stoul(seedText)) : std::random_device{}();
  std::cout << "seed " << seed << "\n";
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string second = std::string(kNamespace) + "2";
  FarmBudget farm(Options());
  farm.SetCapacity("A", 2);
  farm.SetCapacity("B", 3);
  farm.SetCapacity("SEAT", 1);  // the teardown's kind: held by none here
  FarmOptions secondOptions = Options();
  secondOptions.farmNamespace = second;
  FarmBudget farm2(secondOptions);
  farm2.SetCapacity("A", 1);
  // Hosts and namespaces per process; the last in the second namespace.
  const int hosts[] = {kClient, kClient, kClient2, kClient2};
  const std::string namespaces[] = {kNamespace, kNamespace, kNamespace, second};
  constexpr int kHelpers = 4;
  std::vector<std::unique_ptr<HelperProcess>> helpers;
  for (int i = 0; i < kHelpers; ++i) {
    helpers.push_back(Client(Endpoints(), hosts[i], namespaces[i]));
  }
  const char* const lists[] = {"A=1", "B=2", "A=1,B=1", "A=2/1,B=3/2", "B=3", "A=2", "A=1/0"};
  // The lease of process `pid` in `options`' farm, gone from etcd.
  const auto leaseGone = [&](unsigned long pid, const FarmOptions& options) {
    return FarmFixture::Eventually(
        [&] {
          try {
            for (const auto& process : Quendix::Core::FarmUsage::Read(options).processes) {
              if (process.pid == pid) {
                return false;
              }
            }
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        3 * kLease + kSweep);
  };
  const auto optionsOf = [&](int i) { return namespaces[i] == second ? secondOptions : Options(); };
  const auto began = std::chrono::steady_clock::now();
  int disturbances = 0;
  std::uint64_t reported[2] = {0, 0};  // grants the processes said they got, per namespace
  std::size_t restarted = 3;           // the member stopped, 3 when none
  for (int round = 0; round < 40 && std::chrono::steady_clock::now() - began < std::chrono::seconds(40); ++round) {
    for (int i = 0; i < kHelpers; ++i) {
      const std::string list = lists[random() % (sizeof lists / sizeof lists[0])];
      switch (random() % 3) {
        case 0:
          helpers[i]->Send("take " + list);
          break;
        case 1:
          helpers[i]->Send("wait w " + std::to_string(50 + random() % 250) + " " + list);
          break;
        default:
          helpers[i]->Send("give");
          break;
      }
    }
    for (int i = 0; i < kHelpers; ++i) {
      const std::string answer = Answer(*helpers[i]);
      EXPECT_NE(answer, "");
      reported[namespaces[i] == second] += Starts(answer, "granted") || Starts(answer, "w granted");
    }
    if (round % 4 != 3) {
      continue;
    }
    ++disturbances;
    const int victim = static_cast<int>(random() % kHelpers);
    const auto pid = static_cast<pid_t>(helpers[victim]->Pid());
    switch (random() % 5) {
      case 0:  // killed: its units come back with its lease
        helpers[victim]->Kill();
        EXPECT_TRUE(leaseGone(static_cast<unsigned long>(pid), optionsOf(victim)));
        helpers[victim] = Client(Endpoints(), hosts[victim], namespaces[victim]);
        break;
      case 1:  // stopped past its lease, then resumed
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        EXPECT_TRUE(leaseGone(static_cast<unsigned long>(pid), optionsOf(victim)));
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        break;
      case 2: {  // a host cut off from every member past the leases
        const int host = random() % 2 == 0 ? kClient : kClient2;
        m_lab->Isolate(host, {0, 1, 2});
        for (int i = 0; i < kHelpers; ++i) {
          if (hosts[i] == host) {
            EXPECT_TRUE(leaseGone(helpers[i]->Pid(), optionsOf(i)));
          }
        }
        m_lab->HealAll();
        break;
      }
      case 3:  // a member stopped, or the one stopped started again
        if (restarted == 3) {
          restarted = random() % 3;
          m_members[restarted]->Stop();
        } else {
          ASSERT_TRUE(m_members[restarted]->Start()) << Members();
          restarted = 3;
        }
        break;
      default:  // a capacity lowered below what may be held, or raised back
        farm.SetCapacity("A", farm.GetCapacity("A") == 2 ? 1 : 2);
        break;
    }
  }
  if (restarted != 3) {
    ASSERT_TRUE(m_members[restarted]->Start()) << Members();
  }
  for (auto& helper : helpers) {
    helper->Kill();
  }
  std::cout << disturbances << " disturbances in " << Ms(std::chrono::steady_clock::now() - began) << " ms\n";
  EXPECT_GE(disturbances, 3);
  EXPECT_TRUE(FarmFixture::Eventually([&] { return Count(*m_members[0], "hold/", second) == 0; }, 3 * kLease));
  test_support::FarmHistory history(m_members[0]->Endpoint(), second);
  EXPECT_EQ(history.Violations(), "");
  EXPECT_EQ(history.Held("A"), 0u);
  EXPECT_LE(history.MostHeld("A"), 1u);
  EXPECT_GE(history.Grants(), reported[1]) << "a grant that a process got is not in the history";
  EXPECT_TRUE(FarmFixture::Eventually([&] { return Count(*m_members[0], "hold/") == 0; }, 3 * kLease));
  test_support::FarmHistory first(m_members[0]->Endpoint(), kNamespace);
  EXPECT_EQ(first.Held("A") + first.Held("B"), 0u);
  EXPECT_GT(reported[0], 0u);
  EXPECT_GE(first.Grants(), reported[0]) << "a grant that a process got is not in the history";
}

}  // namespace
