/*
 * Adds four error_info tags to the host's core exception, one text and three unsigned amounts,
 * which a thrower attaches and a catcher reads with boost::get_error_info.
 */
#ifndef MINIMAL_HOST_COMPUTINGRESOURCEEXCEPTION_H
#define MINIMAL_HOST_COMPUTINGRESOURCEEXCEPTION_H

#include <string>

#include <boost/exception/error_info.hpp>

#include "Core/Host/Api.h"
#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

class MINIMAL_HOST_API ComputingResourceException : public virtual CoreException {
 public:
  using TagResourceType = boost::error_info<struct TagResourceTypeTag, std::string>;
  using TagRequestedAmount = boost::error_info<struct TagRequestedAmountTag, unsigned int>;
  using TagFreeAmount = boost::error_info<struct TagFreeAmountTag, unsigned int>;
  using TagCapacity = boost::error_info<struct TagCapacityTag, unsigned int>;

  // Defined in Support.cpp, so the type information has one home there and catches match across
  // shared libraries.
  ~ComputingResourceException() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_COMPUTINGRESOURCEEXCEPTION_H
