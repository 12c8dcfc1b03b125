// A child forked without exec from a process of the ledger (Linux): whatever
// it does with the broker and the handles that it inherited, its parent's
// slot and units stay as they were, seen from a third process, and the
// table's lock stays the parent's alone, so that the parent's death inside
// it is seen while the child lives.
#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "HelperProcess.h"

namespace {

using test_support::HelperProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kCapacities = "CPU=4,NVENC=2,IM=2,VT_HW=1,AMFENC=1";
constexpr std::size_t kNvenc = 1;

// An answer to "usage": the units in use of each kind, and each live
// process's by its pid.
struct Usage {
  std::vector<unsigned int> inUse;
  std::map<unsigned long, std::vector<unsigned int>> rows;
};

Usage ParseUsage(const std::string& line) {
  Usage usage;
  std::istringstream in(line);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "usage") << line;
  std::vector<unsigned int>* filling = &usage.inUse;
  while (in >> word) {
    if (word == "|") {
      unsigned long pid = 0;
      in >> pid;
      filling = &usage.rows[pid];
    } else {
      filling->push_back(static_cast<unsigned int>(std::stoul(word)));
    }
  }
  return usage;
}

unsigned long PidOfReady(HelperProcess& process) {
  const std::string line = process.ReadLine();
  EXPECT_THAT(line, StartsWith("ready ")) << line;
  return line.rfind("ready ", 0) == 0 ? std::stoul(line.substr(6)) : 0;
}

class LedgerForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-fork-XXXXXX";
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
  }
  void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

  std::unique_ptr<HelperProcess> StartHelper() {
    return std::make_unique<HelperProcess>(std::vector<std::string>{m_folder, "node", "8", kCapacities});
  }

  // From a process of its own: `holder` still holds NVENC 2 of 2, and no
  // other process may take one.
  void ExpectHeldByOnly(unsigned long holder) {
    auto other = StartHelper();
    PidOfReady(*other);
    const Usage usage = ParseUsage(other->Ask("usage"));
    ASSERT_EQ(usage.inUse.size(), 5u);
    EXPECT_EQ(usage.inUse[kNvenc], 2u);
    ASSERT_EQ(usage.rows.count(holder), 1u);
    EXPECT_EQ(usage.rows.at(holder)[kNvenc], 2u);
    EXPECT_EQ(other->Ask("take NVENC 1"), "refused");
  }

  std::string m_folder;
};

struct ChildCase {
  const char* action;
  const char* answer;  // how the child's line starts
  const char* ended;
};

void PrintTo(const ChildCase& child, std::ostream* out) { *out << child.action; }

class ForkedChildTest : public LedgerForkTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ForkedChildTest, LeavesItsParentsSlotAsItWas) {
  const ChildCase& child = GetParam();
  HelperProcess host(FORKING_HOST_PATH, {m_folder, "node"});
  const unsigned long parent = PidOfReady(host);
  ASSERT_EQ(host.Ask("take NVENC 2"), "granted");

  const std::string line = host.Ask(std::string("fork ") + child.action);
  EXPECT_THAT(line, StartsWith(child.answer));
  if (std::string(child.action) == "take") {
    // The inherited broker's grants and usage both say what to do.
    EXPECT_THAT(line, HasSubstr("was forked from process " + std::to_string(parent)));
    EXPECT_THAT(line, HasSubstr("usage unavailable"));
    EXPECT_THAT(line, HasSubstr("build one of this process's own"));
  }
  if (std::string(child.action) == "rebuild") {
    // Its own broker joined beside its parent: two rows, NVENC 2 and CPU 1.
    const Usage seen = ParseUsage(line.substr(line.find("usage")));
    EXPECT_EQ(seen.rows.size(), 2u);
    EXPECT_EQ(seen.inUse[kNvenc], 2u);
    EXPECT_EQ(seen.inUse[0], 1u);
  }
  EXPECT_EQ(host.ReadLine(), child.ended);

  ExpectHeldByOnly(parent);
  // The parent's table is whole: it grants and returns as before.
  EXPECT_EQ(host.Ask("take CPU 1"), "granted");
  EXPECT_EQ(host.Ask("release"), "released");
  auto other = StartHelper();
  PidOfReady(*other);
  EXPECT_EQ(other->Ask("take NVENC 2 CPU 4"), "granted 4 2 0 0 0");
}

INSTANTIATE_TEST_SUITE_P(Actions, ForkedChildTest,
                         ::testing::Values(ChildCase{"exit", "child exiting", "ended 127"},
                                           ChildCase{"release", "child released", "ended 0"},
                                           ChildCase{"drop", "child dropped", "ended 0"},
                                           ChildCase{"take", "child take unavailable", "ended 0"},
                                           ChildCase{"rebuild", "child built take granted", "ended 0"}),
                         [](const ::testing::TestParamInfo<ChildCase>& info) {
                           return std::string(info.param.action);
                         });

// Kills a process that is not the test's child, at the end of the scope.
struct KillAtEnd {
  pid_t pid;
  ~KillAtEnd() {
    if (pid > 0) {
      kill(pid, SIGKILL);
    }
  }
};

TEST_F(LedgerForkTest, AParentKilledInsideTheLockIsSeenWhileItsChildLives) {
  auto parent = StartHelper();
  PidOfReady(*parent);
  ASSERT_EQ(parent->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  const std::string forked = parent->Ask("fork");
  ASSERT_THAT(forked, StartsWith("forked "));
  const KillAtEnd child{static_cast<pid_t>(std::stol(forked.substr(7)))};
  ASSERT_EQ(parent->Ask("arm locked 1"), "armed");
  parent->Send("take CPU 1");
  EXPECT_EQ(parent->Reap(), -1);

  // The child sleeps for 30 s: the lock and the units come back long before.
  const auto start = std::chrono::steady_clock::now();
  auto other = StartHelper();
  PidOfReady(*other);
  EXPECT_EQ(other->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
