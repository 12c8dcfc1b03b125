// The machine-wide ledger with real processes: helpers (LedgerHelper.cpp)
// join one table, take and return units and die at chosen points, and the
// test process, joined too, checks that every unit is counted once. The
// cases of the ledger's file (its layout, owner, mode, links and contents)
// are Linux's; on Windows the ledger is a set of named objects.
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>
#else
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../LogCapture.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "HelperProcess.h"
#include "LedgerCalls.h"
#if !defined(_WIN32)
#include "NeighbourLock.h"
#endif

namespace {

using Quendix::Core::LedgerHeader;
using Quendix::Core::LedgerOptions;
using Quendix::Core::LedgerSlot;
using Quendix::Core::LedgerUnavailable;
using Quendix::Core::MachineLedger;
using Quendix::Core::MachineUsage;
using Quendix::Core::Request;
using test_support::HelperProcess;
using test_support::Units;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kCapacities = "CPU=4,NVENC=2,IM=2,VT_HW=1,AMFENC=1";
const MachineLedger::Capacities kCapacityArray{4, 2, 2, 1, 1};

std::vector<Request> Ask(std::initializer_list<std::pair<const char*, unsigned int>> asked) {
  std::vector<Request> requests;
  for (const auto& item : asked) {
    Request request;
    request.type = item.first;
    request.amount = item.second;
    requests.push_back(request);
  }
  return requests;
}

// Every kind's units in use are what the live processes hold, and within
// its capacity.
void ExpectConsistent(const MachineUsage& usage) {
  for (std::size_t kind = 0; kind < usage.kinds.size(); ++kind) {
    unsigned int held = 0;
    for (const auto& process : usage.processes) {
      held += process.held[kind];
    }
    EXPECT_EQ(usage.kinds[kind].inUse, held) << usage.kinds[kind].type;
    EXPECT_LE(usage.kinds[kind].inUse, usage.kinds[kind].capacity) << usage.kinds[kind].type;
  }
}

bool HasRowOf(const MachineUsage& usage, unsigned long pid) {
  for (const auto& process : usage.processes) {
    if (process.pid == pid) {
      return true;
    }
  }
  return false;
}

class LedgerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_options.maxProcesses = 8;
#if defined(_WIN32)
    // One ledger per test process: ctest runs the tests side by side.
    m_options.name = "media-" + std::to_string(GetCurrentProcessId());
#else
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-test-XXXXXX";
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    m_options.folder = m_folder;
    m_options.name = "media";
#endif
  }
  void TearDown() override {
    m_observer.reset();
#if !defined(_WIN32)
    std::system(("rm -rf '" + m_folder + "'").c_str());
#endif
  }

#if defined(_WIN32)
  std::string Path() const { return "Local\\quendix-ledger-" + m_options.name; }
#else
  std::string Path() const { return m_folder + "/media.ledger"; }
#endif

  // The test process's own place in the ledger, made on first use (the
  // table's creator, when no helper came first).
  MachineLedger& Observer() {
    if (!m_observer) {
      m_observer = std::make_unique<MachineLedger>(m_options, kCapacityArray);
    }
    return *m_observer;
  }

  std::unique_ptr<HelperProcess> StartHelper(std::vector<std::string> extra = {},
                                             const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> arguments{m_folder, m_options.name, std::to_string(m_options.maxProcesses), kCapacities};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<HelperProcess>(arguments, launcher);
  }

  std::unique_ptr<HelperProcess> StartReadyHelper(std::vector<std::string> extra = {}) {
    auto helper = StartHelper(std::move(extra));
    EXPECT_THAT(helper->ReadLine(), StartsWith("ready"));
    return helper;
  }

#if !defined(_WIN32)
  // The table as bytes, mapped apart from any ledger, to forge or spoil it.
  class Table {
   public:
    explicit Table(const std::string& path) {
      m_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct stat status {};
      fstat(m_fd, &status);
      m_bytes = static_cast<std::size_t>(status.st_size);
      m_base = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    ~Table() {
      munmap(m_base, m_bytes);
      close(m_fd);
    }
    LedgerHeader& Header() { return *static_cast<LedgerHeader*>(m_base); }
    LedgerSlot& Slot(std::uint32_t slot) {
      return reinterpret_cast<LedgerSlot*>(static_cast<char*>(m_base) + Quendix::Core::kLedgerHeaderBytes)[slot];
    }
    // The slot that records `pid`; slotCount when none.
    std::uint32_t SlotOf(pid_t pid) {
      std::uint32_t slot = 0;
      while (slot < Header().slotCount &&
             !(Slot(slot).state == Quendix::Core::kSlotLive && Slot(slot).pid == static_cast<std::uint32_t>(pid))) {
        ++slot;
      }
      return slot;
    }

   private:
    int m_fd = -1;
    std::size_t m_bytes = 0;
    void* m_base = nullptr;
  };

#endif

  std::string m_folder;
  LedgerOptions m_options;
  std::unique_ptr<MachineLedger> m_observer;
};

TEST_F(LedgerProcessTest, TheUnitsOfAKilledHolderComeBack) {
  auto holder = StartReadyHelper();
  EXPECT_EQ(holder->Ask("take NVENC 2 IM 1"), "granted 0 2 1 0 0");
  std::vector<Request> records;
  EXPECT_FALSE(test_support::TakeNow(Observer(), Ask({{"NVENC", 1}}), records));
  const unsigned long pid = holder->Pid();
  EXPECT_TRUE(HasRowOf(Observer().Usage(), pid));

  holder->Kill();
  EXPECT_TRUE(test_support::TakeWaiting(Observer(), Ask({{"NVENC", 2}, {"IM", 2}}), records, std::chrono::seconds(5)));
  const MachineUsage usage = Observer().Usage();
  EXPECT_FALSE(HasRowOf(usage, pid));
  EXPECT_EQ(usage.kinds[1].inUse, 2u);
  EXPECT_EQ(usage.kinds[2].inUse, 2u);
  ExpectConsistent(usage);
}

