#include "SetCommand.h"

#include <iostream>

#include "ExitCodes.h"
#include "UnitSpec.h"
#include "Waiting.h"

namespace Quendix {
namespace Tool {

SetCommand::SetCommand(CLI::App& app)
    : m_command(app.add_subcommand("set", "Change a ledger's capacities for every process that uses it")) {
  m_ledger.AddTo(*m_command, false);
  m_command->add_option("capacities", m_capacities, "KIND=N,KIND=N: the new capacities (0 allowed)")->required();
  m_command->footer(
      "A lowered capacity takes nothing back: units in use stay until they come back, and nothing of the kind\n"
      "is granted until they are below it. Exit status: 0 set; 64 bad usage; 71 the ledger cannot be used.");
}

int SetCommand::Execute() {
  const std::map<std::string, unsigned int> capacities = ParseCounts(m_capacities);
  Core::LedgerOptions options = m_ledger.Options();
  // Created with them if no process made the ledger yet.
  if (!m_ledger.Exists()) {
    for (const auto& [kind, capacity] : capacities) {
      options.capacities[kind] = capacity;
    }
  }
  boost::intrusive_ptr<Core::CapacityBroker> broker = JoinLedger(options, "quendix set");
  if (!broker) {
    return kExitUnavailable;
  }
  try {
    broker->SetCapacity(capacities);
    std::string now;
    for (const Core::ResourceUsage& kind : broker->PeekMachineUsage().kinds) {
      now += (now.empty() ? "" : ",") + kind.type + "=" + std::to_string(kind.capacity);
    }
    std::cout << now << "\n";
  } catch (const Core::LedgerUnavailable& error) {
    std::cerr << "quendix set: " << error.what() << "\n";
    return kExitUnavailable;
  }
  return kExitOk;
}

}  // namespace Tool
}  // namespace Quendix
