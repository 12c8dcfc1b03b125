// Internal to the library: not for hosts; may change at any time.
//
// The doubly linked lists that waits are in: each kind's waiters, a
// cancellation's waits, the asynchronous waits to post or posted. A list is
// its first and last wait; a wait is linked in through the link that
// `linkOf` gives of it, one link per list that it can be in. Not
// thread-safe: the list's owner guards it.
#ifndef QUENDIX_CORE_CAPACITYBROKER_WAITLINKS_H
#define QUENDIX_CORE_CAPACITYBROKER_WAITLINKS_H

#include "Core/CapacityBroker/WaiterQueue.h"

namespace Quendix {
namespace Core {

// Links `wait` last into the list from `first` to `last`.
template <typename LinkOf>
void AppendWait(QueuedWait*& first, QueuedWait*& last, QueuedWait& wait, LinkOf linkOf) noexcept {
  linkOf(wait).previous = last;
  linkOf(wait).next = nullptr;
  (last != nullptr ? linkOf(*last).next : first) = &wait;
  last = &wait;
}

// Takes `wait` out of the list from `first` to `last`.
template <typename LinkOf>
void UnlinkWait(QueuedWait*& first, QueuedWait*& last, QueuedWait& wait, LinkOf linkOf) noexcept {
  const QueuedWait::Link own = linkOf(wait);
  (own.previous != nullptr ? linkOf(*own.previous).next : first) = own.next;
  (own.next != nullptr ? linkOf(*own.next).previous : last) = own.previous;
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_WAITLINKS_H
