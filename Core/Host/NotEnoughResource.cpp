#include "Core/Host/NotEnoughResource.h"

#include <boost/exception/get_error_info.hpp>

namespace Quendix {
namespace Core {

NotEnoughResource::~NotEnoughResource() noexcept = default;

std::string NotEnoughResource::Describe() const {
  const std::string* type = boost::get_error_info<TagResourceType>(*this);
  const unsigned int* amount = boost::get_error_info<TagRequestedAmount>(*this);
  return "Not enough units of resource [" + (type ? *type : std::string("?")) +
         "]: " + (amount ? std::to_string(*amount) : std::string("?")) + " requested";
}

}  // namespace Core
}  // namespace Quendix
