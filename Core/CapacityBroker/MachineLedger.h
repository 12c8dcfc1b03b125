// Internal to the library: not for hosts; may change at any time.
//
// MachineLedger is the machine-wide ledger as one process sees it: it joins
// the shared table named by LedgerOptions (creating or rebuilding it when no
// process uses it), claims a process slot, and grants and returns units in
// the table, all or nothing across kinds, with the broker's rules for
// partial grants and for waiters.
//
// How it stays exact when processes die anywhere:
//  - a slot's held counts are the truth, the header's inUse their sum,
//    checked before every grant: a table whose counts do not add up, or
//    that says what no process could have written, refuses every grant;
//  - a live process holds the kernel-released lock of its slot's byte, so a
//    slot whose lock is free belongs to a dead process (whatever its
//    recorded pid, which may have been reused) and is reclaimed whole by
//    the next sweep: on a refusal, at most once per kSweepInterval in each
//    process, at every join, for every usage snapshot, and by the
//    LedgerWatch of every process with waits queued (SweepDead) as soon as
//    it sees another process end;
//  - it also holds its slot's name (LedgerFile::ClaimSlotName), so a joiner
//    never builds or joins a second table while processes still use one
//    whose file was removed or replaced;
//  - the table lock (LedgerLock) is a futex word in the mapping that names
//    its holder's slot; a process that waits for it longer than
//    LedgerLock::kHolderCheck checks its holder's slot lock, and takes the
//    lock over from a dead holder, rebuilding inUse from the slots
//    (Recover).
//
// Waiters queue across processes by ticket: every wait of a process (a
// TakeFor or an asynchronous one) takes a ticket from the header's counter
// as it joins the broker's queue, and the process's slot keeps, per kind,
// the ticket of its earliest waiter for that kind. A waiter is held back on
// a kind when a live slot's ticket of it is lower than its own (its own
// slot's included: that is the in-process order), so any number of waits
// take no more room than the slot has, and a dead process's tickets go with
// its slot.
//
// Where each concern is: the table's file, its checks, building and slots,
// in LedgerTable; the lock in LedgerLock; grants, returns, capacities and
// the counts' checks in MachineLedger.cpp; sweeps of dead processes in
// MachineLedgerSweep.cpp; the queue's tickets and the wakes in
// MachineLedgerTickets.cpp; the usage snapshot in MachineLedgerUsage.cpp.
// LedgerSeam.h names the points inside the lock where a test's build may
// end the process.
//
// Lifetime: the ledger leaves the table, giving back what it still holds, in
// its destructor. In a child forked from the process that joined (Linux),
// the ledger is its parent's: Grant and Usage throw LedgerUnavailable, which
// says to build a broker of the child's own; Return, Enqueue (kBehindAll),
// Leave and the destructor touch nothing of the table. Thread safety: none;
// the caller serialises every call (the broker's lock), except ReturnCount,
// WakeCount, SleepForReturn and the static members, which any thread may
// call at any time while the ledger lives.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGER_H
#define QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGER_H

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerLock.h"
#include "Core/CapacityBroker/LedgerOptions.h"
#include "Core/CapacityBroker/LedgerSeam.h"
#include "Core/CapacityBroker/LedgerTable.h"
#include "Core/CapacityBroker/MachineUsage.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/CapacityBroker/Shortfall.h"

namespace Quendix {
namespace Core {

// Where and why the ledger refused a list: the broker's own Shortfall.
using LedgerShortfall = Shortfall;

// How a call that the ledger counts ended without a grant.
enum class LedgerOutcome { kRefused, kDeadline, kCancelled };

class MachineLedger {
 public:
  using Capacities = std::array<unsigned int, kLedgerKinds>;

  // The ticket of a Take, which no waiter holds back, and of a wait not
  // queued yet, which every waiter does.
  static constexpr std::uint64_t kNoTicket = 0;
  static constexpr std::uint64_t kBehindAll = UINT64_MAX;
  // How often a process's refusals may sweep; the longest sleep of a waiter
  // between tries. (How long a lock wait lasts before its holder's life is
  // checked is LedgerLock::kHolderCheck.)
  static constexpr std::chrono::milliseconds kSweepInterval{10};
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  // Joins the ledger that `options` names. `wanted` are this process's
  // capacities in table order: written when it creates the table, else
  // compared with the table's (a WARNING line when they differ). `limits`
  // caps what this process may hold of each kind, whatever the table's
  // capacity. Throws LedgerUnavailable (bad options, an unsafe or foreign
  // file, another layout in use, a corrupt table in use, a table whose file
  // was removed or replaced while in use, a full table or file system) and
  // std::bad_alloc; a failed join leaves no trace but an empty file.
  MachineLedger(const LedgerOptions& options, const Capacities& wanted,
                const Capacities& limits = {UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX, UINT_MAX});
  MachineLedger(const MachineLedger&) = delete;
  MachineLedger& operator=(const MachineLedger&) = delete;
  ~MachineLedger();

