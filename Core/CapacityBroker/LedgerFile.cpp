#include "Core/CapacityBroker/LedgerFile.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"

#if defined(__linux__)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#elif defined(_WIN32)
#include <windows.h>

#include <aclapi.h>
#include <algorithm>
#include <sddl.h>
#include <vector>
#endif

namespace Quendix {
namespace Core {

namespace {

// Being noreturn, it lets callers such as ByteLock end a path here without a return value.
[[noreturn]] void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(LedgerUnavailable() << TagDescription(what));
}

// The name becomes part of a file path or of a kernel object's name, so separators are kept out:
// "render-1" passes, "../x" fails on its first character and "a/b" on its second.
bool IsGoodName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') {
    return false;
  }
  for (const char c : name) {
    const bool good =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!good) {
      return false;
    }
  }
  return true;
}

}  // namespace

void LedgerFile::RefuseInherited() const {
  Unavailable("This process (" + std::to_string(ProcessId()) + ") was forked from process " + std::to_string(m_opener) +
              ", which joined the ledger " + m_path +
              ": the broker inherited from it grants, returns and counts nothing here, and the units that it "
              "holds stay the parent's. Drop the inherited broker and build one of this process's own, which "
              "joins with a slot of its own");
}

#if defined(__linux__)

namespace {

std::string SystemError(const std::string& what, int error) {
  return what + ": " + std::error_code(error, std::generic_category()).message();
}

std::string OwnerName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid also returns 0 but leaves `found` null, so both are tested. The name points
  // into `buffer` and is copied before that goes.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

bool IsOneOfMyGroups(gid_t gid) {
  // The effective group is compared by itself because getgroups need not list it.
  if (gid == getegid()) {
    return true;
  }
  const int count = getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = getgroups(count, groups.data());
  // Should the second getgroups fail, `filled` is -1, the loop does not run and the answer is no.
  for (int i = 0; i < filled; ++i) {
    if (groups[static_cast<std::size_t>(i)] == gid) {
      return true;
    }
  }
  return false;
}

// A folder of this user's alone: a directory, not a link, owned by the
// effective user, with no rights for the group or others.
void CheckPrivateFolder(const std::string& folder) {
  struct stat status {};
  if (lstat(folder.c_str(), &status) != 0) {
    Unavailable(SystemError("Cannot read the ledger folder " + folder, errno));
  }
  if (!S_ISDIR(status.st_mode)) {
    Unavailable("The ledger folder " + folder + " is not a directory (a link is not followed)");
  }
  if (status.st_uid != geteuid()) {
    Unavailable("The ledger folder " + folder + " belongs to " + OwnerName(status.st_uid));
  }
  // The mask keeps the group's and others' bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if ((status.st_mode & 077) != 0) {
    Unavailable("The ledger folder " + folder + " is open to other users");
  }
}

std::string DefaultFolder() {
  // Not set in a process that runs with others' rights: no folder of theirs.
  const char* const runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    CheckPrivateFolder(runtime);
    return runtime;
  }
  const char* const temporary = secure_getenv("TMPDIR");
  // A relative path is passed over, since it would lead processes with different working
  // directories to different ledgers. For uid 1000 without either variable the folder is
  // /tmp/quendix-1000.
  const std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  std::string folder = base + "/quendix-" + std::to_string(geteuid());
  // The mode is narrowed by the umask, never widened: the check below is
  // what counts.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    Unavailable(SystemError("Cannot create the ledger folder " + folder, errno));
  }
  CheckPrivateFolder(folder);
  return folder;
}

// Sets or clears a lock on one byte. False means that another open file description holds a
// conflicting lock, which the waiting command sits out instead; other failures throw, and an
// interrupted call is repeated.
bool ByteLock(int fd, int command, short type, long byte) {
  // The braces also zero l_pid, which the F_OFD_ commands require.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) {
      return true;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EACCES) {
      return false;
    }
    Unavailable(SystemError("Cannot lock a byte of the ledger file", errno));
  }
}

// Whether another open file description holds a lock that a lock of `type`
// on `byte` would conflict with.
bool ByteConflicts(int fd, short type, long byte) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
    Unavailable(SystemError("Cannot probe a lock of the ledger file", errno));
  }
  // The kernel overwrites `lock` with a conflicting lock, or sets only its type to F_UNLCK when
  // there is none. Locks of this object's own description do not conflict with it.
  return lock.l_type != F_UNLCK;
}

