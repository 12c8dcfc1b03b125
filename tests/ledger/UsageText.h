// UsageText writes a MachineUsage on one line, as the test processes answer
// "usage": the units in use of each kind in table order, then a row for each
// live process, its pid and what it holds:
//
//   usage 3 2 0 0 0 | 4711 3 2 0 0 0
#ifndef QUENDIX_TESTS_LEDGER_USAGETEXT_H
#define QUENDIX_TESTS_LEDGER_USAGETEXT_H

#include <sstream>
#include <string>

#include "Core/CapacityBroker/MachineUsage.h"

namespace test_support {

inline std::string UsageText(const Quendix::Core::MachineUsage& usage) {
  std::ostringstream out;
  out << "usage";
  for (const auto& kind : usage.kinds) {
    out << " " << kind.inUse;
  }
  for (const auto& process : usage.processes) {
    out << " | " << process.pid;
    for (const unsigned int held : process.held) {
      out << " " << held;
    }
  }
  return out.str();
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_USAGETEXT_H
