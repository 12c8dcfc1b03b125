// SetCommand is `quendix set KIND=N[,KIND=N]`: changes a ledger's capacities
// for every process that uses it (CapacityBroker::SetCapacity). Raised,
// the waiters are served in their order; lowered, nothing is taken back and
// nothing of the kind is granted until the units in use are below it. A
// ledger that does not exist yet is created with them. Prints the ledger's
// capacities after the change. Given a farm (FarmChoice), a kind that is not
// the machine's is the farm's: its capacity is written to etcd, the farm's
// one source of truth, and the farm's capacities are printed after it.
//
// Used from main() only; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_SETCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_SETCOMMAND_H

#include <map>
#include <string>

#include <CLI/CLI.hpp>

#include "FarmChoice.h"
#include "LedgerChoice.h"

namespace Quendix {
namespace Tool {

class SetCommand {
 public:
  explicit SetCommand(CLI::App& app);
  CLI::App* Subcommand() const { return m_command; }
  int Execute();

 private:
  int SetMachine(const std::map<std::string, unsigned int>& capacities);
  int SetFarm(const std::map<std::string, unsigned int>& capacities);

  CLI::App* m_command;
  LedgerChoice m_ledger;
  FarmChoice m_farm;
  std::string m_capacities;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_SETCOMMAND_H