// The slot names' key: a hash of the file's path with its folder resolved,
// so that every process that names the same file by any path agrees.
std::string SlotNameKey(const std::string& folder, const std::string& file) {
  char* const resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) {
    Unavailable(SystemError("Cannot resolve the ledger folder " + folder, errno));
  }
  const std::string path = std::string(resolved) + "/" + file;
  std::free(resolved);
  std::uint64_t hash = 0xcbf29ce484222325ull;  // 64-bit FNV-1a
  for (const char c : path) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  }
  std::array<char, 17> hex{};
  std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
  return std::string("quendix-ledger-") + hex.data();
}

// Binds `socket` to the abstract name of `key` and `slot`; false when another
// socket has the name.
bool BindSlotName(int socket, const std::string& key, std::uint32_t slot) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = key + "-" + std::to_string(slot);
  // An abstract name starts with a 0 byte and is not a file.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    return true;
  }
  if (errno == EADDRINUSE) {
    return false;
  }
  Unavailable(SystemError("Cannot hold the slot name of the ledger", errno));
}

int SlotNameSocket() {
  const int made = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (made < 0) {
    Unavailable(SystemError("Cannot make the slot name of the ledger", errno));
  }
  return made;
}

}  // namespace

LedgerFile::LedgerFile(const std::string& folder, const std::string& name, bool shareWithGroup) {
  if (!IsGoodName(name)) {
    Unavailable("The ledger name [" + name + "] is not 1 to 64 of A-Z a-z 0-9 . _ - without a leading dot");
  }
  const bool defaultFolder = folder.empty();
  const std::string where = defaultFolder ? DefaultFolder() : folder;
  m_path = where + "/" + name + ".ledger";
  const int directory = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (defaultFolder ? O_NOFOLLOW : 0));
  if (directory < 0) {
    Unavailable(SystemError("Cannot open the ledger folder " + where, errno));
  }
  const std::string file = name + ".ledger";
  m_nameKey = SlotNameKey(where, file);
  const mode_t mode = shareWithGroup ? 0660 : 0600;
  int error = 0;
  {
    // No child is made between the open and the watch: it would keep the
    // file's description, and the locks on it, past this process's death.
    ForkedChild::Hold hold;
    for (int attempt = 0; attempt < 8 && m_fd < 0; ++attempt) {
      m_fd = openat(directory, file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (m_fd >= 0) {
        // The umask may have narrowed the mode; it is set exactly, and the
        // process-wide umask is left alone.
        if (fchmod(m_fd, mode) != 0) {
          error = errno;
        }
        break;
      }
      if (errno != EEXIST) {
        error = errno;
        break;
      }
      m_fd = openat(directory, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      // Removed between the two opens: create it again.
      if (m_fd < 0 && errno != ENOENT) {
        error = errno;
        break;
      }
    }
    if (m_fd >= 0 && error == 0) {
      ForkedChild::Watch(*this);
    }
  }
  close(directory);
  if (error == ELOOP) {
    Unavailable("The ledger file " + m_path + " is a symbolic link, which is not followed");
  }
  if (m_fd < 0 || error != 0) {
    if (m_fd >= 0) {
      close(m_fd);
    }
    Unavailable(SystemError("Cannot open the ledger file " + m_path, error != 0 ? error : EAGAIN));
  }
  struct stat status {};
  std::string refusal;
  if (fstat(m_fd, &status) != 0) {
    refusal = SystemError("Cannot read the ledger file " + m_path, errno);
  } else if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    refusal = "The ledger file " + m_path + " is not a regular file of one link";
  } else if (status.st_uid != geteuid() && !(shareWithGroup && IsOneOfMyGroups(status.st_gid))) {
    refusal = "The ledger file " + m_path + " belongs to " + OwnerName(status.st_uid);
  } else if ((status.st_mode & S_IWOTH) != 0) {
    refusal = "The ledger file " + m_path + " of " + OwnerName(status.st_uid) + " is writable by others";
  }
  if (!refusal.empty()) {
    Close();
    Unavailable(refusal);
  }
}

LedgerFile::~LedgerFile() { Close(); }

void LedgerFile::Close() noexcept {
  ForkedChild::Hold hold;
  ForkedChild::Forget(*this);
  if (m_mapping != nullptr) {
    munmap(m_mapping, m_mappedBytes);
    m_mapping = nullptr;
  }
  CloseDescriptors();
}

void LedgerFile::CloseDescriptors() noexcept {
  for (int* const descriptor : {&m_fd, &m_slotName}) {
    if (*descriptor >= 0) {
      close(*descriptor);
      *descriptor = -1;
    }
  }
}

