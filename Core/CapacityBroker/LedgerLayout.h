// Internal to the library: not for hosts; may change at any time.
//
// LedgerLayout is the byte layout of the machine-wide ledger's shared table:
// a header, one record per process slot and one per queued TakeFor. Every
// field has a fixed width, so processes of any word size and C library read
// it alike; a layout change takes a new kLedgerLayoutVersion, and a table of
// another version is never read as this one.
//
// The table lives in a file mapping shared by every joined process. Fields
// that are not atomic are read and written only under the table lock (the
// header's lockWord); the atomic ones are also used outside it, as named.
// A slot's held counts are the truth: the header's inUse is their sum over
// the slots, rebuilt from them after a holder of the lock died, and checked
// against them before every grant. Nothing in the table is a time: the
// processes' clocks may differ (time namespaces, checkpoints).
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERLAYOUT_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERLAYOUT_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Quendix {
namespace Core {

constexpr std::uint64_t kLedgerMagic = 0x31524744454c4451ull;  // "QDLEDGR1"
constexpr std::uint32_t kLedgerLayoutVersion = 2;
constexpr std::size_t kLedgerKinds = 5;  // the broker's table order
constexpr std::uint32_t kLedgerMaxSlots = 255;
constexpr std::uint32_t kLedgerWaitersPerSlot = 4;

// Bytes of the file that the processes' kernel-released locks cover (Linux).
// Byte locks are advisory and apart from the bytes' contents, so they share
// offsets with the header; every layout version keeps these three.
constexpr long kLedgerJoinByte = 0;       // held while joining or rebuilding
constexpr long kLedgerPresenceByte = 1;   // read-locked by every joined process
constexpr long kLedgerFirstSlotByte = 2;  // + slot: held by the slot's process

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "the shared words are plain 32-bit words");

enum LedgerState : std::uint32_t { kLedgerBuilding = 0, kLedgerReady = 1, kLedgerPoisoned = 2 };

// The table lock word: the holder's slot + 1 in the low bits (0: free), and
// a count of acquisitions above them, so that a word seen twice is known to
// be the same holding of the lock.
constexpr std::uint32_t kLockHolderMask = 0xffu;
constexpr std::uint32_t kLockCountOne = 0x100u;

struct LedgerHeader {
  std::uint64_t magic;
  std::uint32_t layoutVersion;
  std::uint32_t totalBytes;
  std::uint32_t slotCount;
  std::uint32_t waiterCount;
  std::uint32_t state;  // a LedgerState
  // The slots below this one are all that were ever taken; those above it
  // are free and hold nothing.
  std::uint32_t slotsUsed;
  std::atomic<std::uint32_t> lockWord;
  // Processes sleeping for the lock; an unlock wakes one only when not 0.
  std::atomic<std::uint32_t> lockSleepers;
  // Bumped under the lock when units come back or a waiter leaves; TakeFor
  // calls sleep on it.
  std::atomic<std::uint32_t> returns;
  // Queued waiter records; a return wakes sleepers only when not 0.
  std::atomic<std::uint32_t> queued;
  std::uint64_t nextTicket;
  std::uint64_t changes;  // bumped by every grant, return and reclaim
  // LedgerCapacityCheck of the capacities, written with them: a capacity
  // overwritten alone is told from one that a creator wrote.
  std::uint64_t capacityCheck;
  std::array<std::uint32_t, kLedgerKinds> capacity;
  std::array<std::uint32_t, kLedgerKinds> inUse;
};

enum LedgerSlotState : std::uint32_t { kSlotFree = 0, kSlotLive = 1 };

struct LedgerSlot {
  std::uint32_t state;  // a LedgerSlotState
  std::uint32_t pid;    // for diagnostics only
  std::uint64_t generation;
  std::array<std::uint32_t, kLedgerKinds> held;
  std::uint32_t waiting;  // this slot's queued waiter records
  // This slot's part of the header's lockSleepers, taken off it when the
  // slot's process died asleep.
  std::atomic<std::uint32_t> lockSleepers;
  std::array<std::uint32_t, 5> reserved;
};

struct LedgerWaiter {
  std::uint64_t ticket;  // 0: the record is free
  std::uint32_t slot;
  std::uint32_t kinds;  // bit i: the kind at table position i
  std::array<std::uint32_t, 4> reserved;
};

constexpr std::uint32_t kLedgerHeaderBytes = 4096;
static_assert(sizeof(LedgerHeader) <= kLedgerHeaderBytes, "the header fits its page");
static_assert(sizeof(LedgerSlot) == 64, "a slot is one cache line");
static_assert(sizeof(LedgerWaiter) == 32, "two waiter records to a cache line");

// The check word of a table's capacities.
constexpr std::uint64_t LedgerCapacityCheck(const std::array<std::uint32_t, kLedgerKinds>& capacity) {
  std::uint64_t hash = kLedgerMagic;
  for (const std::uint32_t units : capacity) {
    hash = (hash ^ units) * 0x100000001b3ull;  // FNV-1a's prime, a word at a time
  }
  return hash;
}

// The bytes of a table of `slots` slots.
constexpr std::uint32_t LedgerBytes(std::uint32_t slots) {
  return kLedgerHeaderBytes + slots * static_cast<std::uint32_t>(sizeof(LedgerSlot)) +
         slots * kLedgerWaitersPerSlot * static_cast<std::uint32_t>(sizeof(LedgerWaiter));
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERLAYOUT_H
