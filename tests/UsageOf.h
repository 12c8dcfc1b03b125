// UsageOf: one kind's row of the broker's usage snapshot, for tests that
// check what is in use and what waits.
#ifndef QUENDIX_TESTS_USAGEOF_H
#define QUENDIX_TESTS_USAGEOF_H

#include <string>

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

}  // namespace test_support

#endif  // QUENDIX_TESTS_USAGEOF_H
