// Internal to the library: not for hosts; may change at any time.
//
// LedgerLock is the ledger's table lock: one 32-bit word in the shared
// mapping (the header's lockWord), taken by every grant, return, sweep and
// snapshot of every process of the table.
//
// What is the word?
// -----------------
// A futex mutex in its classic three states (free, held, held with
// sleepers), with two fields more:
//
//   bits 0-7    the holder's slot + 1 (0: free)          kLockHolderMask
//   bit 8       contended: a taker may sleep on the word  kLockContended
//   bits 9-31   a count of holdings, bumped by each take  kLockCountOne
//
// A taker that finds the word held marks it contended and sleeps on it; an
// unlock that clears a contended mark wakes one sleeper; a sleeper that
// wakes takes the lock marked contended again, since others may still
// sleep. An uncontended take and unlock are one compare-exchange and one
// fetch-and each, and no system call.
//
// What is the problem?
// --------------------
// The holder is another process, and a process can die anywhere: SIGKILL,
// the OOM killer, a crash, between any two instructions inside the lock.
// A plain futex mutex whose holder died stays held for ever, and every
// process of the table waits behind it: no grant, no return, no sweep that
// could notice the death, on the whole machine. The kernel frees a dead
// process's file locks, but not a word of shared memory that it wrote.
//
// How is a dead holder told from a slow one?
// ------------------------------------------
// By what the kernel does free: every live process of the table holds the
// byte lock of its own slot (LedgerFile::TryLockSlot) from before it first
// takes the table lock until after it last gives it back, and the kernel
// releases that byte lock, and nothing else of it, when the process dies.
// The word names its holder's slot, so:
//  - a sleeper wakes at least every kHolderCheck, even unwoken;
//  - if the word then shows the same holder and the same count as before
//    its sleep, the same holding lasted the whole check (an unlock and a
//    new take would have moved the count on);
//  - if, besides, the holder's slot byte lock is free, the holder died in
//    that holding: a live one still holds its byte lock.
// A slow or preempted holder fails the last test, and is waited for. Its
// own slot named as holder can only be a dead process's that this one has
// since taken over: a process never waits for a lock it holds.
//
// How is the lock taken over?
// ---------------------------
// With one compare-exchange from that very word to a holding of its own
// (count bumped, marked contended). Of several sleepers that saw the death,
// exactly one wins; the others see a new count and wait as before. Take
// returns true to the winner, which must then put right what the dead
// holder left half written (MachineLedger's Recover: the header's inUse
// rebuilt from the slots, whose held counts are the truth) before it uses
// the table.
//
// And a sleeper that dies?
// ------------------------
// It leaves at most the contended mark: the next unlock clears it with one
// needless wake, and the next taker that does not sleep takes the lock
// unmarked.
//
// Lifetime: the ledger's, bound to the mapping once the process has its
// slot (Bind; again after a new mapping). Thread safety: none of its own;
// the ledger's caller serialises every call (the broker's lock), and the
// word itself is what serialises the processes.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERLOCK_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERLOCK_H

#include <atomic>
#include <chrono>
#include <cstdint>

#include "Core/CapacityBroker/LedgerFile.h"

namespace Quendix {
namespace Core {

constexpr std::uint32_t kLockHolderMask = 0xffu;
constexpr std::uint32_t kLockContended = 0x100u;
constexpr std::uint32_t kLockCountOne = 0x200u;

class LedgerLock {
 public:
  // How long a take sleeps before it checks whether the holder lives.
  static constexpr std::chrono::milliseconds kHolderCheck{2};

  explicit LedgerLock(LedgerFile& file) : m_file(file) {}
  LedgerLock(const LedgerLock&) = delete;
  LedgerLock& operator=(const LedgerLock&) = delete;

  // The word, this process's slot and the table's slot count.
  void Bind(std::atomic<std::uint32_t>& word, std::uint32_t slot, std::uint32_t slots) noexcept {
    m_word = &word;
    m_slot = slot;
    m_slots = slots;
  }

  // Takes the lock, waiting as long as its holder lives; true when it was
  // taken over from a dead holder, whose half-written table the caller must
  // put right. Inline, the take of a free lock.
  bool Take() {
    std::uint32_t seen = m_word->load(std::memory_order_relaxed);
    return (seen & kLockHolderMask) != 0 ||
                   !m_word->compare_exchange_weak(seen, TakenBy(seen, 0), std::memory_order_acquire,
                                                  std::memory_order_relaxed)
               ? TakeWaiting()
               : false;
  }
  // Gives it back; the holder and the mark go together, so a taker that
  // comes after this finds the lock free, and one that slept is woken.
  void Give() noexcept {
    if ((m_word->fetch_and(~(kLockHolderMask | kLockContended), std::memory_order_release) & kLockContended) != 0) {
      LedgerFile::WakeOne(*m_word);
    }
  }

 private:
  // The next holding after `held`, by this process, with `mark` as its
  // contended mark.
  std::uint32_t TakenBy(std::uint32_t held, std::uint32_t mark) const noexcept {
    return ((held & ~(kLockHolderMask | kLockContended)) + kLockCountOne) | mark | (m_slot + 1);
  }
  // Take, once the word was seen held or changed under the first try.
  bool TakeWaiting();

  LedgerFile& m_file;
  std::atomic<std::uint32_t>* m_word = nullptr;
  std::uint32_t m_slot = 0;
  std::uint32_t m_slots = 0;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERLOCK_H
