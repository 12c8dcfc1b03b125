// NotEnoughResource: a request for units could not be granted. It carries
// TagResourceType and TagRequestedAmount, and, from the broker, TagFreeAmount
// and TagCapacity; what() names them all.
#ifndef QUENDIX_CORE_HOST_NOTENOUGHRESOURCE_H
#define QUENDIX_CORE_HOST_NOTENOUGHRESOURCE_H

#include <string>

#include "Core/Host/ComputingResourceException.h"
#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT NotEnoughResource : public ComputingResourceException {
 public:
  ~NotEnoughResource() noexcept override;

 protected:
  // "Not enough units of resource [<kind>]: <amount> requested", with "?"
  // for a detail that is not attached, and ", <free> free of <capacity>"
  // after it when both are attached, then a TagDescription in brackets.
  std::string Describe() const override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_NOTENOUGHRESOURCE_H