TEST_F(LedgerProcessTest, WaitersAcrossProcessesAreServedInTurnPerKind) {
  auto holder = StartReadyHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  auto first = StartReadyHelper();
  auto second = StartReadyHelper();
  auto other = StartReadyHelper();
  first->Send("wait 10000 NVENC 2");
  ASSERT_EQ(first->ReadLine(), "queued");
  second->Send("wait 10000 NVENC 1");
  ASSERT_EQ(second->ReadLine(), "queued");
  // A later waiter for a kind that nobody ahead asks for goes first.
  EXPECT_EQ(other->Ask("wait 10000 IM 1"), "granted 0 0 1 0 0");
  EXPECT_EQ(Observer().Usage().kinds[1].waiting, 2u);

  // The two units go to the first waiter, though the second asks for fewer.
  EXPECT_EQ(holder->Ask("return"), "returned");
  EXPECT_EQ(first->ReadLine(), "granted 0 2 0 0 0");
  EXPECT_EQ(first->Ask("return"), "returned");
  EXPECT_EQ(second->ReadLine(), "granted 0 1 0 0 0");
}

TEST_F(LedgerProcessTest, AKilledWaiterHoldsNobodyBack) {
  auto holder = StartReadyHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  auto first = StartReadyHelper();
  auto second = StartReadyHelper();
  first->Send("wait 10000 NVENC 2");
  ASSERT_EQ(first->ReadLine(), "queued");
  second->Send("wait 10000 NVENC 1");
  ASSERT_EQ(second->ReadLine(), "queued");

  first->Kill();
  EXPECT_EQ(holder->Ask("return"), "returned");
  EXPECT_EQ(second->ReadLine(), "granted 0 1 0 0 0");
  const MachineUsage usage = Observer().Usage();
  EXPECT_EQ(usage.kinds[1].waiting, 0u);
  ExpectConsistent(usage);
}

// A dead waiter's place in the queue goes with its slot: a joiner that
// takes the slot over before any sweep inherits no ticket of it.
TEST_F(LedgerProcessTest, ADeadWaitersTicketsHoldNobodyBackOnceItsSlotIsReused) {
  Observer();
  auto holder = StartReadyHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  auto waiter = StartReadyHelper();
  waiter->Send("wait 10000 NVENC 1");
  ASSERT_EQ(waiter->ReadLine(), "queued");
  waiter->Kill();
  auto joiner = StartReadyHelper();
  EXPECT_EQ(holder->Ask("return"), "returned");
  std::vector<Request> records;
  EXPECT_TRUE(test_support::TakeWaiting(Observer(), Ask({{"NVENC", 1}}), records, std::chrono::milliseconds(500)));
  EXPECT_EQ(Observer().Usage().kinds[1].waiting, 0u);
}

// A process killed inside the table lock: the next locker takes the lock over,
// the dead slot is reclaimed whole, and no unit is lost or counted twice.
TEST_F(LedgerProcessTest, AProcessKilledInsideTheLockLosesNoUnit) {
  struct Case {
    int line;
    const char* point;
    const char* take;  // the grant that it dies in
  };
  const Case cases[] = {
      {__LINE__, "locked 1", "take NVENC 1 IM 1"},
      {__LINE__, "between-kinds 1", "take NVENC 1 IM 1"},
      {__LINE__, "between-kinds 2", "take NVENC 1 IM 1"},
      {__LINE__, "before-unlock 1", "take NVENC 1 IM 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.point);
    auto dying = StartReadyHelper();
    ASSERT_EQ(dying->Ask("take CPU 3"), "granted 3 0 0 0 0");
    ASSERT_EQ(dying->Ask(std::string("arm ") + c.point), "armed");
    dying->Send(c.take);
    EXPECT_EQ(dying->Reap(), -1);

    const MachineUsage usage = Observer().Usage();
    ExpectConsistent(usage);
    ASSERT_EQ(usage.processes.size(), 1u);
    std::vector<Request> records;
    EXPECT_TRUE(test_support::TakeNow(Observer(), Ask({{"CPU", 4}, {"NVENC", 2}, {"IM", 2}}), records));
    Observer().Return(records);
    auto next = StartReadyHelper();
    EXPECT_EQ(next->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  }
}

TEST_F(LedgerProcessTest, AProcessKilledWhileReclaimingADeadSlotLosesNoUnit) {
  Observer();
  auto dead = StartReadyHelper();
  ASSERT_EQ(dead->Ask("take CPU 2 NVENC 2 IM 1"), "granted 2 2 1 0 0");
  dead->Kill();
  // Its join reclaims the dead slot, and it dies with two kinds cleared.
  auto dying = StartHelper({"reclaiming", "2"});
  EXPECT_EQ(dying->Reap(), -1);

  const MachineUsage usage = Observer().Usage();
  ExpectConsistent(usage);
  EXPECT_EQ(usage.processes.size(), 1u);
  for (const auto& kind : usage.kinds) {
    EXPECT_EQ(kind.inUse, 0u) << kind.type;
  }
}

// Four processes loop grants and returns of mixed kinds, some of them
// waiting; one at a time is killed, after a random number of returns or at a
// random point inside the lock, and replaced. After each kill the units in
// use are what the live processes hold; at the end none are in use.
TEST_F(LedgerProcessTest, RandomKillsOfFourLoopingProcessesLoseNoUnit) {
#if defined(_WIN32)
  // Starting a process costs far more there, under Wine most of all.
  constexpr int kKills = 30;
#else
  constexpr int kKills = 200;
#endif
  const std::string loop = "loop 400 ";
  std::mt19937 random(20261225);
  const char* const points[] = {"locked", "between-kinds", "before-unlock"};
  std::vector<std::unique_ptr<HelperProcess>> helpers(4);
  unsigned int seed = 1;
  const auto startLooping = [&](std::unique_ptr<HelperProcess>& helper) {
    helper = random() % 2 == 0 ? StartReadyHelper()
                               : StartReadyHelper({points[random() % 3], std::to_string(1 + random() % 600)});
    helper->Send(loop + std::to_string(seed++));
  };
  const std::uint32_t firstReturn = Observer().ReturnCount();
  for (auto& helper : helpers) {
    startLooping(helper);
  }
  int loopsDone = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    std::string line;
    for (auto& helper : helpers) {
      if (helper->TryReadLine(line)) {
        ++loopsDone;
        helper->Send(loop + std::to_string(seed++));
      }
    }
    // Killed after 1 to 200 more returns across the machine, unless its own
    // seam killed it first.
    const std::uint32_t from = Observer().ReturnCount();
    const std::uint32_t returns = 1 + random() % 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::uint32_t seen = from; seen - from < returns && std::chrono::steady_clock::now() < deadline;
         seen = Observer().ReturnCount()) {
      // Nobody wakes a process that does not wait: it looks every millisecond.
      Observer().SleepForReturn(Observer().WakeCount(), Quendix::Core::kLedgerAllKinds, std::chrono::milliseconds(1));
    }
    auto& victim = helpers[random() % helpers.size()];
    const unsigned long pid = victim->Pid();
    victim->Kill();
    const MachineUsage usage = Observer().Usage();
    EXPECT_FALSE(HasRowOf(usage, pid));
    ExpectConsistent(usage);
    startLooping(victim);
  }
  for (auto& helper : helpers) {
    std::string line;
    if (helper->TryReadLine(line, std::chrono::seconds(30)) && line.rfind("looped", 0) == 0) {
      ++loopsDone;
    }
    helper->Kill();
  }
  const MachineUsage usage = Observer().Usage();
  EXPECT_EQ(usage.processes.size(), 1u);
  for (const auto& kind : usage.kinds) {
    EXPECT_EQ(kind.inUse, 0u) << kind.type;
  }
  const std::uint32_t returns = Observer().ReturnCount() - firstReturn;
  std::cout << "kills " << kKills << ", whole loops " << loopsDone << ", returns and reclaims " << returns << "\n";
  EXPECT_GT(returns, 50u * kKills);
}

