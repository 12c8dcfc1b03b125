// What BackgroundTake and PendingTake share to tell when a test's waits have
// settled: each is either over or counted among the broker's waiters, the
// snapshot counting a wait under every kind that one of its lists asks
// units of.
#ifndef QUENDIX_TESTS_SETTLEDWAITS_H
#define QUENDIX_TESTS_SETTLEDWAITS_H

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace test_support {

// Whether each of `waits` is done or waiting. `listsOf(wait)` gives the
// lists of requests that a wait asks for.
template <typename Wait, typename ListsOf>
bool AllSettled(const Quendix::Core::CapacityBroker& broker, const std::vector<const Wait*>& waits, ListsOf listsOf) {
  std::map<std::string, unsigned int> expected;
  for (const Wait* wait : waits) {
    if (wait->Done()) {
      continue;
    }
    std::map<std::string, bool> kinds;
    for (const std::vector<Quendix::Core::Request>& list : listsOf(*wait)) {
      for (const Quendix::Core::Request& request : list) {
        kinds[request.type] = kinds[request.type] || request.amount != 0;
      }
    }
    for (const auto& kind : kinds) {
      expected[kind.first] += kind.second ? 1 : 0;
    }
  }
  for (const Quendix::Core::ResourceUsage& usage : broker.GetUsage()) {
    if (usage.waiting != expected[usage.type]) {
      return false;
    }
  }
  return true;
}

// Waits, polling, until `settled()` holds; fails after `bound`, saying that
// `waits` neither ended nor waited.
template <typename Settled>
::testing::AssertionResult SettledWithin(Settled settled, std::chrono::seconds bound, const char* waits) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!settled()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << waits << " neither ended nor waited";
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_SETTLEDWAITS_H
