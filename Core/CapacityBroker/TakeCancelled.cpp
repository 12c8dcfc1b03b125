/*
 * Defines the exception's destructor and its fixed message, which carries no detail of the wait.
 */
#include "Core/CapacityBroker/TakeCancelled.h"

namespace Quendix {
namespace Core {

TakeCancelled::~TakeCancelled() noexcept = default;

std::string TakeCancelled::Describe() const { return "The wait for resources was cancelled."; }

}  // namespace Core
}  // namespace Quendix
