// The deadline heap: a removal whose moved entry must rise, and a sorted
// model over several seeds, after every add and every removal (from the top,
// the middle or the end), whose soonest entry must be the heap's, every
// entry knowing its place.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CapacityBroker/DeadlineHeap.h"

namespace Quendix {
namespace Core {
namespace {

struct Timed {
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t heapPosition = static_cast<std::uint32_t>(-1);
};

using Heap = DeadlineHeap<Timed>;

std::chrono::steady_clock::time_point At(int seconds) {
  return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
}

// The heap as its entries place themselves: every position from 0 up taken
// once, and no entry sooner than the one above it.
::testing::AssertionResult IsAHeap(const std::vector<Timed*>& inHeap) {
  std::vector<const Timed*> placed(inHeap.size(), nullptr);
  for (const Timed* entry : inHeap) {
    if (entry->heapPosition >= placed.size() || placed[entry->heapPosition] != nullptr) {
      return ::testing::AssertionFailure() << "an entry says position " << entry->heapPosition;
    }
    placed[entry->heapPosition] = entry;
  }
  for (std::size_t position = 1; position < placed.size(); ++position) {
    if (placed[position]->deadline < placed[(position - 1) / 2]->deadline) {
      return ::testing::AssertionFailure() << "position " << position << " is sooner than the one above it";
    }
  }
  return ::testing::AssertionSuccess();
}

// Removal from the middle whose last entry, moved into the gap, is sooner
// than the gap's parent: it must rise, or a later deadline reaches the top
// while a sooner one waits below. The entries are added in this order:
//          1
//      2       20
//    3   4   21  22
//   5 6
// Removing 21 moves 6 under 20.
TEST(DeadlineHeapTest, AnEntryMovedIntoARemovedOnesPlaceRisesAsFarAsItMust) {
  const int deadlines[] = {1, 2, 20, 3, 4, 21, 22, 5, 6};
  std::vector<Timed> entries(std::size(deadlines));
  Heap heap;
  std::vector<Timed*> inHeap;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].deadline = At(deadlines[i]);
    heap.Add(entries[i]);
    inHeap.push_back(&entries[i]);
  }
  heap.Remove(entries[5]);
  inHeap.erase(inHeap.begin() + 5);
  ASSERT_TRUE(IsAHeap(inHeap));
  std::vector<int> order;
  while (Timed* const soonest = heap.Soonest()) {
    order.push_back(static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(soonest->deadline.time_since_epoch()).count()));
    heap.Remove(*soonest);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 20, 22}));
}

// Against a model, over several seeds and sizes: after every add and every
// removal (from the top, the middle or the end) the soonest entry is the
// model's, and the entries still place themselves as a heap.
TEST(DeadlineHeapTest, TheSoonestIsAlwaysTheModelsAfterAddsAndRemovals) {
  for (const unsigned int seed : {1u, 2u, 3u, 5u, 7u, 11u, 13u, 17u}) {
    for (const int size : {9, 40, 500}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << size << " entries");
      std::mt19937 random(seed);
      std::vector<Timed> entries(static_cast<std::size_t>(size));
      for (Timed& entry : entries) {
        // Few distinct deadlines, so that ties are common.
        entry.deadline = At(static_cast<int>(random() % 50));
      }
      Heap heap;
      std::vector<Timed*> model;
      const auto check = [&] {
        ASSERT_TRUE(IsAHeap(model));
        if (model.empty()) {
          ASSERT_EQ(heap.Soonest(), nullptr);
          return;
        }
        const auto soonest = std::min_element(model.begin(), model.end(),
                                              [](const Timed* a, const Timed* b) { return a->deadline < b->deadline; });
        ASSERT_NE(heap.Soonest(), nullptr);
        ASSERT_EQ(heap.Soonest()->deadline, (*soonest)->deadline);
      };
      // Adds, with a removal every third step, then removals to the end.
      for (Timed& entry : entries) {
        heap.Add(entry);
        model.push_back(&entry);
        ASSERT_NO_FATAL_FAILURE(check());
        if (random() % 3 == 0) {
          const std::size_t pick = random() % model.size();
          Timed* const removed = model[pick];
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(pick));
          heap.Remove(*removed);
          ASSERT_EQ(removed->heapPosition, Heap::kNone);
          ASSERT_NO_FATAL_FAILURE(check());
        }
      }
      while (!model.empty()) {
        const std::size_t pick = random() % model.size();
        Timed* const removed = model[pick];
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(pick));
        heap.Remove(*removed);
        ASSERT_EQ(removed->heapPosition, Heap::kNone);
        ASSERT_NO_FATAL_FAILURE(check());
      }
    }
  }
}

TEST(DeadlineHeapTest, RemovingAnEntryThatIsInNoHeapChangesNothing) {
  Timed kept{std::chrono::steady_clock::time_point(std::chrono::seconds(1))};
  Timed never{std::chrono::steady_clock::time_point(std::chrono::seconds(0))};
  Heap heap;
  heap.Add(kept);
  heap.Remove(never);
  heap.Remove(never);
  EXPECT_EQ(heap.Soonest(), &kept);
  heap.Remove(kept);
  heap.Remove(kept);
  EXPECT_EQ(heap.Soonest(), nullptr);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
