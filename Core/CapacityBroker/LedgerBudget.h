// Internal to the library: not for hosts; may change at any time.
//
// LedgerBudget is the budget of a broker in ledger mode: the machine's
// ledger decides every grant, the process's table records what this process
// holds of it (LedgerGrant.h), and a waiter is held back by every process's
// waiters with lower tickets. A TakeFor sleeps on the ledger's wake word for
// its kinds; the ledger's watch brings other processes' returns and deaths
// to the asynchronous waits.
//
// Lifetime: the broker's; it owns the ledger and its watch, and refers to
// the broker's table and queue. Thread safety: Budget's.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERBUDGET_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERBUDGET_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/Budget.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/LedgerOptions.h"
#include "Core/CapacityBroker/LedgerWatch.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

class LedgerBudget final : public Budget {
 public:
  // Joins the ledger that `options` names, as MachineLedger does; its watch
  // serves `owner`'s waits under `lock`. Throws what MachineLedger's and
  // LedgerWatch's constructors throw.
  LedgerBudget(const LedgerOptions& options, const MachineLedger::Capacities& wanted,
               const MachineLedger::Capacities& limits, const Table& table, WaiterQueue& waiters, AsyncWaits& async,
               std::recursive_mutex& lock, LedgerWatch::Owner& owner);

  const MachineLedger& Ledger() const { return *m_ledger; }
  // For the capacity changes, the counts and the read that reclaims nothing.
  MachineLedger& Machine() { return *m_ledger; }

  bool TakeFirst(const RequestList* alternatives, std::size_t count, unsigned int kinds, bool godMode,
                 const TryPlace& place, std::vector<Request>& records, Shortfall& shortfall,
                 std::size_t& chosen) override;
  bool WaitFor(BrokerLock& lock, const std::atomic<bool>& godModeFlag, const RequestList* alternatives,
               std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
               TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall, bool& godMode,
               std::size_t& chosen, AsyncWaits::Ended& letGo) override;
  void Returned(const std::vector<Request>& records) noexcept override { m_ledger->Return(records); }
  bool Joining(AsyncWait& wait) override;
  void Left(AsyncWait& wait) noexcept override;
  bool MachineWide() const noexcept override { return true; }
  MachineUsage Usage() const override { return m_ledger->Usage(); }
  void Stop() noexcept override { m_watch->Stop(); }

 private:
  const Table& m_table;
  WaiterQueue& m_waiters;
  AsyncWaits& m_async;
  std::unique_ptr<MachineLedger> m_ledger;
  std::unique_ptr<LedgerWatch> m_watch;
  // A TakeFor's first try, as WaitFor goes on from it: its place in the
  // ledger's queue, and the wake count read before it. Guarded by the
  // broker's lock.
  MachineLedger::Queueing m_first;
  std::uint32_t m_firstSeen = 0;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERBUDGET_H
