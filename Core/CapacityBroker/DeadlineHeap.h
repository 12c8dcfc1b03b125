// Internal to the library: not for hosts; may change at any time.
//
// DeadlineHeap<T> orders waits by deadline, soonest first, so that one
// thread can time them all: adding and removing any entry cost O(log n),
// finding the soonest O(1), with no allocation but the heap's own array.
// A T has `std::chrono::steady_clock::time_point deadline` and an unsigned
// `heapPosition`, which the heap keeps (kNone when in no heap).
// Entries are not owned: an entry must be removed before it goes.
//
// Not thread-safe: its owner guards it.
#ifndef QUENDIX_CORE_CAPACITYBROKER_DEADLINEHEAP_H
#define QUENDIX_CORE_CAPACITYBROKER_DEADLINEHEAP_H

#include <cstddef>
#include <vector>

namespace Quendix {
namespace Core {

template <typename T>
class DeadlineHeap {
 public:
  using Position = decltype(T::heapPosition);
  // An entry's position when it is in no heap.
  static constexpr Position kNone = static_cast<Position>(-1);

  // Adds `entry`. Throws std::bad_alloc, and then the heap is as it was.
  void Add(T& entry) {
    m_entries.push_back(&entry);
    Place(m_entries.size() - 1, entry);
    SiftUp(entry.heapPosition);
  }

  // Removes `entry` if it is in the heap.
  void Remove(T& entry) noexcept {
    const Position position = entry.heapPosition;
    if (position == kNone) {
      return;
    }
    entry.heapPosition = kNone;
    T* const last = m_entries.back();
    m_entries.pop_back();
    if (last != &entry) {
      Place(position, *last);
      SiftUp(position);
      SiftDown(last->heapPosition);
    }
  }

  // The entry with the soonest deadline, or null.
  T* Soonest() const noexcept { return m_entries.empty() ? nullptr : m_entries.front(); }

 private:
  void Place(std::size_t position, T& entry) noexcept {
    m_entries[position] = &entry;
    entry.heapPosition = static_cast<Position>(position);
  }

  void SiftUp(std::size_t position) noexcept {
    T* const entry = m_entries[position];
    while (position > 0 && entry->deadline < m_entries[(position - 1) / 2]->deadline) {
      Place(position, *m_entries[(position - 1) / 2]);
      position = (position - 1) / 2;
    }
    Place(position, *entry);
  }

  void SiftDown(std::size_t position) noexcept {
    T* const entry = m_entries[position];
    for (;;) {
      std::size_t soonest = position;
      for (std::size_t child = 2 * position + 1; child <= 2 * position + 2 && child < m_entries.size(); ++child) {
        if (m_entries[child]->deadline < (soonest == position ? entry : m_entries[soonest])->deadline) {
          soonest = child;
        }
      }
      if (soonest == position) {
        break;
      }
      Place(position, *m_entries[soonest]);
      position = soonest;
    }
    Place(position, *entry);
  }

  std::vector<T*> m_entries;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_DEADLINEHEAP_H
