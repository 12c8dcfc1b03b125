#include "Core/CapacityBroker/TakeCancellation.h"

#include "Core/CapacityBroker/CapacityBroker.h"

namespace Quendix {
namespace Core {

void TakeCancellation::Cancel() { CapacityBroker::WakeCancelled(*this); }

bool TakeCancellation::IsCancelled() const { return m_cancelled.load(); }

}  // namespace Core
}  // namespace Quendix
