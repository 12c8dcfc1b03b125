// TieredGrant holds one FarmBroker grant: the machine's part (a broker
// handle) and the farm's (a FarmGrant), either possibly empty. Records()
// answers the requests in their order. GiveBack, or the grant's
// destruction, gives both parts back.
//
// Lifetime: the broker must outlive it. Thread safety: Records and Revision
// from any thread; GiveBack from one thread at a time.
#ifndef QUENDIX_CORE_FARM_TIEREDGRANT_H
#define QUENDIX_CORE_FARM_TIEREDGRANT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "Core/CapacityBroker/BusyResource.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/Farm/FarmExport.h"
#include "Core/Farm/FarmGrant.h"

namespace Quendix {
namespace Core {

class QUENDIX_FARM_EXPORT TieredGrant {
 public:
  TieredGrant(boost::intrusive_ptr<CapacityBroker::BusyResource> machine, std::unique_ptr<FarmGrant> farm,
              std::vector<Request> records);
  TieredGrant(const TieredGrant&) = delete;
  TieredGrant& operator=(const TieredGrant&) = delete;
  ~TieredGrant() { GiveBack(); }

  // One record per request, in the requests' order, as granted.
  const std::vector<Request>& Records() const { return m_records; }
  // The farm part's fencing token (FarmGrant::Revision), 0 without one.
  std::int64_t Revision() const { return m_farm ? m_farm->Revision() : 0; }
  // The farm part, null without one: its lease's loss and StillHeld.
  FarmGrant* Farm() const { return m_farm.get(); }
  // Gives both parts back; once.
  void GiveBack() noexcept;

 private:
  boost::intrusive_ptr<CapacityBroker::BusyResource> m_machine;
  std::unique_ptr<FarmGrant> m_farm;
  const std::vector<Request> m_records;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_TIEREDGRANT_H