  // The table's capacities in table order, as this process last read them
  // under the lock (every grant, return and usage reads them anew).
  const Capacities& GetCapacities() const { return m_capacities; }
  // What this process may hold of each kind at most, whatever the capacity.
  const Capacities& GetLimits() const { return m_limits; }
  // Whether GetCapacities changed since the last call, true at the first: a
  // grant follows them into the process's table only then.
  bool CapacitiesMoved() noexcept {
    const bool moved = !m_capacitiesSeen || m_seenChanges != m_capacityChanges;
    m_capacitiesSeen = true;
    m_seenChanges = m_capacityChanges;
    return moved;
  }
  // Sets the capacities of the kinds in `kinds` (bit i: table position i)
  // to those of `capacities`, for every process of the table: units in use
  // above a lowered capacity stay until they come back, and nothing more of
  // the kind is granted until then; a raised one wakes the kind's first
  // waiter. Throws LedgerUnavailable on a corrupt table.
  void SetCapacities(const Capacities& capacities, unsigned int kinds);
  // Adopts the capacities that another process set since this one last
  // read them, if any, and says whether it did; one atomic read when none
  // changed. Throws LedgerUnavailable on a corrupt table.
  bool Refresh();
  // Counts a call for the kinds in `kinds` that ended so (LedgerCounters).
  void Record(LedgerOutcome outcome, unsigned int kinds) noexcept;
  // Counts a wait granted after `waited`.
  void RecordWait(std::chrono::nanoseconds waited) noexcept;
  const std::string& Path() const { return m_table.Path(); }

  // The tickets of this process's earliest queued waiter per kind, 0 for
  // none: what Leave is told.
  using FirstTickets = std::array<std::uint64_t, kLedgerKinds>;

  // What a waiter's Grant also does to its place in the queue, in the same
  // hold of the lock (each saves the waiter a lock of its own): a first try
  // (ticket kBehindAll) that is refused and would `join` queues for `kinds`
  // and sets `ticket`, as Enqueue; a queued waiter's try that is granted and
  // would `leave` leaves as Leave(ticket, kinds, next) and sets `left`.
  struct Queueing {
    unsigned int kinds = 0;
    bool join = false;
    bool leave = false;
    FirstTickets next{};
    std::uint64_t ticket = kNoTicket;
    bool left = false;
  };

  // Grants every request or none, by the broker's draw rules (UnitsToDraw,
  // HeldBackKinds) over the table's counts, writing the units given and the
  // kind's table position into `records` (copies of the requests); a waiter
  // passes its ticket, and kinds that waiters of lower tickets ask for are
  // not given to it. A waiter of `alternatives` lists asking for `kinds`
  // between them passes both: held back on one kind, it is held back on
  // all. On a refusal says why in `shortfall` and returns false.
  // `queueing`, when given, joins or leaves the queue as it says. Throws
  // LedgerUnavailable on a corrupt table (after an ERROR line that says how
  // to recover), granting nothing and queueing nothing.
  bool Grant(const Request* requests, std::size_t count, std::uint64_t ticket, std::vector<Request>& records,
             LedgerShortfall& shortfall, unsigned int kinds = 0, std::size_t alternatives = 1,
             Queueing* queueing = nullptr);
  // Gives back what `records` (granted by Grant) hold, and wakes the
  // waiters that sleep for their kinds.
  void Return(const std::vector<Request>& records) noexcept;

  // Queues a waiter for the kinds in `kinds` (bit i: table position i) and
  // returns its ticket, higher than every ticket given before. The caller
  // queues this process's waiters in the order of their tickets. Throws
  // LedgerUnavailable on a corrupt table.
  std::uint64_t Enqueue(unsigned int kinds);
  // Takes the waiter of `ticket` and `kinds` (which Enqueue gave) off the
  // queue; `next` are this process's first waiters once it left. Wakes the
  // sleepers that it held back.
  void Leave(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next) noexcept;
  // The count of returns on the machine.
  std::uint32_t ReturnCount() const;
  // The count of this process's wakes, to read before a try and pass to
  // SleepForReturn.
  std::uint32_t WakeCount() const;
  // Sleeps until this process is woken for one of `kinds` after `seen` (a
  // return of the kind or the leave of a waiter before its first one, or a
  // reclaim); up to `timeout` and at most kWaitSlice.
  void SleepForReturn(std::uint32_t seen, unsigned int kinds, std::chrono::nanoseconds timeout) const;

  // The table's totals and its live processes, after a sweep unless not
  // `sweep` (a reader that changes nothing: a dead process's units show
  // until another call reclaims them). Throws LedgerUnavailable on a
  // corrupt table and std::bad_alloc.
  MachineUsage Usage(bool sweep = true);

