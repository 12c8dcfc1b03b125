// ICapacityBrokerEvent is implemented by the host to hear of grants and
// returns. Subscribe a pointer to it through CapacityBroker's
// GetEventPublisher().
//
// Calls come on the broker's notification thread, one at a time and in the
// order in which they were posted. The broker never owns a subscriber: it
// must outlive the broker, or unsubscribe and outlive the calls still queued.
#ifndef QUENDIX_CORE_CAPACITYBROKER_ICAPACITYBROKEREVENT_H
#define QUENDIX_CORE_CAPACITYBROKER_ICAPACITYBROKEREVENT_H

#include <vector>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Core {

class ICapacityBrokerEvent {
 public:
  // Reserved slot, kept ahead of OnTaken for subscribers built against it;
  // the broker never calls it.
  virtual void OnReserved() {}
  // Units were granted; `records` are the grant's records, valid until the
  // call returns.
  virtual void OnTaken(const std::vector<Request>& records) = 0;
  // Units were given back; `records` are the returned records, valid until
  // the call returns.
  virtual void OnFreed(const std::vector<Request>& records) = 0;

 protected:
  // The broker never deletes a subscriber.
  virtual ~ICapacityBrokerEvent() = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_ICAPACITYBROKEREVENT_H
