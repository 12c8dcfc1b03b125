// ComputingResourceException is raised about a kind of computing resource;
// its tags name the kind and the number of units concerned.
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

  ~ComputingResourceException() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_COMPUTINGRESOURCEEXCEPTION_H
