/*
 * Turns the description attached to a LedgerUnavailable into its message, with a fixed sentence
 * standing in when the exception carries none.
 */
#include "Core/CapacityBroker/LedgerUnavailable.h"

#include <boost/exception/get_error_info.hpp>

namespace Quendix {
namespace Core {

LedgerUnavailable::~LedgerUnavailable() noexcept = default;

std::string LedgerUnavailable::Describe() const {
  if (const std::string* description = boost::get_error_info<TagDescription>(*this)) {
    return *description;
  }
  return "The machine-wide ledger is unavailable.";
}

}  // namespace Core
}  // namespace Quendix