void LedgerFile::LetGoInChild() noexcept {
  // Private zero pages in place of the table: whatever the child still
  // reads there is harmless, and nothing that it writes reaches the file.
  if (m_mapping != nullptr && mmap(m_mapping, m_mappedBytes, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    munmap(m_mapping, m_mappedBytes);
    m_mapping = nullptr;
  }
  // The slot name too: held by the child's copy, it would outlive the parent.
  CloseDescriptors();
}

// Waits without a limit. The lock belongs to the open description, so two LedgerFile objects
// exclude each other even within one process, while threads sharing one object do not.
void LedgerFile::LockJoin() { ByteLock(m_fd, F_OFD_SETLKW, F_WRLCK, kLedgerJoinByte); }

void LedgerFile::UnlockJoin() { ByteLock(m_fd, F_OFD_SETLK, F_UNLCK, kLedgerJoinByte); }

// Members hold shared locks on the presence byte, so probing for an exclusive one finds any other
// member but not this object.
bool LedgerFile::OthersPresent() { return ByteConflicts(m_fd, F_WRLCK, kLedgerPresenceByte); }

void LedgerFile::MarkPresent() {
  if (!ByteLock(m_fd, F_OFD_SETLK, F_RDLCK, kLedgerPresenceByte)) {
    Unavailable("Cannot mark this process present in the ledger file " + m_path);
  }
}

bool LedgerFile::TryLockSlot(std::uint32_t slot) {
  // Slot 3 is the byte kLedgerFirstSlotByte + 3. A slot held elsewhere gives false at once; one
  // that this object already holds is granted again.
  return ByteLock(m_fd, F_OFD_SETLK, F_WRLCK, kLedgerFirstSlotByte + static_cast<long>(slot));
}

bool LedgerFile::SlotHeld(std::uint32_t slot) {
  // A slot held by this object itself reads as free, since its own lock is no conflict.
  return ByteConflicts(m_fd, F_WRLCK, kLedgerFirstSlotByte + static_cast<long>(slot));
}

bool LedgerFile::ClaimSlotName(std::uint32_t slot) {
  // No child is made between the socket and its watch (see the open).
  ForkedChild::Hold hold;
  const int named = SlotNameSocket();
  if (!BindSlotName(named, m_nameKey, slot)) {
    close(named);
    return false;
  }
  m_slotName = named;
  return true;
}

bool LedgerFile::SlotNameTaken(std::uint32_t slot) {
  const int probe = SlotNameSocket();
  const bool taken = !BindSlotName(probe, m_nameKey, slot);
  close(probe);
  return taken;
}

std::string LedgerFile::ChangeOnDisk() {
  struct stat mine {};
  struct stat named {};
  if (fstat(m_fd, &mine) != 0 || mine.st_nlink == 0) {
    return "was removed";
  }
  if (stat(m_path.c_str(), &named) != 0) {
    return "was removed";
  }
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    return "was replaced by another file";
  }
  return std::string();
}

std::size_t LedgerFile::Size() {
  struct stat status {};
  if (fstat(m_fd, &status) != 0) {
    Unavailable(SystemError("Cannot read the ledger file " + m_path, errno));
  }
  return static_cast<std::size_t>(status.st_size);
}

void LedgerFile::Resize(std::size_t bytes) {
  if (ftruncate(m_fd, static_cast<off_t>(bytes)) != 0) {
    Unavailable(SystemError("Cannot size the ledger file " + m_path, errno));
  }
  // A hole would be filled only when a page is first written, and a full
  // file system would then end the process with SIGBUS.
  const int reserved = bytes == 0 ? 0 : posix_fallocate(m_fd, 0, static_cast<off_t>(bytes));
  if (reserved != 0) {
    // Nothing half made stays behind: an empty file is built anew by the
    // next joiner.
    const int ignored = ftruncate(m_fd, 0);
    static_cast<void>(ignored);
    Unavailable(
        SystemError("Cannot reserve " + std::to_string(bytes) + " bytes for the ledger file " + m_path, reserved));
  }
}

void* LedgerFile::Map(std::size_t bytes) {
  // A child made now inherits either mapping, and knows which.
  ForkedChild::Hold hold;
  if (m_mapping != nullptr) {
    munmap(m_mapping, m_mappedBytes);
    m_mapping = nullptr;
  }
  void* const mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (mapping == MAP_FAILED) {
    Unavailable(SystemError("Cannot map the ledger file " + m_path, errno));
  }
  m_mapping = mapping;
  m_mappedBytes = bytes;
  return mapping;
}