// A process that leaves the table holding units gives them back to the
// machine's totals, as one that dies does.
TEST_F(LedgerProcessTest, AProcessThatLeavesHoldingUnitsGivesThemBack) {
  auto leaver = std::make_unique<MachineLedger>(m_options, kCapacityArray);
  std::vector<Request> records;
  ASSERT_TRUE(test_support::TakeNow(*leaver, Ask({{"NVENC", 2}, {"CPU", 3}}), records));
  auto other = StartReadyHelper();
  EXPECT_EQ(other->Ask("take NVENC 1"), "refused");
  leaver.reset();
  EXPECT_EQ(other->Ask("take NVENC 2 CPU 4"), "granted 4 2 0 0 0");
  const MachineUsage usage = Observer().Usage();
  EXPECT_EQ(usage.kinds[0].inUse, 4u);
  EXPECT_EQ(usage.kinds[1].inUse, 2u);
  ExpectConsistent(usage);
}

TEST_F(LedgerProcessTest, AFullTableRefusesAJoinUntilAProcessDies) {
  m_options.maxProcesses = 2;
  Observer();
  auto second = StartReadyHelper();
  auto third = StartHelper();
  EXPECT_THAT(third->ReadLine(), AllOf(StartsWith("unavailable"), HasSubstr("is full"), HasSubstr(Path())));
  EXPECT_EQ(third->Reap(), 3);

  second->Kill();
  auto fourth = StartReadyHelper();
  EXPECT_EQ(fourth->Ask("take NVENC 2"), "granted 0 2 0 0 0");
}

#if !defined(_WIN32)

// Liveness comes from the slot locks alone: a recorded pid of a live process
// keeps no slot whose lock is free, and a bogus pid loses none whose lock is
// held.
TEST_F(LedgerProcessTest, ASlotLivesByItsLockNotByItsPid) {
  Observer();
  auto holder = StartReadyHelper();
  ASSERT_EQ(holder->Ask("take IM 1"), "granted 0 0 1 0 0");
  {
    Table table(Path());
    const std::uint32_t forged = table.Header().slotCount - 1;
    table.Slot(forged).pid = static_cast<std::uint32_t>(getppid());
    table.Slot(forged).held[1] = 2;
    table.Slot(forged).state = Quendix::Core::kSlotLive;
    table.Header().slotsUsed = forged + 1;
    table.Header().inUse[1] = 2;
    table.Slot(table.SlotOf(holder->Pid())).pid = 0x7ffffffe;
  }
  std::vector<Request> records;
  EXPECT_TRUE(test_support::TakeWaiting(Observer(), Ask({{"NVENC", 2}}), records, std::chrono::seconds(5)));
  const MachineUsage usage = Observer().Usage();
  EXPECT_FALSE(HasRowOf(usage, getppid()));
  EXPECT_TRUE(HasRowOf(usage, 0x7ffffffe));
  EXPECT_EQ(usage.kinds[2].inUse, 1u);
  ExpectConsistent(usage);
}

