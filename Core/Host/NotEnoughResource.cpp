/*
 * Builds the message of a refused request from the details attached to the exception, tolerating
 * missing ones.
 */
#include "Core/Host/NotEnoughResource.h"

#include <boost/exception/get_error_info.hpp>

namespace Quendix {
namespace Core {

NotEnoughResource::~NotEnoughResource() noexcept = default;

std::string NotEnoughResource::Describe() const {
  // Null when the detail was not attached; otherwise it points into this exception.
  const std::string* type = boost::get_error_info<TagResourceType>(*this);
  const unsigned int* amount = boost::get_error_info<TagRequestedAmount>(*this);
  const unsigned int* free = boost::get_error_info<TagFreeAmount>(*this);
  const unsigned int* capacity = boost::get_error_info<TagCapacity>(*this);
  std::string text = "Not enough units of resource [" + (type ? *type : std::string("?")) +
                     "]: " + (amount ? std::to_string(*amount) : std::string("?")) + " requested";
  // Tests the pointers, not the values, so an exhausted resource still reads "4 requested, 0 free
  // of 8".
  if (free != nullptr && capacity != nullptr) {
    text += ", " + std::to_string(*free) + " free of " + std::to_string(*capacity);
  }
  if (const std::string* reason = boost::get_error_info<TagDescription>(*this)) {
    text += " (" + *reason + ")";
  }
  return text;
}

}  // namespace Core
}  // namespace Quendix
