// Internal to the library: not for hosts; may change at any time.
//
// LedgerFile is the system's side of the machine-wide ledger: the file that
// holds the shared table, opened safely and mapped, the kernel-released
// byte locks that tell which processes live, and the waits on words of the
// mapping.
//
// Linux: a file in a folder, OFD locks on its bytes, futex waits. Windows:
// a section (a named file mapping of the session, gone with its last
// handle), a named mutex for joins, a named event per slot that lives as
// long as its process holds it, and waits that look again every
// millisecond. Other systems: the constructor throws LedgerUnavailable,
// and no other member is called.
//
// One object per joined ledger, owned by the ledger; not thread-safe (its
// owner serialises the calls), except the static ones. Closing it (its
// destructor) releases every lock that it took, as the kernel does when the
// process dies.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quendix {
namespace Core {

class LedgerFile {
 public:
  // Opens <folder>/<name>.ledger, or creates it empty with mode 0600 (0660
  // with `shareWithGroup`), never following a link at the file. An empty
  // `folder` is this user's default one, made 0700 when missing, not
  // followed when a link and refused when another's or open to others.
  // Refuses, with LedgerUnavailable naming the path (and the owner), a file
  // that is no regular file, has several links, belongs to another user
  // (unless shared with one of this process's groups) or is writable by
  // others. Throws LedgerUnavailable for a bad name or a system error.
  LedgerFile(const std::string& folder, const std::string& name, bool shareWithGroup);
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;
  ~LedgerFile();

  const std::string& Path() const { return m_path; }

  // Takes the join byte's lock, waiting for another joiner; gives it back.
  void LockJoin();
  void UnlockJoin();
  // Whether another open of the file has marked itself present (Windows:
  // whether another process had the section open).
  bool OthersPresent();
  // Marks this open present until it closes.
  void MarkPresent();
  // Takes the lock of `slot`'s byte if free; held until the file closes.
  bool TryLockSlot(std::uint32_t slot);
  // Whether another open of the file holds the lock of `slot`'s byte.
  bool SlotHeld(std::uint32_t slot);

  // The file's size now, and a new size (new bytes read 0). Windows: the
  // size that the table's header gives, and 0 (which clears it) or a size
  // that the section holds.
  std::size_t Size();
  void Resize(std::size_t bytes);
  // Maps the first `bytes` bytes shared, replacing an earlier mapping;
  // valid until the next Map or the destructor. Windows maps the whole
  // section once and returns the same view.
  void* Map(std::size_t bytes);

  // Sleeps while `word` holds `expected`, up to `timeout`, or until woken;
  // may return early. Thread-safe.
  static void Wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds timeout);
  // Wait, woken only by a WakeBits whose `bits` share one with these (not
  // 0). Thread-safe.
  static void WaitForBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bits,
                          std::chrono::nanoseconds timeout);
  // Wakes one sleeper on `word`; every sleeper whose bits share one with
  // `bits` (not 0). Thread-safe.
  static void WakeOne(std::atomic<std::uint32_t>& word);
  static void WakeBits(std::atomic<std::uint32_t>& word, std::uint32_t bits);
  // The machine's monotonic clock, the same in every process. Thread-safe.
  static std::int64_t MonotonicNanoseconds();
  // This process's id. Thread-safe.
  static std::uint32_t ProcessId();

 private:
  // The file's path; Windows: the section's name.
  std::string m_path;
  void* m_mapping = nullptr;
#if defined(_WIN32)
  // Handles, as void* to keep <windows.h> out of the header.
  void* m_section = nullptr;
  void* m_join = nullptr;
  std::vector<void*> m_slots;
  bool m_existed = false;
#else
  int m_fd = -1;
  std::size_t m_mappedBytes = 0;
#endif
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H