// A table of another layout is rebuilt when no process uses it, and refused
// while one does (a lock on the presence byte, which every layout takes).
TEST_F(LedgerProcessTest, ATableOfAnotherLayoutIsRebuiltOnlyWhenUnused) {
  {
    const int fd = open(Path().c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    LedgerHeader old{};
    old.magic = Quendix::Core::kLedgerMagic;
    old.layoutVersion = 0;
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(pwrite(fd, &old, sizeof old, 0), static_cast<ssize_t>(sizeof old));
    ASSERT_TRUE(test_support::LockLedgerByte(fd, F_RDLCK, Quendix::Core::kLedgerPresenceByte));
    auto refused = StartHelper();
    EXPECT_THAT(refused->ReadLine(),
                AllOf(StartsWith("unavailable"), HasSubstr("layout version 0"), HasSubstr("another process uses it")));
    close(fd);
  }
  test_support::CapturingSink sink;
  std::vector<Request> records;
  EXPECT_TRUE(test_support::TakeNow(Observer(), Ask({{"NVENC", 2}}), records));
  bool rebuilt = false;
  for (const auto& line : sink.TakeTexts()) {
    rebuilt = rebuilt || line.find("Rebuilding the ledger file " + Path() + ", which has layout version 0") == 0;
  }
  EXPECT_TRUE(rebuilt);
}

// A table that is not one this process can trust, however it came to be,
// is refused with the reason while another process holds the file open,
// and built anew by the first joiner once none does.
TEST_F(LedgerProcessTest, UntrustedTablesAreRebuiltOnlyWhenUnusedSayingWhy) {
  struct Case {
    int line;
    const char* why;
    std::function<void(const std::string& path)> spoil;
  };
  const auto inHeader = [](std::function<void(LedgerHeader&)> write) {
    return [write](const std::string& path) {
      Table table(path);
      write(table.Header());
    };
  };
  const Case cases[] = {
      {__LINE__, "is no ledger of this library", inHeader([](LedgerHeader& header) { ++header.magic; })},
      {__LINE__, "is not whole", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 10), 0); }},
      {__LINE__, "is not whole", inHeader([](LedgerHeader& header) { header.slotCount = 0; })},
      {__LINE__, "has an unknown state", inHeader([](LedgerHeader& header) { header.state = 77; })},
      {__LINE__, "is corrupt", inHeader([](LedgerHeader& header) { header.slotsUsed = header.slotCount + 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.why);
    unlink(Path().c_str());
    { MachineLedger built(m_options, kCapacityArray); }
    c.spoil(Path());
    {
      const int fd = open(Path().c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(test_support::LockLedgerByte(fd, F_RDLCK, Quendix::Core::kLedgerPresenceByte));
      auto refused = StartHelper();
      EXPECT_THAT(refused->ReadLine(),
                  AllOf(StartsWith("unavailable"), HasSubstr(c.why), HasSubstr("another process uses it")));
      close(fd);
    }
    test_support::CapturingSink sink;
    std::vector<Request> records;
    EXPECT_TRUE(test_support::TakeNow(Observer(), Ask({{"NVENC", 2}}), records));
    bool rebuilt = false;
    for (const auto& line : sink.TakeTexts()) {
      rebuilt = rebuilt || line.find("Rebuilding the ledger file " + Path() + ", which " + c.why) == 0;
    }
    EXPECT_TRUE(rebuilt);
    m_observer.reset();
  }
}

TEST_F(LedgerProcessTest, UnsafeFilesAreRefusedNamingPathAndOwner) {
  struct Case {
    int line;
    const char* why;
    bool needsRoot;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {__LINE__, "writable by others", false,
       [](const std::string& path) {
         close(open(path.c_str(), O_RDWR | O_CREAT, 0600));
         chmod(path.c_str(), 0666);
       }},
      {__LINE__, "is a symbolic link", false,
       [](const std::string& path) {
         close(open((path + ".target").c_str(), O_RDWR | O_CREAT, 0600));
         ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
       }},
      {__LINE__, "not a regular file of one link", false,
       [](const std::string& path) {
         close(open(path.c_str(), O_RDWR | O_CREAT, 0600));
         ASSERT_EQ(link(path.c_str(), (path + ".second").c_str()), 0);
       }},
      {__LINE__, "belongs to uid 12345", true,
       [](const std::string& path) {
         close(open(path.c_str(), O_RDWR | O_CREAT, 0600));
         ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.why);
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "skipped (needs root to chown): " << c.why << "\n";
      continue;
    }
    std::system(("rm -f '" + m_folder + "'/media.ledger*").c_str());
    c.make(Path());
    try {
      MachineLedger ledger(m_options, kCapacityArray);
      ADD_FAILURE() << "joined";
    } catch (const LedgerUnavailable& error) {
      EXPECT_THAT(error.what(), AllOf(HasSubstr(Path()), HasSubstr(c.why)));
    }
  }
}

// Sets an environment variable for a scope (unset when `value` is null),
// and puts back what it was.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : m_name(name) {
    const char* const before = std::getenv(name);
    m_had = before != nullptr;
    m_before = m_had ? before : "";
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    if (m_had) {
      setenv(m_name.c_str(), m_before.c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }

 private:
  std::string m_name;
  bool m_had = false;
  std::string m_before;
};

// A name, a folder or a default folder that cannot hold the table is
// refused with the reason, before any table is made.
TEST_F(LedgerProcessTest, UnusableNamesAndFoldersAreRefusedSayingWhy) {
  struct Case {
    int line;
    std::string name;
    std::string folder;     // "" for the default folder
    const char* runtime;    // XDG_RUNTIME_DIR, for the default folder
    const char* temporary;  // TMPDIR, for the default folder
    std::function<void(const std::string& folder)> make;
    const char* why;
  };
  const std::string runtime = m_folder + "/runtime";
  const std::string missing = m_folder + "/missing";
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {__LINE__, std::string(65, 'a'), m_folder, nullptr, nullptr, nothing, "is not 1 to 64"},
      {__LINE__, "media/other", m_folder, nullptr, nullptr, nothing, "is not 1 to 64"},
      {__LINE__, "media", missing, nullptr, nullptr, nothing, "Cannot open the ledger folder"},
      {__LINE__, "media", "", missing.c_str(), nullptr, nothing, "Cannot read the ledger folder"},
      {__LINE__, "media", "", runtime.c_str(), nullptr,
       [&](const std::string&) { ASSERT_EQ(symlink(m_folder.c_str(), runtime.c_str()), 0); }, "is not a directory"},
      {__LINE__, "media", "", nullptr, missing.c_str(), nothing, "Cannot create the ledger folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.why);
    std::system(("rm -rf '" + runtime + "'").c_str());
    c.make(c.folder);
    const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", c.runtime);
    const ScopedEnvironment temporaryFolder("TMPDIR", c.temporary);
    m_options.name = c.name;
    m_options.folder = c.folder;
    try {
      MachineLedger ledger(m_options, kCapacityArray);
      ADD_FAILURE() << "joined";
    } catch (const LedgerUnavailable& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.why));
    }
  }
  // The runtime folder is used when it is the user's alone.
  std::system(("rm -rf '" + runtime + "'").c_str());
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime.c_str());
  m_options.name = "media";
  m_options.folder.clear();
  EXPECT_EQ(MachineLedger(m_options, kCapacityArray).Path(), runtime + "/media.ledger");
}

