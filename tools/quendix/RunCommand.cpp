/*
 * Turns the parsed options into lists of requests, joins the ledger, waits for one of the lists
 * and starts the command with the grant described in its environment. Execute goes strictly in
 * that order and returns early when the ledger cannot be joined or no grant comes. The relay, the
 * broker and the grant are locals of Execute, handed to RunGrantedCommand for the last step.
 */
#include "RunCommand.h"

#include <iostream>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "GrantedCommand.h"
#include "SignalRelay.h"
#include "UnitSpec.h"
#include "Waiting.h"

namespace Quendix {
namespace Tool {

RunCommand::RunCommand(CLI::App& app)
    : m_command(app.add_subcommand("run", "Run a command with units of a ledger, given back when it ends")) {
  m_ledger.AddTo(*m_command, true);
  m_command->add_option("--need", m_need, "The units to hold, all or none: KIND=N or KIND=MIN..MAX, comma-separated")
      ->required();
  // Without allow_extra_args(false) one --or would also swallow the words after it; now each --or
  // takes a single list.
  m_command
      ->add_option("--or", m_alternatives,
                   "Another list, taken when the ones before cannot be (repeatable; in order of preference)")
      ->allow_extra_args(false);
  m_command
      ->add_option("--timeout", m_timeout, "Seconds to wait for the units (0: only if free now; default: no limit)")
      ->check(CLI::Range(0.0, 1e9));
  m_command->add_flag("--verbose", m_verbose, "Print the grant to stderr");
  m_command->add_option("command", m_argv, "The command and its arguments, after --")->required();
  m_command->footer(
      "Exit status: the command's own (or its signal's); 64 bad usage, 69 never grantable or the ledger closed,\n"
      "71 the ledger cannot be used, 75 not granted within --timeout, 126/127 the command cannot be started.");
}

int RunCommand::Execute() {
  // Order matters: --need is index 0 and the --or lists follow, and grant->alternative is reported
  // to the command as such an index.
  std::vector<std::vector<Core::Request>> alternatives{ParseRequests(m_need)};
  for (const std::string& text : m_alternatives) {
    alternatives.push_back(ParseRequests(text));
  }
  const Core::LedgerOptions options = m_ledger.Options();
  const std::string who = "quendix run";

  SignalRelay relay;  // before the broker starts its threads
  boost::intrusive_ptr<Core::CapacityBroker> broker = JoinLedger(options, who);
  if (!broker) {
    return kExitUnavailable;
  }
  int exitCode = kExitOk;
  // Without a grant, the exit code handed to this call becomes the program's.
  std::optional<Core::CapacityBroker::Grant> grant =
      WaitForUnits(broker, alternatives, TimeoutOf(m_timeout), relay, who, exitCode);
  if (!grant) {
    return exitCode;
  }
  const std::vector<Core::Request>& records = grant->handle->GetRecords();
  ChildProcess::Environment environment{{"QUENDIX_GRANT", FormatRecords(records)},
                                        {"QUENDIX_GRANT_ALTERNATIVE", std::to_string(grant->alternative)}};
  // The amounts are those granted, not those asked for: with --need CPU=2..8 the variable holds
  // one number.
  for (const Core::Request& record : records) {
    environment.emplace_back("QUENDIX_GRANT_" + record.type, std::to_string(record.amount));
  }
  if (m_verbose) {
    std::cerr << who << ": granted " << FormatRecords(records) << " (list " << grant->alternative << ") of ledger "
              << options.name << "\n";
  }
  return RunGrantedCommand(relay, m_argv, environment, {}, who, grant, broker);
}

}  // namespace Tool
}  // namespace Quendix
