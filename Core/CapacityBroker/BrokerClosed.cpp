/*
 * Defines the closed-broker refusal's destructor and fixed wording out of line, so the library
 * holds them.
 */
#include "Core/CapacityBroker/BrokerClosed.h"

namespace Quendix {
namespace Core {

BrokerClosed::~BrokerClosed() noexcept = default;

std::string BrokerClosed::Describe() const { return "The broker is closed: it grants nothing more."; }

}  // namespace Core
}  // namespace Quendix