// Sleeps only if the word still equals `expected`, which the kernel checks as it queues the
// caller, so a change followed by a wake just before the sleep is not missed. It may also return
// on a signal or the timeout and does not say which: the caller must read the word again.
void LedgerFile::Wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return;
  }
  // The kernel wants less than a second in tv_nsec: 1.5 s becomes 1 and 500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(seconds.count());
  relative.tv_nsec = static_cast<long>((timeout - seconds).count());
  // Not the private kind: the word is in a mapping shared between processes.
  // A relative timeout, measured on the monotonic clock.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}

// The word must be changed before the wake, or a woken waiter finds the old value and sleeps
// again.
void LedgerFile::WakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

bool LedgerFile::WaitForBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bits,
                             std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return false;
  }
  // The bitset wait takes an absolute time, on the monotonic clock: this
  // process's own, compared with nothing of another's.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  until.tv_sec += static_cast<time_t>(seconds.count());
  until.tv_nsec += static_cast<long>((timeout - seconds).count());
  if (until.tv_nsec >= 1000000000) {
    until.tv_nsec -= 1000000000;
    ++until.tv_sec;
  }
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET, expected, &until, nullptr,
                 bits) == 0 ||
         errno != ETIMEDOUT;
}

void LedgerFile::WakeBits(std::atomic<std::uint32_t>& word, std::uint32_t bits) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_BITSET, INT_MAX, nullptr, nullptr, bits);
}

std::uint32_t LedgerFile::ProcessId() { return static_cast<std::uint32_t>(getpid()); }

#elif defined(_WIN32)

namespace {

// The section is made once, as large as a table of the most slots can be (a
// table uses the start of it), followed by the sleeper counts of the wake
// queues.
constexpr std::size_t kTableBytes = LedgerBytes(kLedgerMaxSlots);
constexpr std::size_t kSleeperBytes = 64 * sizeof(std::uint32_t);
constexpr std::size_t kSectionBytes = kTableBytes + kSleeperBytes;
static_assert(kTableBytes % sizeof(std::uint32_t) == 0, "the sleeper counts are aligned words");

// The most wakes that a queue's semaphore holds for sleepers to come. A
// process that dies asleep leaves its count behind, for which later wakes
// post once more each; the bound keeps those from piling up.
constexpr LONG kMostPosted = 1024;

// Widening character by character is right for ASCII alone, which IsGoodName ensures for the
// ledger's name.
std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string SystemError(const std::string& what, DWORD error) { return what + ": error " + std::to_string(error); }

// The whole milliseconds that cover `timeout`, at most about 24 days.
DWORD CoveringMilliseconds(std::chrono::nanoseconds timeout) {
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return static_cast<DWORD>(
      std::min<std::chrono::milliseconds::rep>(std::max<std::chrono::milliseconds::rep>(milliseconds, 0), 0x7fffffff));
}

// Each open ledger's mapping, for the waits and wakes, which name only a
// word. Waits and wakes look a ledger up with the lock held shared; a
// ledger registers and leaves with it held exclusively.
struct MappedLedger {
  const char* begin;
  LedgerFile* file;
};
SRWLOCK mappedLock = SRWLOCK_INIT;
// Never destroyed: a thread may wait while the process exits.
std::vector<MappedLedger>& MappedLedgers() {
  static auto* const mapped = new std::vector<MappedLedger>;
  return *mapped;
}

// The security descriptor of a machine-wide ledger's objects: full access
// for the system (services), the administrators and the user of this
// process, and with `shareWithGroup` the interactive users (the desktop
// sessions' processes), no one else; not inherited from the namespace's
// default. LocalFree frees it. Null when this process's user cannot be read.
PSECURITY_DESCRIPTOR MachineWideSecurity(bool shareWithGroup) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) {
    return nullptr;
  }
  std::array<char, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  LPWSTR userSid = nullptr;
  const bool known = GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) != 0 &&
                     ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &userSid) != 0;
  CloseHandle(token);
  if (!known) {
    return nullptr;
  }
  // Owned by the user, whatever the token's default owner (a group under
  // Wine): a joiner checks the owner (ForeignSecurity). P: protected, so that
  // no inheritable entry of the namespace adds to the access list.
  std::wstring sddl =
      L"O:" + std::wstring(userSid) + L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::wstring(userSid) + L")";
  LocalFree(userSid);
  if (shareWithGroup) {
    sddl += L"(A;;GA;;;IU)";
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr) == 0) {
    return nullptr;
  }
  return descriptor;
}

