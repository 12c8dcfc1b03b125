// ICapacityChangeEvent is implemented by a host that wants to hear of
// CapacityBroker::SetCapacity. A subscriber derives from it beside
// ICapacityBrokerEvent and subscribes as ever; the broker asks each
// subscriber for this interface (a dynamic_cast) and calls only those that
// have it. It is an interface of its own, not a member of
// ICapacityBrokerEvent, so that subscribers built before it keep their
// layout.
//
// Calls come on the broker's notification thread, in their place among
// OnTaken and OnFreed, under ICapacityBrokerEvent's rules.
#ifndef QUENDIX_CORE_CAPACITYBROKER_ICAPACITYCHANGEEVENT_H
#define QUENDIX_CORE_CAPACITYBROKER_ICAPACITYCHANGEEVENT_H

#include <vector>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Core {

class ICapacityChangeEvent {
 public:
  // CapacityBroker::SetCapacity changed capacities: `capacities` names each
  // kind it set, with its new capacity in `amount` (for this process, within
  // its limit), valid until the call returns. Not called for another
  // process's change of a ledger.
  virtual void OnCapacityChanged(const std::vector<Request>& capacities) = 0;

 protected:
  // The broker never deletes a subscriber.
  virtual ~ICapacityChangeEvent() = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_ICAPACITYCHANGEEVENT_H
