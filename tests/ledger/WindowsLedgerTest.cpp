// The Windows side of the machine-wide ledger: waits on the table's words
// sleep on kernel objects until a wake, as across processes, and a ledger of
// the machine's namespace is apart from the session's and admits only the
// users that its security descriptor names. Windows only.
#include <windows.h>

#include <aclapi.h>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sddl.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/LedgerFile.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "HelperProcess.h"

namespace {

using Quendix::Core::LedgerFile;
using Quendix::Core::LedgerHeader;
using Quendix::Core::LedgerOptions;
using Quendix::Core::LedgerSlot;
using Quendix::Core::LedgerUnavailable;
using Quendix::Core::MachineLedger;
using test_support::HelperProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCapacities[] = "CPU=8,NVENC=2,IM=2,VT_HW=1,AMFENC=1";

std::string UniqueName(const std::string& what) { return what + "-" + std::to_string(GetCurrentProcessId()); }

// Whether `holds` becomes true within 10 s, looked at every millisecond.
bool Eventually(const std::function<bool()>& holds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= giveUp) {
      return false;
    }
    Sleep(1);
  }
  return true;
}

// A wait on a word of one open of a ledger, woken through another open of
// it, as another process's would be. The change of the word alone does not
// end the sleep, which a wait that looks at the word again would see: only
// the wake does.
TEST(WindowsLedgerWaitTest, AWaitSleepsUntilAWakeNotUntilTheWordChanges) {
  struct Word {
    const char* what;
    std::function<std::atomic<std::uint32_t>&(char* table)> in;
    std::function<void(std::atomic<std::uint32_t>&)> wake;
  };
  const Word words[] = {
      {"the table lock",
       [](char* table) -> std::atomic<std::uint32_t>& { return reinterpret_cast<LedgerHeader*>(table)->lockWord; },
       [](std::atomic<std::uint32_t>& word) { LedgerFile::WakeOne(word); }},
      {"a slot's wake count",
       [](char* table) -> std::atomic<std::uint32_t>& {
         return reinterpret_cast<LedgerSlot*>(table + Quendix::Core::kLedgerHeaderBytes)[3].wakes;
       },
       [](std::atomic<std::uint32_t>& word) { LedgerFile::WakeBits(word, 1); }},
  };
  const std::string name = UniqueName("waits");
  LedgerFile sleeping("", name, false);
  LedgerFile waking("", name, false);
  char* const sleeperTable = static_cast<char*>(sleeping.Map(0));
  char* const wakerTable = static_cast<char*>(waking.Map(0));
  ASSERT_NE(sleeperTable, wakerTable) << "two views of one section";
  for (const Word& word : words) {
    SCOPED_TRACE(word.what);
    std::atomic<std::uint32_t>& sleeperWord = word.in(sleeperTable);
    std::atomic<std::uint32_t>& wakerWord = word.in(wakerTable);
    sleeperWord = 0;
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
      LedgerFile::WaitForBits(sleeperWord, 0, 1, std::chrono::seconds(20));
      returned = true;
    });
    EXPECT_TRUE(Eventually([&] { return LedgerFile::Sleeping(wakerWord) == 1; })) << "the sleeper counts itself";
    wakerWord = 1;
    // The window in which a wait that looks again every millisecond would
    // have seen the change a hundred times; this one cannot return early
    // here, since nothing posts to its semaphore.
    Sleep(100);
    EXPECT_FALSE(returned) << "the change alone woke the sleeper";
    word.wake(wakerWord);
    EXPECT_TRUE(Eventually([&] { return returned.load(); })) << "the wake did not reach the sleeper";
    sleeper.join();
    EXPECT_EQ(LedgerFile::Sleeping(wakerWord), 0u);
  }
}

// The trustees of the access entries of the named object `name`, opened by
// `open` with READ_CONTROL, as SID strings.
std::set<std::string> Trustees(HANDLE object) {
  std::set<std::string> trustees;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return trustees;
  }
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (GetAce(dacl, index, &ace) != 0 && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      LPSTR sid = nullptr;
      if (ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &sid) != 0) {
        trustees.insert(sid);
        LocalFree(sid);
      }
    }
  }
  LocalFree(descriptor);
  return trustees;
}

