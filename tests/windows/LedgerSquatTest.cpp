// A machine-wide ledger's name made first by someone else: the broker that
// would join it checks who owns the existing object and whom it lets in, and
// refuses a foreign one with LedgerUnavailable saying why, instead of taking
// the squatter's table for the machine's. Wine lets a process give an object
// any owner, which stands in for another user's process here; it takes an
// object without an access list (which lets everyone in on Windows) for one
// that lets no one in, so that case is not shown. Windows only.
#include <windows.h>

#include <array>
#include <sddl.h>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::LedgerOptions;
using Quendix::Core::LedgerUnavailable;
using ::testing::HasSubstr;

constexpr wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-1001";

// This process's user, as a SID string.
std::wstring ThisUser() {
  HANDLE token = nullptr;
  std::array<char, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  std::wstring sid;
  LPWSTR text = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0 &&
      GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) != 0 &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text) != 0) {
    sid = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return sid;
}

// A named object made with the security descriptor `sddl`, as a squatter
// makes it; closed with this object.
class Squatted {
 public:
  // `join`: the ledger's join mutex, else its section.
  Squatted(const std::wstring& name, bool join, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr) ==
        0) {
      ADD_FAILURE() << "bad descriptor";
      return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    m_handle = join ? CreateMutexW(&attributes, FALSE, (name + L".join").c_str())
                    : CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096, name.c_str());
    EXPECT_NE(m_handle, nullptr) << "error " << GetLastError();
    LocalFree(descriptor);
  }
  Squatted(const Squatted&) = delete;
  Squatted& operator=(const Squatted&) = delete;
  ~Squatted() { CloseHandle(m_handle); }

 private:
  HANDLE m_handle = nullptr;
};

TEST(LedgerSquatTest, AMachineWideNameMadeByAnotherIsRefused) {
  const std::wstring self = ThisUser();
  ASSERT_FALSE(self.empty());
  const std::wstring other = kOtherUser;
  // Each lets this process in, as a squatter that wants it to join would.
  struct Case {
    const char* what;
    bool join;
    std::wstring sddl;
    const char* why;
  };
  const Case cases[] = {
      {"a section of another user", false, L"O:" + other + L"D:P(A;;GA;;;WD)", "it is owned by S-1-5-21-1-2-3-1001"},
      {"a join mutex of another user", true, L"O:" + other + L"D:P(A;;GA;;;WD)", "it is owned by S-1-5-21-1-2-3-1001"},
      {"a section that lets everyone in", false, L"O:" + self + L"D:P(A;;GA;;;WD)", "its access list lets S-1-1-0 in"},
  };
  int made = 0;
  for (const Case& squat : cases) {
    SCOPED_TRACE(squat.what);
    LedgerOptions options;
    options.folder = "Global";
    options.name = "squat-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made);
    const std::string path = "Global\\quendix-ledger-" + options.name;
    const Squatted squatter(std::wstring(path.begin(), path.end()), squat.join, squat.sddl);
    try {
      const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(options));
      ADD_FAILURE() << "joined the squatted ledger";
    } catch (const LedgerUnavailable& refusal) {
      EXPECT_THAT(refusal.what(), HasSubstr("was not made by this library for its users"));
      EXPECT_THAT(refusal.what(), HasSubstr(squat.why));
    }
  }
}

}  // namespace
