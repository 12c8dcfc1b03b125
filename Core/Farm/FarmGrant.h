// FarmGrant holds the farm units of one FarmBudget grant: one key per
// request in etcd, bound to this process's lease. The units go back when
// GiveBack is called or the grant is destroyed, and by themselves when the
// process dies or loses etcd for longer than its lease.
//
// A lease can be lost while the grant lives (the process was stopped or cut
// off past its lease time): etcd has then returned the units to the farm and
// others may hold them. The grant tells it: LeaseLost() turns true and the
// callback given to OnLeaseLost runs once. Revision() is the grant's fencing
// token, etcd's revision of the grant: a service that the units guard can
// refuse a token older than the newest it has seen, and StillHeld() asks
// etcd whether the grant's keys are still the ones that revision wrote.
//
// Lifetime: may outlive its FarmBudget (it shares the budget's connection).
// Thread safety: Records and Revision may be called from any thread; the
// other calls from one thread at a time, except LeaseLost and OnLeaseLost.
#ifndef QUENDIX_CORE_FARM_FARMGRANT_H
#define QUENDIX_CORE_FARM_FARMGRANT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/CapacityBroker/Request.h"
#include "Core/Farm/FarmExport.h"

namespace Quendix {
namespace Core {

namespace FarmDetail {
class FarmTable;
class LeaseState;
}  // namespace FarmDetail

class QUENDIX_FARM_EXPORT FarmGrant {
 public:
  FarmGrant(const FarmGrant&) = delete;
  FarmGrant& operator=(const FarmGrant&) = delete;
  // Gives the units back, as GiveBack.
  ~FarmGrant();

  // The records, one per request in order: amount is the units given.
  const std::vector<Request>& Records() const { return m_records; }
  // The fencing token: etcd's revision at which the grant was written.
  std::int64_t Revision() const { return m_revision; }
  // Whether the lease that the grant was made under is lost. Thread-safe.
  bool LeaseLost() const;
  // Calls `told` once when the lease is lost: on the library's keep-alive
  // thread, or here at once when it is lost already. `told` must not block.
  // Thread-safe.
  void OnLeaseLost(std::function<void()> told);
  // Gives the units back: one etcd transaction, retried in the background
  // when etcd cannot be reached (the units count as held until then, or
  // until the lease ends). Later calls do nothing. Never throws.
  void GiveBack() noexcept;
  // Asks etcd whether every key of the grant is still there, written at
  // Revision(): false after the lease was lost or the grant given back.
  // Throws FarmUnavailable.
  bool StillHeld() const;

 private:
  friend class FarmBudget;
  FarmGrant(std::shared_ptr<FarmDetail::FarmTable> table, std::shared_ptr<FarmDetail::LeaseState> lease,
            std::vector<Request> records, std::vector<std::string> keys, std::int64_t revision);

  const std::shared_ptr<FarmDetail::FarmTable> m_table;
  const std::shared_ptr<FarmDetail::LeaseState> m_lease;
  const std::vector<Request> m_records;
  const std::vector<std::string> m_keys;
  const std::int64_t m_revision;
  bool m_givenBack = false;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMGRANT_H