std::string ThisUser() {
  HANDLE token = nullptr;
  std::array<char, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  std::string sid;
  LPSTR text = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0 &&
      GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) != 0 &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text) != 0) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

MachineLedger::Capacities Capacities() { return MachineLedger::Capacities{8, 2, 2, 1, 1}; }

// The machine's ledger admits the system, the administrators and its
// creator's user, and with shareWithGroup the interactive users too: every
// object of it says so, and says no more. The session's ledger keeps the
// system's default.
TEST(WindowsLedgerNamespaceTest, TheMachinesObjectsAdmitTheIntendedUsersAlone) {
  const std::string user = ThisUser();
  ASSERT_FALSE(user.empty());
  struct Case {
    bool shareWithGroup;
    std::set<std::string> trustees;
  };
  const Case cases[] = {{false, {"S-1-5-18", "S-1-5-32-544", user}},
                        {true, {"S-1-5-18", "S-1-5-32-544", user, "S-1-5-4"}}};
  for (const Case& expected : cases) {
    SCOPED_TRACE(expected.shareWithGroup ? "shared with the interactive users" : "not shared");
    LedgerOptions options;
    options.name = UniqueName(expected.shareWithGroup ? "machine-shared" : "machine");
    options.folder = "Global";
    options.shareWithGroup = expected.shareWithGroup;
    MachineLedger ledger(options, Capacities());
    EXPECT_EQ(ledger.Path(), "Global\\quendix-ledger-" + options.name);
    const std::wstring path(ledger.Path().begin(), ledger.Path().end());
    const HANDLE section = OpenFileMappingW(READ_CONTROL, FALSE, path.c_str());
    const HANDLE join = OpenMutexW(READ_CONTROL, FALSE, (path + L".join").c_str());
    ASSERT_NE(section, nullptr);
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(Trustees(section), expected.trustees);
    EXPECT_EQ(Trustees(join), expected.trustees);
    CloseHandle(section);
    CloseHandle(join);
  }
}

// A process that names the machine's namespace shares the machine's ledger
// with another that does, and not the session's ledger of the same name.
TEST(WindowsLedgerNamespaceTest, TheMachinesLedgerIsApartFromTheSessionsOfTheSameName) {
  const std::string name = UniqueName("apart");
  HelperProcess machineHolder({"Global", name, "8", kCapacities});
  ASSERT_THAT(machineHolder.ReadLine(), StartsWith("ready"));
  ASSERT_EQ(machineHolder.Ask("take NVENC 2"), "granted 0 2 0 0 0");
  HelperProcess sessionHolder({"", name, "8", kCapacities});
  ASSERT_THAT(sessionHolder.ReadLine(), StartsWith("ready"));
  EXPECT_EQ(sessionHolder.Ask("take NVENC 2"), "granted 0 2 0 0 0") << "the session's ledger is another";
  HelperProcess machineJoiner({"Global", name, "8", kCapacities});
  ASSERT_THAT(machineJoiner.ReadLine(), StartsWith("ready"));
  EXPECT_THAT(machineJoiner.Ask("take NVENC 1"), StartsWith("refused")) << "the machine's ledger is one";
  EXPECT_EQ(machineHolder.Ask("return"), "returned");
  EXPECT_EQ(machineJoiner.Ask("take NVENC 1"), "granted 0 1 0 0 0");
}

TEST(WindowsLedgerNamespaceTest, AFolderThatNamesNoNamespaceIsRefused) {
  for (const char* folder : {"C:\\ledgers", "global", "Session"}) {
    SCOPED_TRACE(folder);
    LedgerOptions options;
    options.name = UniqueName("folder");
    options.folder = folder;
    try {
      MachineLedger ledger(options, Capacities());
      ADD_FAILURE() << "joined " << ledger.Path();
    } catch (const LedgerUnavailable& refusal) {
      EXPECT_THAT(refusal.what(), HasSubstr("names no namespace of Windows"));
    }
  }
}

}  // namespace