  // Another live process of the table, as its slot records it.
  struct Process {
    std::uint32_t slot;
    std::uint64_t generation;
    std::uint32_t pid;
  };
  // The table's other live processes. Throws LedgerUnavailable on a corrupt
  // table and std::bad_alloc.
  std::vector<Process> OtherProcesses();
  // Reclaims the slots of dead processes now, whose units and places in the
  // queue wake the waiters. Throws LedgerUnavailable on a corrupt table.
  void SweepDead();
  // Whether `process` still holds its slot: live, of the same generation.
  bool Lives(const Process& process);
  // A bit beyond the kinds' for SleepForReturn, woken by WakeWatcher only.
  static constexpr unsigned int kWatcherBit = 1u << 31;
  // Wakes this process's sleepers for kWatcherBit, and makes the others of
  // its sleepers that are about to sleep try once more.
  void WakeWatcher() const;

 private:
  class Locked;

  LedgerHeader& Header() const { return m_table.Header(); }
  LedgerSlot& Slot(std::uint32_t slot) const { return m_table.Slot(slot); }

  // Opens the table and claims a slot (LedgerTable), and makes it live.
  void Join(const LedgerOptions& options, const Capacities& wanted);
  // Gives the table lock back, then sends the wakes that the hold bumped
  // (WakeSlot), each a system call only when a thread sleeps for its bits.
  void Release() noexcept {
    m_lock.Give();
    if (m_wakeEnd != 0) {
      DeliverWakes();
    }
  }
  void DeliverWakes() noexcept;
  // Rebuilds after the lock was taken from a dead holder.
  void Recover();
  // Reclaims the slots of dead processes; only when one is due unless
  // `force`. Returns whether any units came back.
  bool Sweep(bool force);
  // Clears `slot` and gives back its units; logs them when its process
  // `died`.
  void Reclaim(std::uint32_t slot, bool died);
  // Under the lock: Enqueue's and Leave's work.
  std::uint64_t JoinQueue(unsigned int kinds);
  void LeaveQueue(std::uint64_t ticket, unsigned int kinds, const FirstTickets& next);
  // Poisons the table when its header, this process's slot or the slots'
  // sums of `kinds` (table positions' bits) say what no process could have
  // written; cheap, for every grant.
  void CheckCounts(unsigned int kinds);
  // Adopts the capacities that another process set, once their check word
  // is verified; under the lock. CheckCounts does it first.
  void FollowCapacities();
  // CheckCounts' test, with no word of why: the path of every grant.
  bool CountsAddUp(unsigned int kinds) const noexcept;
  // CheckCounts' poisoning, with the reason: the table failed CountsAddUp
  // (unless the writer put it right since).
  void PoisonCounts(unsigned int kinds);
  // CheckCounts of every kind, the capacities' check word and the slots above those used,
  // and rebuilds the kinds waited for.
  void Validate();
  // The kinds that the live slots' waiters of tickets below `ticket` ask
  // for: the waiters ahead of it, for HeldBackKinds.
  unsigned int KindsAhead(std::uint64_t ticket) const;
  // The slots below the header's slotsUsed, within the table: above them
  // every slot is free (checked at every sweep), so the queue's scans stop
  // there.
  std::uint32_t SlotsUsed() const;
  // Under the lock: counts a return or leave in the header's returns.
  void BumpReturns();
  // Rebuilds the header's waitingKinds from the live slots' tickets.
  void CountWaiting();
  // Bumps `slot`'s wake count, for the unlock to wake it for `kinds`.
  void WakeSlot(std::uint32_t slot, unsigned int kinds);
  // Under the lock: bumps the wake count of the slot whose waiter is first
  // for each of `kinds`, for the unlock to wake it; of every slot with
  // waiters when `everyone`.
  void WakeFirst(unsigned int kinds, bool everyone = false);
  [[noreturn]] void Poison(const std::string& reason);
  [[noreturn]] void RefusePoisoned();

  LedgerTable m_table;
  LedgerLock m_lock;
  std::uint32_t m_slots = 0;
  std::uint32_t m_slot = 0;
  Capacities m_capacities{};
  std::uint32_t m_capacityChanges = 0;  // the header's capacityChanges when they were read
  // m_capacityChanges at the last CapacitiesMoved, once there was one.
  std::uint32_t m_seenChanges = 0;
  bool m_capacitiesSeen = false;
  Capacities m_limits{};
  // What this process holds, as it granted and returned: its slot's counts
  // must match.
  Capacities m_held{};
  // Per slot, the kinds (bits) for which the unlock wakes it, as WakeFirst
  // wrote them, made at the join; and the end of the slots with any.
  std::vector<unsigned int> m_wakes;
  std::uint32_t m_wakeEnd = 0;
  bool m_poisonLogged = false;
  bool m_changeLogged = false;  // the file's removal or replacement was told
  bool m_joined = false;        // this process's slot is live in the table
  std::chrono::steady_clock::time_point m_lastSweep{};
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_MACHINELEDGER_H
