// The ledger's file as the system has it: its name moved or given to
// another file while a hard link keeps the table alive, a group of the
// process's supplementary ones, a file size limit that refuses the table's
// size, a neighbour's lock where no ledger locks, and a signal during the
// wait for the join lock. Each is made for real (links, setgroups,
// RLIMIT_FSIZE, OFD locks, a signal).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "../LogCapture.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "NeighbourLock.h"

namespace {

using Quendix::Core::LedgerOptions;
using Quendix::Core::LedgerUnavailable;
using Quendix::Core::MachineLedger;
using ::testing::AllOf;
using ::testing::HasSubstr;

const MachineLedger::Capacities kCapacities{4, 2, 2, 1, 1};

class LedgerFileOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-disk-XXXXXX";
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    m_options.folder = m_folder;
    m_options.name = "media";
    m_options.maxProcesses = 4;
  }
  void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

  std::string Path() const { return m_folder + "/media.ledger"; }

  std::string m_folder;
  LedgerOptions m_options;
};

// The table stays whole behind a second link, so the process's file is not
// gone: what its name now shows is what it is told.
TEST_F(LedgerFileOnDiskTest, ANameMovedOrGivenToAnotherFileIsTold) {
  struct Case {
    int line;
    std::function<void(const std::string& path)> change;
    const char* told;
  };
  const Case cases[] = {
      {__LINE__, [](const std::string& path) { ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0); },
       "was removed while this process uses it"},
      {__LINE__,
       [](const std::string& path) {
         ASSERT_EQ(link(path.c_str(), (path + ".kept").c_str()), 0);
         ASSERT_EQ(unlink(path.c_str()), 0);
         close(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
       },
       "was replaced by another file while this process uses it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    std::system(("rm -f '" + m_folder + "'/*").c_str());
    MachineLedger ledger(m_options, kCapacities);
    c.change(Path());
    test_support::CapturingSink sink;
    ledger.Usage();
    ledger.Usage();
    std::vector<std::string> errors;
    for (const test_support::Line& line : sink.TakeLines()) {
      if (line.severity == google::GLOG_ERROR) {
        errors.push_back(line.text);
      }
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_THAT(errors[0], AllOf(HasSubstr(Path() + " " + c.told), HasSubstr("Remove a ledger file only when")));
  }
}

// A file shared with the group and owned by another user is joined when
// its group is one of the process's supplementary groups, and refused when
// it is none of them.
TEST_F(LedgerFileOnDiskTest, SupplementaryGroupsDecideASharedJoin) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file away and to set the groups";
  }
  std::vector<gid_t> saved(static_cast<std::size_t>(getgroups(0, nullptr)));
  ASSERT_GE(getgroups(static_cast<int>(saved.size()), saved.data()), 0);
  const gid_t groups[] = {12350, 12351};
  ASSERT_EQ(setgroups(2, groups), 0);
  m_options.shareWithGroup = true;
  for (const gid_t group : {12351u, 12352u}) {
    SCOPED_TRACE(testing::Message() << "the file's group " << group);
    unlink(Path().c_str());
    close(open(Path().c_str(), O_RDWR | O_CREAT, 0660));
    ASSERT_EQ(chown(Path().c_str(), 12345, group), 0);
    if (group == 12351u) {
      EXPECT_NO_THROW(MachineLedger(m_options, kCapacities));
    } else {
      try {
        MachineLedger ledger(m_options, kCapacities);
        ADD_FAILURE() << "joined a file of another user and group";
      } catch (const LedgerUnavailable& error) {
        EXPECT_THAT(error.what(), HasSubstr("belongs to uid 12345"));
      }
    }
  }
  ASSERT_EQ(setgroups(saved.size(), saved.data()), 0);
}

// A file size limit below the table's size: the join is refused saying so,
// and the process is not ended by SIGXFSZ (ignored, as a host that sets such
// a limit does).
TEST_F(LedgerFileOnDiskTest, AFileSizeLimitRefusesTheJoin) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  small.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string refusal;
  try {
    MachineLedger ledger(m_options, kCapacities);
  } catch (const LedgerUnavailable& error) {
    refusal = error.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_THAT(refusal, AllOf(HasSubstr("Cannot size the ledger file " + Path()), HasSubstr("too large")));
  // Nothing half made is left: the next joiner builds the table.
  EXPECT_NO_THROW(MachineLedger(m_options, kCapacities));
}

// A neighbour that write-locks the byte that every joined process
// read-locks to say that it is present, which no ledger does: a joiner is
// refused, saying so, rather than taken for alone with the table.
TEST_F(LedgerFileOnDiskTest, ANeighbourHoldingThePresenceByteRefusesTheJoin) {
  { MachineLedger creator(m_options, kCapacities); }
  const int neighbour = open(Path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(neighbour, 0);
  ASSERT_TRUE(test_support::LockLedgerByte(neighbour, F_WRLCK, Quendix::Core::kLedgerPresenceByte));
  try {
    MachineLedger joiner(m_options, kCapacities);
    ADD_FAILURE() << "joined beside a write lock on the presence byte";
  } catch (const LedgerUnavailable& error) {
    EXPECT_THAT(error.what(), HasSubstr("Cannot mark this process present in the ledger file " + Path()));
  }
  close(neighbour);
  EXPECT_NO_THROW(MachineLedger(m_options, kCapacities));
}

// A signal caught while the joiner waits for a neighbour's join lock (a
// handler without SA_RESTART, as a host may install) does not fail the
// join: the wait goes on, and the join completes once the lock is free.
TEST_F(LedgerFileOnDiskTest, ASignalWhileWaitingForTheJoinLockDoesNotFailTheJoin) {
  { MachineLedger creator(m_options, kCapacities); }
  const int neighbour = open(Path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(neighbour, 0);
  ASSERT_TRUE(test_support::LockLedgerByte(neighbour, F_WRLCK, Quendix::Core::kLedgerJoinByte));
  struct sigaction caught {};
  struct sigaction previous {};
  caught.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &previous), 0);
  std::atomic<long> joinerTid{0};
  std::atomic<bool> joined{false};
  std::string refusal;
  std::thread joiner([&] {
    joinerTid = syscall(SYS_gettid);
    try {
      MachineLedger ledger(m_options, kCapacities);
      joined = true;
    } catch (const LedgerUnavailable& error) {
      refusal = error.what();
    }
  });
  // Signalled once it is in the fcntl that waits for the lock, as /proc
  // shows.
  bool inLock = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!inLock && std::chrono::steady_clock::now() < deadline) {
    std::ifstream call("/proc/self/task/" + std::to_string(joinerTid.load()) + "/syscall");
    // The call's number, then its arguments in hexadecimal: the descriptor
    // and the command.
    long number = -1;
    std::string descriptor;
    std::string command;
    inLock = joinerTid != 0 && (call >> number >> descriptor >> command) && number == SYS_fcntl &&
             std::stol(command, nullptr, 16) == F_OFD_SETLKW;
    std::this_thread::yield();
  }
  EXPECT_TRUE(inLock) << "the joiner never waited for the lock";
  pthread_kill(joiner.native_handle(), SIGUSR1);
  // Still waiting, signal and all.
  EXPECT_FALSE(joined);
  close(neighbour);
  joiner.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(joined) << refusal;
}

}  // namespace