// As root: a runtime folder of another user, a file of another owner in or
// out of this process's groups, a folder on a read-only file system.
TEST_F(LedgerProcessTest, OwnersGroupsAndReadOnlyFoldersDecideTheJoin) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away and to mount";
  }
  const std::string runtime = m_folder + "/runtime";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(chown(runtime.c_str(), 12345, 12345), 0);
  {
    const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", runtime.c_str());
    m_options.folder.clear();
    try {
      MachineLedger ledger(m_options, kCapacityArray);
      ADD_FAILURE() << "joined a folder of another user";
    } catch (const LedgerUnavailable& error) {
      EXPECT_THAT(error.what(), HasSubstr("belongs to uid 12345"));
    }
    m_options.folder = m_folder;
  }
  // Shared with the group: a file of another owner is joined when its group
  // is this process's, and refused otherwise.
  m_options.shareWithGroup = true;
  for (const bool mine : {true, false}) {
    SCOPED_TRACE(mine ? "a group of this process" : "another group");
    unlink(Path().c_str());
    close(open(Path().c_str(), O_RDWR | O_CREAT, 0660));
    ASSERT_EQ(chown(Path().c_str(), 12345, mine ? getegid() : 12346), 0);
    if (mine) {
      EXPECT_NO_THROW(MachineLedger(m_options, kCapacityArray));
    } else {
      EXPECT_THROW(MachineLedger(m_options, kCapacityArray), LedgerUnavailable);
    }
  }
  const std::string mount = m_folder + "/readonly";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  if (std::system(("mount -t tmpfs -o ro,size=64k,mode=0700 tmpfs '" + mount + "'").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs";
  }
  m_options.folder = mount;
  try {
    MachineLedger ledger(m_options, kCapacityArray);
    ADD_FAILURE() << "joined on a read-only file system";
  } catch (const LedgerUnavailable& error) {
    EXPECT_THAT(error.what(), AllOf(HasSubstr("Cannot open the ledger file"), HasSubstr("Read-only")));
  }
  EXPECT_EQ(std::system(("umount '" + mount + "'").c_str()), 0);
}

