// Internal to the library: not for hosts; may change at any time.
//
// RequestList is one list of requests that a grant may answer, inside
// storage that its user keeps: a host's vector, a single request, or an
// asynchronous wait's own copy. A plain view; copying it copies no request.
#ifndef QUENDIX_CORE_CAPACITYBROKER_REQUESTLIST_H
#define QUENDIX_CORE_CAPACITYBROKER_REQUESTLIST_H

#include <cstddef>

#include "Core/CapacityBroker/Request.h"

namespace Quendix {
namespace Core {

struct RequestList {
  const Request* requests = nullptr;
  std::size_t count = 0;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_REQUESTLIST_H
