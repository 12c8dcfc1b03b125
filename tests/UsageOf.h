// UsageOf: one kind's row of the broker's usage snapshot, for tests that
// check what is in use and what waits; WaitingBecomes waits for a count of
// waiters.
#ifndef QUENDIX_TESTS_USAGEOF_H
#define QUENDIX_TESTS_USAGEOF_H

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace test_support {

// The row of `kind`; a failure, and an empty row, when the table lacks it.
inline Quendix::Core::ResourceUsage UsageOf(const Quendix::Core::CapacityBroker& broker, const std::string& kind) {
  for (const Quendix::Core::ResourceUsage& usage : broker.GetUsage()) {
    if (usage.type == kind) {
      return usage;
    }
  }
  ADD_FAILURE() << "not a kind of the table: " << kind;
  return {};
}

// Waits, polling, until the snapshot shows `waiting` waits for `kind`; fails
// after `bound`.
inline ::testing::AssertionResult WaitingBecomes(const Quendix::Core::CapacityBroker& broker, const std::string& kind,
                                                 unsigned int waiting, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (UsageOf(broker, kind).waiting != waiting) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << UsageOf(broker, kind).waiting << " waiting for " << kind << ", expected " << waiting;
    }
    std::this_thread::yield();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_USAGEOF_H
