// The budgets that a broker grants from, for the rules' tables to run against
// each: the process's own table, and a machine-wide ledger that only this
// process uses. A test parametrised over Budget builds its brokers with
// BrokerOn, which gives each broker a ledger of its own, so no table carries
// one case's counts into the next.
#ifndef QUENDIX_TESTS_BUDGETS_H
#define QUENDIX_TESTS_BUDGETS_H

#include <cstdlib>
#include <map>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace test_support {

enum class Budget { kProcess, kLedger };

inline std::string BudgetName(const ::testing::TestParamInfo<Budget>& info) {
  return info.param == Budget::kProcess ? "InProcess" : "Ledger";
}

// Makes brokers on one budget. In ledger mode each one joins a ledger of a
// fresh name, in a folder of the test's own (Windows: named objects of the
// session, named after this process), which goes with this object.
class BrokerOn {
 public:
  explicit BrokerOn(Budget budget) : m_budget(budget) {
#if !defined(_WIN32)
    if (budget == Budget::kLedger) {
      const char* const base = std::getenv("TMPDIR");
      m_folder = std::string(base != nullptr ? base : "/tmp") + "/budget-XXXXXX";
      if (mkdtemp(&m_folder[0]) == nullptr) {
        ADD_FAILURE() << "no folder for the ledgers";
      }
    }
#endif
  }
  BrokerOn(const BrokerOn&) = delete;
  BrokerOn& operator=(const BrokerOn&) = delete;
  ~BrokerOn() {
#if !defined(_WIN32)
    if (!m_folder.empty()) {
      static_cast<void>(std::system(("rm -rf '" + m_folder + "'").c_str()));
    }
#endif
  }

  // A broker with `capacities` (as CapacityBroker's constructor takes them).
  // The ledger's CPU limit is the capacity given, else what this process
  // may use, as a host's would be.
  boost::intrusive_ptr<Quendix::Core::CapacityBroker> Make(const std::map<std::string, unsigned int>& capacities = {}) {
    if (m_budget == Budget::kProcess) {
      return new Quendix::Core::CapacityBroker(capacities);
    }
    Quendix::Core::LedgerOptions options;
    options.capacities = capacities;
    options.folder = m_folder;
#if defined(_WIN32)
    options.name = "budget-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++m_made);
#else
    options.name = "budget-" + std::to_string(++m_made);
#endif
    return new Quendix::Core::CapacityBroker(options);
  }

 private:
  const Budget m_budget;
  std::string m_folder;
  unsigned int m_made = 0;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_BUDGETS_H
