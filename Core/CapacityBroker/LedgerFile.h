// Internal to the library: not for hosts; may change at any time.
//
// LedgerFile is the system's side of the machine-wide ledger: the file that
// holds the shared table, opened safely and mapped, the kernel-released
// byte locks that tell which processes live, and the waits on words of the
// mapping.
//
// Linux: a file in a folder, OFD locks on its bytes, futex waits, and a
// name per slot in the abstract socket namespace. Windows:
// a section (a named file mapping of the session, or of the machine, gone
// with its last handle), a named mutex for joins, a named event per slot
// that lives as long as its process holds it, and waits that sleep on named
// semaphores, counted in the section after the table. Other systems: the
// constructor throws LedgerUnavailable, and no other member is called.
//
// One object per joined ledger, owned by the ledger; not thread-safe (its
// owner serialises the calls), except the static ones. Closing it (its
// destructor) releases every lock that it took, as the kernel does when the
// process dies.
//
// In a child forked from the process that opened it (Linux), the object is
// inherited: the child closed its descriptor and put private zero pages in
// place of its mapping before fork() returned (ForkedChild), so the locks
// are the parent's alone and die with it. Inherited() says so; the owner
// then calls nothing but Path and the destructor.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Core/CapacityBroker/ForkedChild.h"

namespace Quendix {
namespace Core {

class LedgerFile final : private ForkedChild::Heir {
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

  // Whether this process was forked from the one that opened the file: a
  // plain load, no system call.
  bool Inherited() const noexcept { return m_generation != ForkedChild::Generation(); }
  // Throws the LedgerUnavailable that tells a forked child what to do.
  [[noreturn]] void RefuseInherited() const;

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

  // The slot names (Linux): a process that holds slot `slot` of the table at
  // this path also holds the name of the path and slot in the abstract
  // socket namespace, which no change to the folder takes away and the
  // kernel frees at its death. So a table that was at this path and still
  // has live processes is known even once its file was removed or replaced.
  // ClaimSlotName takes the name for good (false: another process has it);
  // SlotNameTaken tells whether another process has it. Windows, whose
  // objects cannot be removed while open: true and false.
  bool ClaimSlotName(std::uint32_t slot);
  bool SlotNameTaken(std::uint32_t slot);
  // Why the path no longer leads to this open file ("was removed", "was
  // replaced by another file"), or empty. Windows: always empty.
  std::string ChangeOnDisk();

  // The file's size now, and a new size (new bytes read 0), with its
  // blocks reserved: a full file system fails here with LedgerUnavailable,
  // never later as a fault on a page of the mapping. Windows: the size that
  // the table's header gives, and 0 (which clears it) or a size that the
  // section holds.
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
  // 0); false when it ended at its timeout. Thread-safe.
  static bool WaitForBits(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::uint32_t bits,
                          std::chrono::nanoseconds timeout);
  // Wakes one sleeper on `word`; every sleeper whose bits share one with
  // `bits` (not 0). Thread-safe.
  static void WakeOne(std::atomic<std::uint32_t>& word);
  static void WakeBits(std::atomic<std::uint32_t>& word, std::uint32_t bits);
  // This process's id. Thread-safe.
  static std::uint32_t ProcessId();
#if defined(_WIN32)
  // How many threads of every process sleep now on the semaphore that waits
  // on `word` take (it serves other words too); 0 for a word of no open
  // ledger. For tests. Thread-safe.
  static std::uint32_t Sleeping(const std::atomic<std::uint32_t>& word);
#endif

 private:
  void LetGoInChild() noexcept override;

  // The file's path; Windows: the section's name.
  std::string m_path;
  // The fork generation and the process that opened it.
  std::uint32_t m_generation = ForkedChild::Generation();
  std::uint32_t m_opener = ProcessId();
  void* m_mapping = nullptr;
#if defined(_WIN32)
  // The semaphores that waits on the section's words sleep on, picked by
  // the word's offset.
  static constexpr std::size_t kWakeQueues = 64;

  // The open ledger whose mapping holds `word`, or null; with its queue for
  // the word. Called with the registry of mappings locked.
  static LedgerFile* Holding(const void* word, std::size_t& queue) noexcept;
  // Queue `queue`'s semaphore, made at its first use; null when it cannot
  // be made. Thread-safe.
  void* WakeQueue(std::size_t queue) noexcept;
  // How many threads of every process sleep on queue `queue`: in the
  // section, after the table.
  std::atomic<std::uint32_t>& Sleepers(std::size_t queue) const noexcept;
  // Wakes at most `most` of the sleepers on `word`'s queue. Thread-safe.
  static void Wake(const void* word, std::uint32_t most) noexcept;

  // Handles, as void* to keep <windows.h> out of the header.
  void* m_section = nullptr;
  void* m_join = nullptr;
  std::vector<void*> m_slots;
  std::array<std::atomic<void*>, kWakeQueues> m_wakeQueues{};
  // The machine-wide ledger's security descriptor, for each object that it
  // makes (LocalFree frees it); null for the session's, whose objects take
  // the process's default.
  void* m_security = nullptr;
  bool m_existed = false;
#else
  // Closes the file and drops its mapping.
  void Close() noexcept;
  // Closes the descriptors of the file and of the slot name: async-signal-safe.
  void CloseDescriptors() noexcept;

  int m_fd = -1;
  std::size_t m_mappedBytes = 0;
  // The key of the slot names, from the path's folder as the system resolves it.
  std::string m_nameKey;
  int m_slotName = -1;  // the socket that holds this process's slot name
#endif
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERFILE_H
