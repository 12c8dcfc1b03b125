/*
 * Hands cancelling to the waiter queue, which sets the flag that IsCancelled reads without a lock.
 */
#include "Core/CapacityBroker/TakeCancellation.h"

#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

void TakeCancellation::Cancel() { WaiterQueue::Cancel(*this); }

bool TakeCancellation::IsCancelled() const { return m_cancelled.load(); }

}  // namespace Core
}  // namespace Quendix