// The SID as text, for a message.
std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  if (ConvertSidToStringSidA(sid, &text) == 0) {
    return "(unreadable)";
  }
  std::string copy = text;
  LocalFree(text);
  return copy;
}

// Whether `sid` may own or be let into a machine-wide ledger's objects: this
// process's user (`self`), or the system, the administrators or a service
// (the local and network service accounts, a service's own SID).
bool TrustedForLedger(PSID sid, PSID self) {
  if (EqualSid(sid, self) != 0 || IsWellKnownSid(sid, WinLocalSystemSid) != 0 ||
      IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0 || IsWellKnownSid(sid, WinLocalServiceSid) != 0 ||
      IsWellKnownSid(sid, WinNetworkServiceSid) != 0) {
    return true;
  }
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  return std::memcmp(GetSidIdentifierAuthority(sid), &nt, sizeof(nt)) == 0 && *GetSidSubAuthorityCount(sid) > 0 &&
         *GetSidSubAuthority(sid, 0) == SECURITY_SERVICE_ID_BASE_RID;
}

// Why the existing object `object` of the machine-wide ledger was not made
// by the library for its users, or empty when it was: its owner and
// everyone that its access list lets in must be trusted (above; the
// interactive users too, whom shareWithGroup lets in). A process of another
// user that made the name first would otherwise read and write the table,
// and every process that joined would take its counts for the machine's.
std::string ForeignSecurity(HANDLE object, const std::string& path) {
  HANDLE token = nullptr;
  std::array<char, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  const bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0 &&
                     GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) != 0;
  const DWORD tokenError = GetLastError();
  if (token != nullptr) {
    CloseHandle(token);
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read =
      known ? GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor)
            : tokenError;
  if (read != ERROR_SUCCESS) {
    return SystemError("Cannot read the security of the ledger's object " + path, read);
  }
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::string why;
  if (owner == nullptr || !TrustedForLedger(owner, self)) {
    why = "it is owned by " + (owner != nullptr ? SidText(owner) : std::string("no one")) +
          ", not by this process's user, the system, the administrators or a service";
  } else if (dacl == nullptr) {
    why = "it has no access list, which lets everyone in";
  } else {
    for (DWORD index = 0; index < dacl->AceCount && why.empty(); ++index) {
      void* ace = nullptr;
      if (GetAce(dacl, index, &ace) == 0 || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        continue;
      }
      const PSID trustee = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      if (!TrustedForLedger(trustee, self) && IsWellKnownSid(trustee, WinInteractiveSid) == 0 &&
          EqualSid(trustee, owner) == 0) {
        why = "its access list lets " + SidText(trustee) + " in, beyond the ledger's users";
      }
    }
  }
  LocalFree(descriptor);
  return why.empty() ? why : "The ledger's object " + path + " was not made by this library for its users: " + why;
}

}  // namespace

