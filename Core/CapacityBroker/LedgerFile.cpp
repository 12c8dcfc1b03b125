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

#include <algorithm>
#endif

namespace Quendix {
namespace Core {

namespace {

[[noreturn]] void Unavailable(const std::string& what) {
  BOOST_THROW_EXCEPTION(LedgerUnavailable() << TagDescription(what));
}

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
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

bool IsOneOfMyGroups(gid_t gid) {
  if (gid == getegid()) {
    return true;
  }
  const int count = getgroups(0, nullptr);
  if (count <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = getgroups(count, groups.data());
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

bool ByteLock(int fd, int command, short type, long byte) {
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

void LedgerFile::LockJoin() { ByteLock(m_fd, F_OFD_SETLKW, F_WRLCK, kLedgerJoinByte); }

void LedgerFile::UnlockJoin() { ByteLock(m_fd, F_OFD_SETLK, F_UNLCK, kLedgerJoinByte); }

bool LedgerFile::OthersPresent() { return ByteConflicts(m_fd, F_WRLCK, kLedgerPresenceByte); }

void LedgerFile::MarkPresent() {
  if (!ByteLock(m_fd, F_OFD_SETLK, F_RDLCK, kLedgerPresenceByte)) {
    Unavailable("Cannot mark this process present in the ledger file " + m_path);
  }
}

bool LedgerFile::TryLockSlot(std::uint32_t slot) {
  return ByteLock(m_fd, F_OFD_SETLK, F_WRLCK, kLedgerFirstSlotByte + static_cast<long>(slot));
}

bool LedgerFile::SlotHeld(std::uint32_t slot) {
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

void LedgerFile::Wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timespec relative{};
  relative.tv_sec = static_cast<time_t>(seconds.count());
  relative.tv_nsec = static_cast<long>((timeout - seconds).count());
  // Not the private kind: the word is in a mapping shared between processes.
  // A relative timeout, measured on the monotonic clock.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}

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

// The section is made as large as a table of the most slots can be, once;
// a table uses the start of it.
constexpr std::size_t kSectionBytes = LedgerBytes(kLedgerMaxSlots);

std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string SystemError(const std::string& what, DWORD error) { return what + ": error " + std::to_string(error); }

}  // namespace

LedgerFile::LedgerFile(const std::string&, const std::string& name, bool) {
  if (!IsGoodName(name)) {
    Unavailable("The ledger name [" + name + "] is not 1 to 64 of A-Z a-z 0-9 . _ - without a leading dot");
  }
  // The session's namespace: objects of other sessions' processes are apart.
  m_path = "Local\\quendix-ledger-" + name;
  m_join = CreateMutexW(nullptr, FALSE, Widened(m_path + ".join").c_str());
  if (m_join == nullptr) {
    Unavailable(SystemError("Cannot create the mutex of the ledger " + m_path, GetLastError()));
  }
  m_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(kSectionBytes),
                                 Widened(m_path).c_str());
  const DWORD error = GetLastError();
  if (m_section == nullptr) {
    CloseHandle(m_join);
    Unavailable(SystemError("Cannot create the ledger " + m_path, error));
  }
  m_existed = error == ERROR_ALREADY_EXISTS;
}

LedgerFile::~LedgerFile() {
  if (m_mapping != nullptr) {
    UnmapViewOfFile(m_mapping);
  }
  for (HANDLE slot : m_slots) {
    CloseHandle(slot);
  }
  CloseHandle(m_section);
  CloseHandle(m_join);
}

void LedgerFile::LockJoin() {
  // Abandoned by a joiner that died: the join is this process's now.
  const DWORD waited = WaitForSingleObject(m_join, INFINITE);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
    Unavailable(SystemError("Cannot lock the ledger " + m_path, GetLastError()));
  }
}

void LedgerFile::UnlockJoin() { ReleaseMutex(m_join); }

// The section lives while a handle to it is open: a process that opened it
// before this one still has it.
bool LedgerFile::OthersPresent() { return m_existed; }

void LedgerFile::MarkPresent() {}

bool LedgerFile::TryLockSlot(std::uint32_t slot) {
  // A slot is held by the process that made its named event, for as long as
  // the event lives: until every handle to it is closed, at the latest when
  // the process ends.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, Widened(m_path + ".slot." + std::to_string(slot)).c_str());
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
  CloseHandle(event);
  return true;
}

std::size_t LedgerFile::Size() {
  if (!m_existed) {
    return 0;
  }
  const LedgerHeader& header = *static_cast<const LedgerHeader*>(Map(kSectionBytes));
  return header.magic == 0 ? 0 : std::max<std::size_t>(header.totalBytes, kLedgerHeaderBytes);
}

void LedgerFile::Resize(std::size_t bytes) {
  if (bytes > kSectionBytes) {
    Unavailable("The ledger " + m_path + " cannot hold " + std::to_string(bytes) + " bytes");
  }
  if (bytes == 0) {
    std::memset(Map(kSectionBytes), 0, kSectionBytes);
  }
}

void* LedgerFile::Map(std::size_t) {
  if (m_mapping == nullptr) {
    m_mapping = MapViewOfFile(m_section, FILE_MAP_ALL_ACCESS, 0, 0, kSectionBytes);
    if (m_mapping == nullptr) {
      Unavailable(SystemError("Cannot map the ledger " + m_path, GetLastError()));
    }
  }
  return m_mapping;
}

void LedgerFile::Wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout) {
  // No wake crosses processes here: the waiter looks again every
  // millisecond (as the system's timer allows) until the word changes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (word.load() == expected && std::chrono::steady_clock::now() < deadline) {
    Sleep(1);
  }
}

bool LedgerFile::WaitForBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t,
                             std::chrono::nanoseconds timeout) {
  Wait(word, expected, timeout);
  return word.load() != expected;
}

void LedgerFile::WakeOne(std::atomic<std::uint32_t>&) {}

void LedgerFile::WakeBits(std::atomic<std::uint32_t>&, std::uint32_t) {}

bool LedgerFile::ClaimSlotName(std::uint32_t) { return true; }

bool LedgerFile::SlotNameTaken(std::uint32_t) { return false; }

std::string LedgerFile::ChangeOnDisk() { return std::string(); }

std::uint32_t LedgerFile::ProcessId() { return GetCurrentProcessId(); }

// No process is forked here.
void LedgerFile::LetGoInChild() noexcept {}

#else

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
