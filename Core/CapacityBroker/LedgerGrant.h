// Internal to the library: not for hosts; may change at any time.
//
// LedgerGrant is how the broker grants in ledger mode: the machine-wide
// ledger decides every grant, and the broker's own table records what this
// process holds of it, so that GetUsage, the events and the log lines keep
// their meaning for the process. Returns go to both (the broker calls
// MachineLedger::Return beside its own table's PutBack).
//
// Every function needs the broker's lock held; LedgerTakeFor releases it
// while it sleeps. A TakeFor waiting in the ledger sleeps on its process's
// wake word in the ledger for its kinds, so it sees a TakeCancellation or god mode at
// its next wake, at most MachineLedger::kWaitSlice later, and so the broker's
// Close (closedFlag), which it ends with BrokerClosed.
//
// Every wait of the process, a TakeFor or an asynchronous one, joins the
// broker's queue and the ledger's together (MachineLedger::Enqueue and LedgerLeave; a
// TakeFor in the grants of its first and last tries), so that the order of
// the one is the order of the other's tickets.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERGRANT_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERGRANT_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/CapacityBroker/RequestList.h"
#include "Core/CapacityBroker/WaiterQueue.h"
#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Core {

// Grants the first of `count` alternatives (lists in order of preference)
// that can be met, at once, as Take does: in the ledger (`godMode`: nothing
// taken, every request granted whole), writing the lines of Take for each
// list it tries, then the same units in `table`; sets `chosen`. `ticket` is
// MachineLedger::kNoTicket for Take, kBehindAll for a TakeFor's first try;
// `kinds` are those of every alternative, by which a wait of several is held
// back whole.
// Returns false with `shortfall` set for the preferred list when none can be
// met. With several alternatives `records` takes copies of each in turn
// (room for the longest list); with one, it must hold copies of its
// requests already. `queueing` goes to the ledger's Grant of each list (a
// join to the last one's only). Throws LedgerUnavailable and what logging
// throws; either way nothing stays taken.
bool LedgerTake(MachineLedger& ledger, const Table& table, const RequestList* alternatives, std::size_t count,
                unsigned int kinds, bool godMode, std::uint64_t ticket, bool logAsTake, std::vector<Request>& records,
                LedgerShortfall& shortfall, std::size_t& chosen, MachineLedger::Queueing* queueing = nullptr);

// The tickets of the first waiter of each kind in `waiters`.
MachineLedger::FirstTickets LedgerFirstTickets(const WaiterQueue& waiters) noexcept;
// Takes `waiter` out of `waiters`, then out of the ledger, which wakes in
// every process the waiters that it held back.
void LedgerLeave(MachineLedger& ledger, WaiterQueue& waiters, QueuedWait& waiter) noexcept;

// TakeFor's wait after its first try was refused: that try, LedgerTake
// behind every queued waiter with `first` of `kinds` (those of every
// alternative) set to join, took the wait's ticket in the same hold of the
// ledger's lock, and `seen` is the wake count read before it. Queues in
// `waiters` (this process's count of waits, and their cancellation), then
// tries at every wake of the process for its kinds until `deadline`, when a
// last try refuses as Take does. A granted try leaves the ledger's queue in
// its own hold of the lock. Sets `godMode` when the grant was made in god
// mode. Throws TakeCancelled once `cancellation` is cancelled or the
// broker's destruction has begun (`destroyingFlag`, read under the lock),
// and what LedgerTake throws; however it ends, it has left both queues.
bool LedgerTakeFor(MachineLedger& ledger, const Table& table, WaiterQueue& waiters,
                   std::unique_lock<std::recursive_mutex>& lock, const std::atomic<bool>& godModeFlag,
                   const std::atomic<bool>& closedFlag, const bool& destroyingFlag, const RequestList* alternatives,
                   std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
                   TakeCancellation* cancellation, std::vector<Request>& records, LedgerShortfall& shortfall,
                   bool& godMode, std::size_t& chosen, const MachineLedger::Queueing& first, std::uint32_t seen);

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERGRANT_H