// The file's mode is what sharing asks for, whatever the host's umask.
TEST_F(LedgerProcessTest, TheFilesModeIgnoresTheUmask) {
  struct Case {
    int line;
    bool shareWithGroup;
    mode_t mask;
    mode_t mode;
  };
  const Case cases[] = {
      {__LINE__, false, 077, 0600},
      {__LINE__, true, 077, 0660},
      {__LINE__, true, 0, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    unlink(Path().c_str());
    m_options.shareWithGroup = c.shareWithGroup;
    const mode_t before = umask(c.mask);
    {
      MachineLedger ledger(m_options, kCapacityArray);
      struct stat status {};
      ASSERT_EQ(stat(Path().c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, c.mode);
    }
    umask(before);
  }
}

TEST_F(LedgerProcessTest, TheDefaultFolderAndFileAreTheUsersAlone) {
  const char* const runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  const char* const temporary = std::getenv("TMPDIR");
  const std::string savedTemporary = temporary != nullptr ? temporary : "";
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", m_folder.c_str(), 1);
  // However wide the host's umask lets files be.
  const mode_t umaskBefore = umask(0);
  m_options.folder.clear();
  {
    MachineLedger ledger(m_options, kCapacityArray);
    const std::string folder = m_folder + "/quendix-" + std::to_string(geteuid());
    struct stat status {};
    ASSERT_EQ(lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat((folder + "/media.ledger").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(ledger.Path(), folder + "/media.ledger");
  }
  // A default folder open to others, or to its group alone, is refused.
  for (const mode_t open : {0777, 0750}) {
    chmod((m_folder + "/quendix-" + std::to_string(geteuid())).c_str(), open);
    EXPECT_THROW(MachineLedger(m_options, kCapacityArray), LedgerUnavailable) << std::oct << open;
  }
  umask(umaskBefore);
  if (!savedRuntime.empty()) {
    setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  }
  if (savedTemporary.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", savedTemporary.c_str(), 1);
  }
}

// Counts that no process could have written make the table refuse every
// grant rather than oversubscribe, with an ERROR line on how to recover; the
// first process to open it once nobody uses it builds it anew.
// A process killed while it sleeps for the table lock leaves at most the
// lock's contended mark, which the next unlock clears: the holdings after
// it are unmarked and their unlocks wake nobody. The lock is held for the
// sleeper in the test process's name, written into the mapping.
TEST_F(LedgerProcessTest, AProcessKilledAsleepForTheLockLeavesNoLastingMark) {
  using Quendix::Core::kLockContended;
  using Quendix::Core::kLockCountOne;
  using Quendix::Core::kLockHolderMask;
  Observer();
  auto sleeper = StartReadyHelper();
  Table table(Path());
  std::atomic<std::uint32_t>& word = table.Header().lockWord;
  const std::uint32_t observerMark = table.SlotOf(getpid()) + 1;
  const std::uint32_t free = word.load();
  ASSERT_EQ(free & kLockHolderMask, 0u);
  word.store(free + kLockCountOne + observerMark);
  sleeper->Send("take NVENC 1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((word.load() & kLockContended) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_NE(word.load() & kLockContended, 0u);
  // Asleep, waking every check to see its holder live.
  sleeper->Kill();
  // The unlock, as the holder's own.
  word.fetch_and(~(kLockHolderMask | kLockContended));
  auto next = StartReadyHelper();
  EXPECT_EQ(next->Ask("take NVENC 1"), "granted 0 1 0 0 0");
  ExpectConsistent(Observer().Usage());
  EXPECT_EQ(word.load() & (kLockContended | kLockHolderMask), 0u);
}

TEST_F(LedgerProcessTest, ACorruptTableRefusesGrantsUntilRebuilt) {
  struct Case {
    int line;
    const char* what;
    std::function<void(Table&, pid_t helper)> spoil;
    std::function<void(MachineLedger&)> use;
  };
  const auto takeNvenc = [](MachineLedger& ledger) {
    std::vector<Request> records;
    test_support::TakeNow(ledger, Ask({{"NVENC", 1}}), records);
  };
  // The helper holds 1 of 2 IM: a grant of both is over capacity unless the
  // spoiled table is caught before it.
  const auto takeBothIm = [](MachineLedger& ledger) {
    std::vector<Request> records;
    test_support::TakeNow(ledger, Ask({{"IM", 2}}), records);
  };
  const Case cases[] = {
      {__LINE__, "in use above capacity", [](Table& table, pid_t) { table.Header().inUse[1] = 3; }, takeNvenc},
      {__LINE__, "a process above capacity",
       [](Table& table, pid_t helper) { table.Slot(table.SlotOf(helper)).held[2] = 3; },
       [](MachineLedger& ledger) { ledger.Usage(); }},
      {__LINE__, "this process's counts overwritten",
       [](Table& table, pid_t) { table.Slot(table.SlotOf(getpid())).held[1] = 1; }, takeNvenc},
      {__LINE__, "the total in use lowered", [](Table& table, pid_t) { table.Header().inUse[2] = 0; }, takeBothIm},
      {__LINE__, "a process's count lowered",
       [](Table& table, pid_t helper) { table.Slot(table.SlotOf(helper)).held[2] = 0; }, takeBothIm},
      {__LINE__, "a holding process's slot marked free",
       [](Table& table, pid_t helper) { table.Slot(table.SlotOf(helper)).state = Quendix::Core::kSlotFree; },
       takeBothIm},
      {__LINE__, "the slots used lowered", [](Table& table, pid_t) { table.Header().slotsUsed = 1; }, takeBothIm},
      {__LINE__, "a capacity raised", [](Table& table, pid_t) { table.Header().capacity[2] = 10; }, takeBothIm},
      {__LINE__, "the check of the capacities overwritten", [](Table& table, pid_t) { ++table.Header().capacityCheck; },
       [](MachineLedger& ledger) { ledger.Usage(); }},
      {__LINE__, "a slot above the slots used written",
       [](Table& table, pid_t) { table.Slot(table.Header().slotCount - 1).held[0] = 1; },
       [](MachineLedger& ledger) { ledger.Usage(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.what);
    Observer();
    auto helper = StartReadyHelper();
    ASSERT_EQ(helper->Ask("take IM 1"), "granted 0 0 1 0 0");
    {
      Table table(Path());
      c.spoil(table, helper->Pid());
    }
    test_support::CapturingSink sink;
    EXPECT_THROW(c.use(Observer()), LedgerUnavailable);
    bool told = false;
    for (const auto& line : sink.TakeLines()) {
      told = told || (line.severity == google::GLOG_ERROR &&
                      line.text.find("To recover, stop every process") != std::string::npos);
    }
    EXPECT_TRUE(told);
    // It stays refused, for every process and every use: the snapshot, a
    // wait's queueing, the watch's sweeps.
    EXPECT_THROW(Observer().Usage(), LedgerUnavailable);
    EXPECT_THROW(Observer().Enqueue(1u << 1), LedgerUnavailable);
    EXPECT_THROW(Observer().OtherProcesses(), LedgerUnavailable);
    EXPECT_THROW(Observer().SweepDead(), LedgerUnavailable);
    EXPECT_THAT(helper->Ask("take NVENC 1"), StartsWith("unavailable"));
    auto late = StartHelper();
    EXPECT_THAT(late->ReadLine(), AllOf(StartsWith("unavailable"), HasSubstr("is corrupt")));

    helper->Kill();
    m_observer.reset();
    std::vector<Request> records;
    EXPECT_TRUE(test_support::TakeNow(Observer(), Ask({{"NVENC", 2}, {"IM", 2}}), records));
    Observer().Return(records);
  }
}

// Random writes into the header, as a buggy process would make them (all
// but the lock word, whose holder a write can forge: that holds grants up
// and oversubscribes nothing): whatever a write did, no grant puts more
// units in use than the slots, read from outside, can hold.
TEST_F(LedgerProcessTest, NoWriteIntoTheHeaderOversubscribes) {
  std::mt19937 random(20261230);
  const std::size_t lockWord = offsetof(LedgerHeader, lockWord) / 4;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto helper = StartReadyHelper();
    ASSERT_EQ(helper->Ask("take IM 1 NVENC 1"), "granted 0 1 1 0 0");
    std::size_t word = lockWord;
    while (word == lockWord) {
      word = random() % (sizeof(LedgerHeader) / 4);
    }
    const std::uint32_t values[] = {0, 1, 10, static_cast<std::uint32_t>(random()), 0xffffffffu};
    {
      Table table(Path());
      reinterpret_cast<std::uint32_t*>(&table.Header())[word] = values[random() % 5];
    }
    std::vector<Request> records;
    try {
      test_support::TakeNow(Observer(), Ask({{"IM", 2}}), records);
      test_support::TakeNow(Observer(), Ask({{"NVENC", 2}, {"CPU", 1}}), records);
    } catch (const LedgerUnavailable&) {
    }
    helper->Ask("take IM 1 NVENC 1");
    {
      Table table(Path());
      const MachineLedger::Capacities truth = kCapacityArray;
      for (std::size_t kind = 0; kind < truth.size(); ++kind) {
        unsigned int held = 0;
        for (std::uint32_t slot = 0; slot < m_options.maxProcesses; ++slot) {
          held += table.Slot(slot).held[kind];
        }
        EXPECT_LE(held, truth[kind]) << "kind " << kind << ", word " << word;
      }
    }
    helper->Kill();
    m_observer.reset();
  }
}

// A ledger file removed or replaced while processes use it: no process
// builds or joins a second table at its path until they have all ended, and
// each of them says so once.
TEST_F(LedgerProcessTest, ARemovedOrReplacedFileNeverSplitsTheBudget) {
  struct Case {
    int line;
    const char* what;
    std::function<void(const std::string& folder, const std::string& path)> change;
  };
  const Case cases[] = {
      {__LINE__, "the file removed", [](const std::string&, const std::string& path) { unlink(path.c_str()); }},
      {__LINE__, "the file replaced by a copy of itself",
       [](const std::string&, const std::string& path) {
         ASSERT_EQ(
             std::system(("cp '" + path + "' '" + path + ".copy' && mv '" + path + ".copy' '" + path + "'").c_str()),
             0);
       }},
      {__LINE__, "the folder removed and made again",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(std::system(("rm -rf '" + folder + "' && mkdir -m 0700 '" + folder + "'").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line << ": " << c.what);
    auto holder = StartReadyHelper();
    ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
    Observer();
    c.change(m_folder, Path());
    auto joiner = StartHelper();
    EXPECT_THAT(joiner->ReadLine(), AllOf(StartsWith("unavailable"), HasSubstr("was removed or replaced")));
    test_support::CapturingSink sink;
    Observer().Usage();
    bool told = false;
    for (const auto& line : sink.TakeLines()) {
      told = told || (line.severity == google::GLOG_ERROR &&
                      line.text.find("while this process uses it") != std::string::npos &&
                      line.text.find(Path()) != std::string::npos);
    }
    EXPECT_TRUE(told);
    EXPECT_THAT(holder->Ask("take NVENC 1"), "refused");
    // Once the processes of the old table have ended, the path serves again.
    holder->Kill();
    m_observer.reset();
    auto next = StartReadyHelper();
    EXPECT_EQ(next->Ask("take NVENC 2"), "granted 0 2 0 0 0");
    next->Kill();
  }
}

// A join on a full file system is refused with LedgerUnavailable, not ended
// by SIGBUS at the first write into a hole of the table, and leaves no table
// of holes behind. Needs a mount: root, as in CI.
TEST_F(LedgerProcessTest, AFullFileSystemRefusesTheJoin) {
  const std::string mount = m_folder + "/small";
  ASSERT_EQ(mkdir(mount.c_str(), 0700), 0);
  if (geteuid() != 0 || std::system(("mount -t tmpfs -o size=64k,mode=0700 tmpfs '" + mount + "'").c_str()) != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  // Filled to the last block, with the kind of failure left to the join.
  std::system(("dd if=/dev/zero of='" + mount + "/filler' bs=4k 2>/dev/null").c_str());
  HelperProcess joiner({mount, "media", "8", kCapacities});
  std::string line = joiner.ReadLine();
  const int status = joiner.Reap();
  EXPECT_THAT(line, AllOf(StartsWith("unavailable"), HasSubstr("Cannot reserve")));
  EXPECT_EQ(status, 3) << "the joiner died instead of refusing";
  struct stat status_ {};
  if (stat((mount + "/media.ledger").c_str(), &status_) == 0) {
    EXPECT_EQ(status_.st_size, 0);
  }
  EXPECT_EQ(std::system(("umount '" + mount + "'").c_str()), 0);
}

// Options that no table can have are refused before any file is made.
TEST_F(LedgerProcessTest, BadOptionsLeaveNoFile) {
  for (const unsigned int processes : {0u, Quendix::Core::kLedgerMaxSlots + 1}) {
    m_options.maxProcesses = processes;
    EXPECT_THROW(MachineLedger(m_options, kCapacityArray), LedgerUnavailable) << processes;
    struct stat status {};
    EXPECT_NE(stat(Path().c_str(), &status), 0) << processes;
  }
}

// A process whose monotonic clock is far ahead (its own time namespace, as
// a container or a restored checkpoint may have) holds up no other
// process's sweeps: the units of a killed holder still reach a waiter.
TEST_F(LedgerProcessTest, AProcessInAnotherClockHoldsUpNoSweep) {
  if (geteuid() != 0 || std::system("unshare -T --monotonic 1000000 true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and time namespaces";
  }
  auto holder = StartReadyHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  Observer();
  auto ahead = StartHelper({}, {"unshare", "-T", "--monotonic", "1000000"});
  ASSERT_THAT(ahead->ReadLine(), StartsWith("ready"));
  // Its refusal sweeps, at its own time.
  ASSERT_EQ(ahead->Ask("take NVENC 1"), "refused");
  holder->Kill();
  std::vector<Request> records;
  EXPECT_TRUE(test_support::TakeWaiting(Observer(), Ask({{"NVENC", 2}}), records, std::chrono::seconds(5)));
}

// Random operations of several processes on one ledger: grants, waits and
// returns, children forked without exec that return or take what they
// inherited, new processes, kills, stops and the file's removal. After every
// step, read from outside with no lock (so also while a process is stopped
// inside it): no kind of any table that was at the path has more units in
// its slots than its capacity. At the end, once every process is gone,
// nothing is in use.
TEST_F(LedgerProcessTest, RandomOperationsOfForkedKilledStoppedProcessesNeverOversubscribe) {
  for (const unsigned int seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    struct Member {
      std::unique_ptr<HelperProcess> process;
      int table;  // which of `tables` it joined
    };
    std::vector<Member> members;
    std::vector<std::unique_ptr<Table>> tables;
    int current = -1;  // the table at the path, or -1 once its file was removed
    const auto livesOn = [&](int table) {
      return std::count_if(members.begin(), members.end(), [table](const Member& m) { return m.table == table; });
    };
    const auto check = [&](const std::string& after) {
      for (std::size_t table = 0; table < tables.size(); ++table) {
        for (std::size_t kind = 0; tables[table] && kind < kCapacityArray.size(); ++kind) {
          unsigned int held = 0;
          for (std::uint32_t slot = 0; slot < m_options.maxProcesses; ++slot) {
            held += tables[table]->Slot(slot).held[kind];
          }
          ASSERT_LE(held, kCapacityArray[kind]) << "table " << table << ", kind " << kind << ", after " << after;
        }
      }
    };
    const auto start = [&] {
      auto process = StartHelper();
      const std::string line = process->ReadLine();
      if (current == -1 && !members.empty()) {
        // The removed file's table is still used: no second one is made.
        EXPECT_THAT(line, HasSubstr("was removed or replaced"));
        return;
      }
      ASSERT_THAT(line, StartsWith("ready"));
      if (current == -1) {
        tables.push_back(std::make_unique<Table>(Path()));
        current = static_cast<int>(tables.size()) - 1;
      }
      members.push_back(Member{std::move(process), current});
    };
    const char* const kinds[] = {"CPU", "NVENC", "IM"};
    const auto someUnits = [&] {
      std::string asked;
      for (int request = 0; request < 1 + static_cast<int>(random() % 2); ++request) {
        asked += std::string(" ") + kinds[random() % 3] + " " + std::to_string(1 + random() % 2);
      }
      return asked;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int step = 0; step < 120 && std::chrono::steady_clock::now() < deadline; ++step) {
      if (members.empty()) {
        start();
        continue;
      }
      Member& member = members[random() % members.size()];
      const unsigned int pick = random() % 12;
      std::string what;
      if (pick < 3) {
        what = "take" + someUnits();
        member.process->Ask(what);
      } else if (pick == 3) {
        what = "wait 5" + someUnits();
        // A wait that queues says so before its answer.
        if (member.process->Ask(what) == "queued") {
          EXPECT_THAT(member.process->ReadLine(), AnyOf(StartsWith("granted"), StartsWith("timeout")));
        }
      } else if (pick == 4) {
        what = "return";
        member.process->Ask(what);
      } else if (pick == 5) {
        what = "loop 30 " + std::to_string(random());
        member.process->Ask(what);
      } else if (pick == 6) {
        what = random() % 2 == 0 ? "fork return" : "fork take" + someUnits();
        EXPECT_THAT(member.process->Ask(what), StartsWith("forked"));
      } else if (pick == 7 && members.size() < 5) {
        what = "a process started";
        start();
      } else if (pick == 8) {
        // Often in the middle of grants, and so at times inside the lock.
        what = "a kill";
        if (random() % 2 == 0) {
          member.process->Send("loop 300 " + std::to_string(random()));
        }
        member.process->Kill();
        members.erase(members.begin() + (&member - members.data()));
      } else if (pick == 9) {
        what = "a stop in the middle of grants";
        const auto pid = static_cast<pid_t>(member.process->Pid());
        member.process->Send("loop 300 " + std::to_string(random()));
        kill(pid, SIGSTOP);
        check(what);
        kill(pid, SIGCONT);
        EXPECT_EQ(member.process->ReadLine(), "looped 300");
      } else if (pick == 10 && current != -1 && random() % 3 == 0) {
        what = "the file removed";
        unlink(Path().c_str());
        current = -1;
      } else {
        what = "nothing";
      }
      check(what);
      // A removed file's table whose processes have all ended is gone.
      for (std::size_t table = 0; table < tables.size(); ++table) {
        if (static_cast<int>(table) != current && livesOn(static_cast<int>(table)) == 0) {
          tables[table].reset();
        }
      }
    }
    members.clear();
    auto last = StartReadyHelper();
    EXPECT_EQ(last->Ask("take CPU 4 NVENC 2 IM 2 VT_HW 1 AMFENC 1"), "granted 4 2 2 1 1");
    last->Kill();
    unlink(Path().c_str());
  }
}

#endif

}  // namespace
