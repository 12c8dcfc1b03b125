// ComputingResourceException is raised about a kind of computing resource;
// its tags name the kind and the number of units concerned, and, on a
// refusal, what the kind had free then out of its capacity.
#ifndef QUENDIX_CORE_HOST_COMPUTINGRESOURCEEXCEPTION_H
#define QUENDIX_CORE_HOST_COMPUTINGRESOURCEEXCEPTION_H

#include <string>

#include <boost/exception/error_info.hpp>

#include "Core/Host/CoreException.h"
#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT ComputingResourceException : public virtual CoreException {
 public:
  // The resource kind name concerned.
  using TagResourceType = boost::error_info<struct TagResourceTypeTag, std::string>;
  // The number of units concerned.
  using TagRequestedAmount = boost::error_info<struct TagRequestedAmountTag, unsigned int>;
  // The kind's free units at the moment of a refusal (0 for a kind the table lacks).
  using TagFreeAmount = boost::error_info<struct TagFreeAmountTag, unsigned int>;
  // The kind's total number of units (0 for a kind the table lacks).
  using TagCapacity = boost::error_info<struct TagCapacityTag, unsigned int>;

  ~ComputingResourceException() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_COMPUTINGRESOURCEEXCEPTION_H
