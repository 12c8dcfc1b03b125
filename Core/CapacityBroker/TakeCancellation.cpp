/*
 * Keeps the flag in a State and cancels through WaiterQueue.
 */
#include "Core/CapacityBroker/TakeCancellation.h"

#include "Core/CapacityBroker/CancellationState.h"
#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

TakeCancellation::TakeCancellation() : m_state(new State) {}

// Defined here, where State is complete, as unique_ptr needs to delete it.
TakeCancellation::~TakeCancellation() = default;

void TakeCancellation::Cancel() { WaiterQueue::Cancel(*this); }

bool TakeCancellation::IsCancelled() const { return m_state->cancelled.load(); }

}  // namespace Core
}  // namespace Quendix
