/*
 * Splits the given counts between the machine's ledger and the farm, writes them, and prints the
 * capacities read back afterwards. Execute sorts the kinds with IsKind and calls SetMachine before
 * SetFarm, skipping a side that has no kinds. Both return an exit code, and a failure on the
 * machine's side keeps the farm from being touched.
 */
#include "SetCommand.h"

#include <iostream>

#include "ExitCodes.h"
#include "UnitSpec.h"
#include "Waiting.h"

#if defined(QUENDIX_WITH_FARM)
#include "Core/Farm/FarmBudget.h"
#include "Core/Farm/FarmUsage.h"
#endif

namespace Quendix {
namespace Tool {

SetCommand::SetCommand(CLI::App& app)
    : m_command(app.add_subcommand("set", "Change a ledger's capacities for every process that uses it")) {
  m_ledger.AddTo(*m_command, false);
  m_farm.AddTo(*m_command);
  m_command
      ->add_option("capacities", m_capacities,
                   "KIND=N,KIND=N: the new capacities (0 allowed); with --farm, kinds not the machine's are the farm's")
      ->required();
  m_command->footer(
      "A lowered capacity takes nothing back: units in use stay until they come back, and nothing of the kind\n"
      "is granted until they are below it. Exit status: 0 set; 64 bad usage; 71 the ledger or the farm cannot be\n"
      "used.");
}

int SetCommand::Execute() {
#if defined(QUENDIX_WITH_FARM)
  if (m_farm.Given()) {
    m_farm.Options();  // a bad farm option is refused before anything is set
  }
#endif
  std::map<std::string, unsigned int> machine;
  std::map<std::string, unsigned int> farm;
  // IsKind decides the side: of A=8,B=2, where it accepts A alone, A=8 goes to the ledger and B=2
  // to the farm. ParseCounts is told whether a farm was named, since other kinds have a place only
  // then.
  for (const auto& [kind, capacity] : ParseCounts(m_capacities, m_farm.Given())) {
    (IsKind(kind) ? machine : farm)[kind] = capacity;
  }
  const int code = machine.empty() ? kExitOk : SetMachine(machine);
  // The condition groups as (failed or no farm kinds), so SetFarm runs only after success and with
  // something to write.
  return code != kExitOk || farm.empty() ? code : SetFarm(farm);
}

int SetCommand::SetMachine(const std::map<std::string, unsigned int>& capacities) {
  Core::LedgerOptions options = m_ledger.Options();
  // Created with them if no process made the ledger yet.
  if (!m_ledger.Exists()) {
    // Laid over the capacities from the options, so kinds not named here keep theirs.
    for (const auto& [kind, capacity] : capacities) {
      options.capacities[kind] = capacity;
    }
  }
  boost::intrusive_ptr<Core::CapacityBroker> broker = JoinLedger(options, "quendix set");
  if (!broker) {
    return kExitUnavailable;
  }
  try {
    // Called for a new ledger too, so the result does not hinge on which process created it.
    broker->SetCapacity(capacities);
    std::string now;
    // Read back from the ledger, so the line shows its kinds as they now stand, not just those
    // changed.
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

#if defined(QUENDIX_WITH_FARM)

int SetCommand::SetFarm(const std::map<std::string, unsigned int>& capacities) {
  const Core::FarmOptions options = m_farm.Options();
  try {
    // No lease: an operator's write, which shows up nowhere in the farm.
    Core::FarmBudget farm(options);
    for (const auto& [kind, capacity] : capacities) {
      farm.SetCapacity(kind, capacity);
    }
    std::string now;
    for (const Core::FarmUsage::Kind& kind : Core::FarmUsage::Read(options).kinds) {
      // Kinds without a capacity set are left out, as there is no number to print for them.
      if (kind.capacitySet) {
        now += (now.empty() ? "" : ",") + kind.kind + "=" + std::to_string(kind.capacity);
      }
    }
    std::cout << "farm " << options.farmNamespace << ": " << now << "\n";
  } catch (const Core::FarmUnavailable& error) {
    std::cerr << "quendix set: farm " << options.farmNamespace << ": " << error.what() << "\n";
    return kExitUnavailable;
  }
  return kExitOk;
}

#else

// Without the farm tier a kind that is not the machine's has nowhere to go, so it counts as bad
// usage.
int SetCommand::SetFarm(const std::map<std::string, unsigned int>& /*capacities*/) { return kExitUsage; }

#endif

}  // namespace Tool
}  // namespace Quendix