LedgerFile::LedgerFile(const std::string& folder, const std::string& name, bool shareWithGroup) {
  if (!IsGoodName(name)) {
    Unavailable("The ledger name [" + name + "] is not 1 to 64 of A-Z a-z 0-9 . _ - without a leading dot");
  }
  // The folder names the namespace: the session's by default, where other
  // sessions' processes (a service's, in session 0) are apart; or the
  // machine's.
  if (folder.empty() || folder == "Local") {
    m_path = "Local\\quendix-ledger-" + name;
  } else if (folder == "Global") {
    m_path = "Global\\quendix-ledger-" + name;
    m_security = MachineWideSecurity(shareWithGroup);
    if (m_security == nullptr) {
      Unavailable(SystemError("Cannot make the security descriptor of the ledger " + m_path, GetLastError()));
    }
  } else {
    Unavailable("The ledger folder [" + folder +
                "] names no namespace of Windows: empty or Local (this session's), or Global (the machine's)");
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), m_security, FALSE};
  LPSECURITY_ATTRIBUTES const security = m_security != nullptr ? &attributes : nullptr;
  m_join = CreateMutexW(security, FALSE, Widened(m_path + ".join").c_str());
  if (m_join == nullptr) {
    const DWORD error = GetLastError();
    LocalFree(m_security);
    Unavailable(SystemError("Cannot create the mutex of the ledger " + m_path, error) +
                (error == ERROR_ACCESS_DENIED ? " (access denied: this process's user is not among those that the "
                                                "ledger's creator let in)"
                                              : ""));
  }
  // A machine-wide name that someone made first is checked before it is
  // used: the join mutex here, the section below.
  const std::string foreignJoin =
      m_security != nullptr && GetLastError() == ERROR_ALREADY_EXISTS ? ForeignSecurity(m_join, m_path + ".join") : "";
  if (!foreignJoin.empty()) {
    CloseHandle(m_join);
    LocalFree(m_security);
    Unavailable(foreignJoin);
  }
  // Joining a machine-wide section that exists takes no privilege; making
  // one from a session other than 0 takes SeCreateGlobalPrivilege.
  m_section = m_security != nullptr ? OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Widened(m_path).c_str()) : nullptr;
  DWORD error = m_section != nullptr ? ERROR_ALREADY_EXISTS : GetLastError();
  if (m_section == nullptr && error == ERROR_ACCESS_DENIED) {
    CloseHandle(m_join);
    LocalFree(m_security);
    Unavailable(SystemError("Cannot open the ledger " + m_path, error) +
                " (access denied: this process's user is not among those that the ledger's creator let in)");
  }
  if (m_section == nullptr) {
    m_section = CreateFileMappingW(INVALID_HANDLE_VALUE, security, PAGE_READWRITE, 0, static_cast<DWORD>(kSectionBytes),
                                   Widened(m_path).c_str());
    error = GetLastError();
  }
  if (m_section == nullptr) {
    CloseHandle(m_join);
    LocalFree(m_security);
    Unavailable(SystemError("Cannot create the ledger " + m_path, error) +
                (error == ERROR_ACCESS_DENIED && m_security != nullptr
                     ? " (access denied: making a machine-wide ledger takes SeCreateGlobalPrivilege, which services "
                       "and administrators have; start the service first, or let the ledger's users in)"
                     : ""));
  }
  m_existed = error == ERROR_ALREADY_EXISTS;
  const std::string foreignSection = m_security != nullptr && m_existed ? ForeignSecurity(m_section, m_path) : "";
  if (!foreignSection.empty()) {
    CloseHandle(m_section);
    CloseHandle(m_join);
    LocalFree(m_security);
    Unavailable(foreignSection);
  }
}

LedgerFile::~LedgerFile() {
  if (m_mapping != nullptr) {
    AcquireSRWLockExclusive(&mappedLock);
    std::vector<MappedLedger>& mapped = MappedLedgers();
    mapped.erase(
        std::remove_if(mapped.begin(), mapped.end(), [this](const MappedLedger& one) { return one.file == this; }),
        mapped.end());
    ReleaseSRWLockExclusive(&mappedLock);
    UnmapViewOfFile(m_mapping);
  }
  for (std::atomic<void*>& queue : m_wakeQueues) {
    if (void* const semaphore = queue.load()) {
      CloseHandle(semaphore);
    }
  }
  for (HANDLE slot : m_slots) {
    CloseHandle(slot);
  }
  CloseHandle(m_section);
  CloseHandle(m_join);
  LocalFree(m_security);
}

void LedgerFile::LockJoin() {
  // Abandoned by a joiner that died: the join is this process's now.
  const DWORD waited = WaitForSingleObject(m_join, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    Unavailable(SystemError("Cannot lock the ledger " + m_path, GetLastError()));
  }
}

// A mutex belongs to a thread, so this must run on the thread that called LockJoin.
void LedgerFile::UnlockJoin() { ReleaseMutex(m_join); }

// The section lives while a handle to it is open: a process that opened it
// before this one still has it.
bool LedgerFile::OthersPresent() { return m_existed; }

// The open section handle is already the mark that later processes see.
void LedgerFile::MarkPresent() {}

bool LedgerFile::TryLockSlot(std::uint32_t slot) {
  // A slot is held by the process that made its named event, for as long as
  // the event lives: until every handle to it is closed, at the latest when
  // the process ends.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), m_security, FALSE};
  HANDLE event = CreateEventW(m_security != nullptr ? &attributes : nullptr, TRUE, FALSE,
                              Widened(m_path + ".slot." + std::to_string(slot)).c_str());
  if (event == nullptr) {
    Unavailable(SystemError("Cannot claim a slot of the ledger " + m_path, GetLastError()));
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    return false;
  }
  m_slots.push_back(event);
  return true;
}

