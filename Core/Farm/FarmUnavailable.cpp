/*
 * Supplies the text of the exception: the attached TagDescription when there is one, otherwise a
 * fixed sentence, so it is never missing.
 */
#include "Core/Farm/FarmUnavailable.h"

#include <boost/exception/get_error_info.hpp>

namespace Quendix {
namespace Core {

FarmUnavailable::~FarmUnavailable() noexcept = default;

std::string FarmUnavailable::Describe() const {
  if (const std::string* description = boost::get_error_info<TagDescription>(*this)) {
    return *description;
  }
  return "The farm's budget is unavailable.";
}

}  // namespace Core
}  // namespace Quendix
