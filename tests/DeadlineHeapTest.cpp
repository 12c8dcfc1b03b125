// The deadline heap against a sorted model: after every add and every
// removal (from the top, the middle or the end), the soonest entry is the
// model's and each entry knows its place.
#include <algorithm>
#include <chrono>
#include <cstdint>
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

TEST(DeadlineHeapTest, TheSoonestIsAlwaysTheModelsAfterAddsAndRemovals) {
  constexpr int kEntries = 500;
  std::mt19937 random(7);
  std::vector<Timed> entries(kEntries);
  for (Timed& entry : entries) {
    // Few distinct deadlines, so that ties are common.
    entry.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(random() % 50));
  }
  Heap heap;
  std::vector<Timed*> model;
  const auto check = [&] {
    if (model.empty()) {
      ASSERT_EQ(heap.Soonest(), nullptr);
      return;
    }
    const auto soonest = std::min_element(model.begin(), model.end(),
                                          [](const Timed* a, const Timed* b) { return a->deadline < b->deadline; });
    ASSERT_NE(heap.Soonest(), nullptr);
    EXPECT_EQ(heap.Soonest()->deadline, (*soonest)->deadline);
  };
  for (Timed& entry : entries) {
    heap.Add(entry);
    model.push_back(&entry);
    check();
  }
  while (!model.empty()) {
    const std::size_t pick = random() % model.size();
    Timed* const removed = model[pick];
    model.erase(model.begin() + static_cast<std::ptrdiff_t>(pick));
    heap.Remove(*removed);
    EXPECT_EQ(removed->heapPosition, Heap::kNone);
    check();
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