bool LedgerFile::SlotHeld(std::uint32_t slot) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, Widened(m_path + ".slot." + std::to_string(slot)).c_str());
  if (event == nullptr) {
    return false;
  }
  // Closed at once for the same reason as in TryLockSlot. Unlike on Linux, this object's own slots
  // read as held.
  CloseHandle(event);
  return true;
}

std::size_t LedgerFile::Size() {
  if (!m_existed) {
    return 0;
  }
  const LedgerHeader& header = *static_cast<const LedgerHeader*>(Map(kSectionBytes));
  // A section has no length of its own that tells its state, so the header does: without the magic
  // it counts as empty, and with it as at least a header long, even if totalBytes says less.
  return header.magic == 0 ? 0 : std::max<std::size_t>(header.totalBytes, kLedgerHeaderBytes);
}

void LedgerFile::Resize(std::size_t bytes) {
  if (bytes > kSectionBytes) {
    Unavailable("The ledger " + m_path + " cannot hold " + std::to_string(bytes) + " bytes");
  }
  // The table only: the sleeper counts may be in use.
  if (bytes == 0) {
    std::memset(Map(kSectionBytes), 0, kTableBytes);
  }
}

void* LedgerFile::Map(std::size_t) {
  if (m_mapping == nullptr) {
    void* const mapping = MapViewOfFile(m_section, FILE_MAP_ALL_ACCESS, 0, 0, kSectionBytes);
    if (mapping == nullptr) {
      Unavailable(SystemError("Cannot map the ledger " + m_path, GetLastError()));
    }
    AcquireSRWLockExclusive(&mappedLock);
    try {
      MappedLedgers().push_back(MappedLedger{static_cast<const char*>(mapping), this});
    } catch (...) {
      ReleaseSRWLockExclusive(&mappedLock);
      UnmapViewOfFile(mapping);
      throw;
    }
    m_mapping = mapping;
    ReleaseSRWLockExclusive(&mappedLock);
  }
  return m_mapping;
}

LedgerFile* LedgerFile::Holding(const void* word, std::size_t& queue) noexcept {
  const char* const at = static_cast<const char*>(word);
  for (const MappedLedger& mapped : MappedLedgers()) {
    if (at >= mapped.begin && at < mapped.begin + kTableBytes) {
      // The header's words (the table lock) have a queue of their own; the
      // slots' words share the others, spread by a multiplicative hash.
      const auto wordIndex = static_cast<std::uint32_t>(static_cast<std::size_t>(at - mapped.begin) / 4);
      queue = at - mapped.begin < kLedgerHeaderBytes ? 0 : 1 + ((wordIndex * 2654435761u) >> 26) % (kWakeQueues - 1);
      return mapped.file;
    }
  }
  return nullptr;
}

void* LedgerFile::WakeQueue(std::size_t queue) noexcept {
  void* known = m_wakeQueues[queue].load(std::memory_order_acquire);
  if (known != nullptr) {
    return known;
  }
  HANDLE made = nullptr;
  try {
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), m_security, FALSE};
    made = CreateSemaphoreW(m_security != nullptr ? &attributes : nullptr, 0, kMostPosted,
                            Widened(m_path + ".wake." + std::to_string(queue)).c_str());
  } catch (...) {
    return nullptr;
  }
  if (made != nullptr && !m_wakeQueues[queue].compare_exchange_strong(known, made, std::memory_order_acq_rel)) {
    CloseHandle(made);
    return known;
  }
  return made;
}

std::atomic<std::uint32_t>& LedgerFile::Sleepers(std::size_t queue) const noexcept {
  static_assert(kWakeQueues * sizeof(std::uint32_t) == kSleeperBytes, "a sleeper count per queue");
  auto* const counts = reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<char*>(m_mapping) + kTableBytes);
  return counts[queue];
}

// As a futex: the sleeper counts itself before it looks at the word, and a
// waker changes the word before it reads the count (both sequentially
// consistent), so either the sleeper sees the change or the waker sees the
// sleeper and posts to its semaphore. Sleepers of other words on the same
// queue may take a post and return early, as Wait allows.
void LedgerFile::Wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  if (word.load() != expected || timeout <= std::chrono::nanoseconds::zero()) {
    return;
  }
  AcquireSRWLockShared(&mappedLock);
  std::size_t queue = 0;
  LedgerFile* const file = Holding(&word, queue);
  void* const semaphore = file != nullptr ? file->WakeQueue(queue) : nullptr;
  if (semaphore == nullptr) {
    ReleaseSRWLockShared(&mappedLock);
    // No semaphore (a word outside any ledger, or no handle left): a look
    // every millisecond, as the system's timer allows.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (word.load() == expected && std::chrono::steady_clock::now() < deadline) {
      Sleep(1);
    }
    return;
  }
  std::atomic<std::uint32_t>& sleepers = file->Sleepers(queue);
  // Not held across the sleep: at process exit the system ends a sleeping
  // thread, and the ledger's destruction then takes the lock exclusively.
  // Its owner destroys it only once no thread of its own sleeps on it.
  ReleaseSRWLockShared(&mappedLock);
  sleepers.fetch_add(1);
  if (word.load() == expected) {
    WaitForSingleObject(semaphore, CoveringMilliseconds(timeout));
  }
  sleepers.fetch_sub(1);
}

