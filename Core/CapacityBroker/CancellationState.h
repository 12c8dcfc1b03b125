// Internal to the library: not for hosts; may change at any time.
//
// What a TakeCancellation shares with the waits that use it: the flag, and
// the list of those waits in the queue that they joined, which Cancel wakes.
// Lifetime: that of its TakeCancellation. Thread-safety: `cancelled` and
// `lock` are atomic; the lock that `lock` points to (the broker's, set by the
// first wait that joins) guards the members below them.
#ifndef QUENDIX_CORE_CAPACITYBROKER_CANCELLATIONSTATE_H
#define QUENDIX_CORE_CAPACITYBROKER_CANCELLATIONSTATE_H

#include <atomic>
#include <mutex>

#include "Core/CapacityBroker/TakeCancellation.h"

namespace Quendix {
namespace Core {

class WaiterQueue;
struct QueuedWait;

struct TakeCancellation::State {
  static State& Of(const TakeCancellation& cancellation) noexcept { return *cancellation.m_state; }

  std::atomic<bool> cancelled{false};
  std::atomic<std::recursive_mutex*> lock{nullptr};
  WaiterQueue* queue = nullptr;  // valid while a wait uses it
  // The first and the last of the waits that use it now.
  QueuedWait* firstWait = nullptr;
  QueuedWait* lastWait = nullptr;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_CANCELLATIONSTATE_H
