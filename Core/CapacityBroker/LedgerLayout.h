// Internal to the library: not for hosts; may change at any time.
//
// LedgerLayout is the byte layout of the machine-wide ledger's shared table:
// a header and one record per process slot. Every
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
constexpr std::uint32_t kLedgerLayoutVersion = 3;
constexpr std::size_t kLedgerKinds = 5;  // the broker's table order
constexpr std::uint32_t kLedgerMaxSlots = 255;

// Bytes of the file that the processes' kernel-released locks cover (Linux).
// Byte locks are advisory and apart from the bytes' contents, so they share
// offsets with the header; every layout version keeps these three.
constexpr long kLedgerJoinByte = 0;       // held while joining or rebuilding
constexpr long kLedgerPresenceByte = 1;   // read-locked by every joined process
constexpr long kLedgerFirstSlotByte = 2;  // + slot: held by the slot's process

static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && std::atomic<std::uint32_t>::is_always_lock_free,
              "the shared words are plain 32-bit words");

// The wait-time histogram's buckets: upper bounds in microseconds, the last
// one unbounded.
constexpr std::size_t kLedgerWaitBuckets = 8;
constexpr std::array<std::uint64_t, kLedgerWaitBuckets - 1> kLedgerWaitBounds = {1000,     10000,    100000,   1000000,
                                                                                 10000000, 60000000, 600000000};

// What happened on the ledger since its table was built, counted under the
// lock: per kind, grants that drew units of it, calls refused at once,
// waits that ended at their deadline, waits cancelled (a kind counted for
// each that the call asked for) and units reclaimed from dead processes;
// and the waits granted after waiting, by how long they waited.
struct LedgerCounters {
  std::array<std::uint64_t, kLedgerKinds> grants;
  std::array<std::uint64_t, kLedgerKinds> refusals;
  std::array<std::uint64_t, kLedgerKinds> deadlines;
  std::array<std::uint64_t, kLedgerKinds> cancellations;
  std::array<std::uint64_t, kLedgerKinds> reclaimed;
  std::array<std::uint64_t, kLedgerWaitBuckets> waitBuckets;  // per bucket, not cumulative
  std::uint64_t waitMicroseconds;                             // the sum of the waits counted
};

enum LedgerState : std::uint32_t { kLedgerBuilding = 0, kLedgerReady = 1, kLedgerPoisoned = 2 };

// All the kinds, as the bits of a mask.
constexpr std::uint32_t kLedgerAllKinds = (1u << kLedgerKinds) - 1;

struct LedgerHeader {
  std::uint64_t magic;
  std::uint32_t layoutVersion;
  std::uint32_t totalBytes;
  std::uint32_t slotCount;
  std::uint32_t reserved0;
  std::uint32_t state;  // a LedgerState
  // The slots below this one are all that were ever taken; those above it
  // are free and hold nothing.
  std::uint32_t slotsUsed;
  std::atomic<std::uint32_t> lockWord;  // the table lock: its bits in LedgerLock.h
  std::uint32_t reserved2;
  // Bumped under the lock when units come back or a waiter leaves.
  std::atomic<std::uint32_t> returns;
  // The kinds that a live slot has a queued waiter for (the OR of the
  // slots' tickets), written under the lock; a return wakes only these.
  std::atomic<std::uint32_t> waitingKinds;
  std::uint64_t nextTicket;  // the next waiter's ticket, from 1
  std::uint64_t changes;     // bumped by every grant, return and reclaim
  // LedgerCapacityCheck of the capacities, written with them: a capacity
  // overwritten alone is told from one that a creator wrote.
  std::uint64_t capacityCheck;
  std::array<std::uint32_t, kLedgerKinds> capacity;
  std::array<std::uint32_t, kLedgerKinds> inUse;
  // Bumped under the lock by every change of the capacities, with the
  // capacities and their check word: a process that sees it move adopts
  // them.
  std::atomic<std::uint32_t> capacityChanges;
  std::uint32_t reserved3;
  // Per kind, the most units that may be in use: the capacity, or after a
  // shrink below the units then in use, those units, lowered towards the
  // capacity as they come back. Counts above it are what no process wrote.
  std::array<std::uint32_t, kLedgerKinds> ceiling;
  std::uint32_t reserved4;
  LedgerCounters counters;
};

enum LedgerSlotState : std::uint32_t { kSlotFree = 0, kSlotLive = 1 };

struct LedgerSlot {
  std::uint32_t state;  // a LedgerSlotState
  std::uint32_t pid;    // for diagnostics only
  std::uint64_t generation;
  std::array<std::uint32_t, kLedgerKinds> held;
  std::uint32_t waiting;  // this process's queued waits
  // Per kind, the ticket of this process's earliest queued waiter that asks
  // for it (0: none). A waiter of ticket t is held back on a kind when a
  // live slot's ticket of the kind is below t; the process queues its own
  // waiters in ticket order, so this one ticket per kind stands for all of
  // them, however many wait.
  std::array<std::uint64_t, kLedgerKinds> tickets;
  std::array<std::uint32_t, kLedgerKinds> waitingFor;  // its queued waits per kind
  // Bumped under the lock when this process's first waiter of a kind may
  // go: units of the kind came back, or the waiter before it left. Its
  // waiters sleep on it for the bits of their kinds, so a return wakes the
  // one process whose turn it is, for the kinds that it may use.
  std::atomic<std::uint32_t> wakes;
  // The sleeps of this process's waiters on `wakes` that ended at their
  // timeout, with no wake: for diagnostics and tests, which tell by it a
  // waiter served by a wake from one that a missed wake left to its slice.
  std::atomic<std::uint32_t> sleepsTimedOut;
  // The bits that threads of this process sleep for on `wakes`, or are
  // about to: set by each before its sleep, cleared by the wake that wakes
  // them, so a wake for bits that no thread sleeps for (none, or woken
  // already and not yet running) makes no system call. A bit left by a
  // sleep that ended at its timeout, or by a thread that died, costs one
  // needless call.
  std::atomic<std::uint32_t> sleepingFor;
  std::array<std::uint32_t, 4> reserved;
};

constexpr std::uint32_t kLedgerHeaderBytes = 4096;
static_assert(sizeof(LedgerHeader) <= kLedgerHeaderBytes, "the header fits its page");
static_assert(sizeof(LedgerSlot) == 128, "a slot is two cache lines");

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
  return kLedgerHeaderBytes + slots * static_cast<std::uint32_t>(sizeof(LedgerSlot));
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERLAYOUT_H