bool LedgerFile::WaitForBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t,
                             std::chrono::nanoseconds timeout) {
  // One queue for all the bits: a wake for other kinds returns early.
  Wait(word, expected, timeout);
  return word.load() != expected;
}

void LedgerFile::Wake(const void* word, std::uint32_t most) noexcept {
  AcquireSRWLockShared(&mappedLock);
  std::size_t queue = 0;
  if (LedgerFile* const file = Holding(word, queue)) {
    const std::uint32_t sleeping = std::min(file->Sleepers(queue).load(), most);
    void* const semaphore = sleeping != 0 ? file->WakeQueue(queue) : nullptr;
    // One post at a time: a post past the bound fails alone.
    for (std::uint32_t posted = 0; semaphore != nullptr && posted < sleeping; ++posted) {
      if (ReleaseSemaphore(semaphore, 1, nullptr) == 0) {
        break;
      }
    }
  }
  ReleaseSRWLockShared(&mappedLock);
}

std::uint32_t LedgerFile::Sleeping(const std::atomic<std::uint32_t>& word) {
  AcquireSRWLockShared(&mappedLock);
  std::size_t queue = 0;
  const LedgerFile* const file = Holding(&word, queue);
  const std::uint32_t sleeping = file != nullptr ? file->Sleepers(queue).load() : 0;
  ReleaseSRWLockShared(&mappedLock);
  return sleeping;
}

void LedgerFile::WakeOne(std::atomic<std::uint32_t>& word) { Wake(&word, 1); }

void LedgerFile::WakeBits(std::atomic<std::uint32_t>& word, std::uint32_t) { Wake(&word, UINT32_MAX); }

bool LedgerFile::ClaimSlotName(std::uint32_t) { return true; }

bool LedgerFile::SlotNameTaken(std::uint32_t) { return false; }

std::string LedgerFile::ChangeOnDisk() { return std::string(); }

std::uint32_t LedgerFile::ProcessId() { return GetCurrentProcessId(); }

// No process is forked here.
void LedgerFile::LetGoInChild() noexcept {}

#else

// No object can come into being here, so the members below exist only to let callers link.
LedgerFile::LedgerFile(const std::string&, const std::string&, bool) {
  Unavailable("The machine-wide ledger is not built for this system");
}

LedgerFile::~LedgerFile() = default;
void LedgerFile::LockJoin() {}
void LedgerFile::UnlockJoin() {}
bool LedgerFile::OthersPresent() { return false; }
void LedgerFile::MarkPresent() {}
bool LedgerFile::TryLockSlot(std::uint32_t) { return false; }
bool LedgerFile::SlotHeld(std::uint32_t) { return false; }
std::size_t LedgerFile::Size() { return 0; }
void LedgerFile::Resize(std::size_t) {}
void* LedgerFile::Map(std::size_t) { return nullptr; }
void LedgerFile::Wait(std::atomic<std::uint32_t>&, std::uint32_t, std::chrono::nanoseconds) {}
bool LedgerFile::WaitForBits(std::atomic<std::uint32_t>&, std::uint32_t, std::uint32_t, std::chrono::nanoseconds) {
  return false;
}
void LedgerFile::WakeOne(std::atomic<std::uint32_t>&) {}
void LedgerFile::WakeBits(std::atomic<std::uint32_t>&, std::uint32_t) {}
bool LedgerFile::ClaimSlotName(std::uint32_t) { return false; }
bool LedgerFile::SlotNameTaken(std::uint32_t) { return false; }
std::string LedgerFile::ChangeOnDisk() { return std::string(); }
std::uint32_t LedgerFile::ProcessId() { return 0; }
void LedgerFile::LetGoInChild() noexcept {}

#endif

}  // namespace Core
}  // namespace Quendix
