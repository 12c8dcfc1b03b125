// Internal to the library: not for hosts; may change at any time.
//
// ProcessBudget is the budget of a broker without a ledger: the process's
// own table decides every grant, and a waiter is held back by the waiters
// ahead of it in the process's queue (HeldBackKinds). A TakeFor sleeps on
// its own condition variable in the waiter queue, woken by a return of one
// of its kinds, a waiter ahead leaving, Cancel or god mode.
//
// Lifetime: the broker's; it refers to the broker's table, queue and
// asynchronous waits, which outlive it. Thread safety: Budget's.
#ifndef QUENDIX_CORE_CAPACITYBROKER_PROCESSBUDGET_H
#define QUENDIX_CORE_CAPACITYBROKER_PROCESSBUDGET_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <vector>

#include "Core/CapacityBroker/AsyncWaits.h"
#include "Core/CapacityBroker/Budget.h"
#include "Core/CapacityBroker/DrawRules.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

class ProcessBudget final : public Budget {
 public:
  ProcessBudget(const Table& table, WaiterQueue& waiters, AsyncWaits& async)
      : m_table(table), m_waiters(waiters), m_async(async) {}

  // Defined here, so that the grant at once inlines it.
  bool TakeFirst(const RequestList* alternatives, std::size_t count, unsigned int kinds, bool godMode,
                 const TryPlace& place, std::vector<Request>& records, Shortfall& shortfall,
                 std::size_t& chosen) override {
    const unsigned int heldBack =
        place.atOnce || godMode ? 0 : HeldBackKinds(m_waiters.KindsAhead(place.wait), kinds, count);
    return DrawFirst(
        m_table, count, [alternatives](std::size_t position) { return alternatives[position]; }, godMode, heldBack,
        place.asTake ? Logging::kAsTake : Logging::kOnGrant, records, shortfall, chosen);
  }
  bool WaitFor(BrokerLock& lock, const std::atomic<bool>& godModeFlag, const RequestList* alternatives,
               std::size_t count, unsigned int kinds, std::chrono::steady_clock::time_point deadline,
               TakeCancellation* cancellation, std::vector<Request>& records, Shortfall& shortfall, bool& godMode,
               std::size_t& chosen, AsyncWaits::Ended& letGo) override;
  void Returned(const std::vector<Request>&) noexcept override {}
  bool Joining(AsyncWait&) override { return false; }
  void Left(AsyncWait&) noexcept override {}
  bool MachineWide() const noexcept override { return false; }
  MachineUsage Usage() const override { return MachineUsage(); }
  void Stop() noexcept override {}

 private:
  const Table& m_table;
  WaiterQueue& m_waiters;
  AsyncWaits& m_async;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_PROCESSBUDGET_H
