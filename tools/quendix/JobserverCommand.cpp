/*
 * Takes CPU units from the ledger as one request, turns them into job tokens and runs the build
 * with the token pool announced in MAKEFLAGS. Execute() checks the bounds, joins the ledger, waits
 * for the grant, makes the pool and hands relay, grant and broker to RunGrantedCommand(). The
 * callback passed there counts the tokens after the build has ended and before the units go back
 * to the ledger.
 */
#include "JobserverCommand.h"

#include <iostream>
#include <memory>

#include "ChildProcess.h"
#include "ExitCodes.h"
#include "GrantedCommand.h"
#include "SignalRelay.h"
#include "TokenPool.h"
#include "UnitSpec.h"
#include "Waiting.h"

namespace Quendix {
namespace Tool {

JobserverCommand::JobserverCommand(CLI::App& app)
    : m_command(app.add_subcommand("jobserver", "Run a build as a GNU make jobserver of the ledger's CPU units")) {
  m_ledger.AddTo(*m_command, true);
  m_command->add_option("--cpu", m_cpu, "CPU units to take at most (the build's job slots)")
      ->required()
      ->check(CLI::PositiveNumber);
  m_command->add_option("--floor", m_floor, "CPU units to take at least (default 1)")->check(CLI::PositiveNumber);
  m_command
      ->add_option("--timeout", m_timeout, "Seconds to wait for the units (0: only if free now; default: no limit)")
      ->check(CLI::Range(0.0, 1e9));
  m_command
      ->add_option("--style", m_style, "How the build reaches the tokens: pipe (make 4.3) or fifo (make 4.4, ninja)")
      ->check(CLI::IsMember({"pipe", "fifo"}));
  m_command->add_flag("--verbose", m_verbose, "Print the grant and the tokens counted back to stderr");
  m_command->add_option("command", m_argv, "The build command, without -j, after --")->required();
  m_command->footer(
      "Exit status: the build's own (or its signal's); otherwise as for run. Tokens that the build did not give\n"
      "back are reported on stderr; the ledger gets every unit back whatever the build lost.");
}

int JobserverCommand::Execute() {
  if (m_floor > m_cpu) {
    throw UsageError("--floor " + std::to_string(m_floor) + " is above --cpu " + std::to_string(m_cpu));
  }
  const Core::LedgerOptions options = m_ledger.Options();
  const std::string who = "quendix jobserver";
  Core::Request request;
  request.type = Core::IComputingResource::CPU;
  request.amount = m_cpu;
  // With --cpu 8 --floor 2 the request accepts from 2 to 8 units; with both equal, as for --cpu 1
  // and the default floor, it asks for the full amount only.
  request.allowPartial = m_floor < m_cpu;
  request.atLeast = m_floor;

  SignalRelay relay;
  boost::intrusive_ptr<Core::CapacityBroker> broker = JoinLedger(options, who);
  if (!broker) {
    return kExitUnavailable;
  }
  int exitCode = kExitOk;
  std::optional<Core::CapacityBroker::Grant> grant =
      WaitForUnits(broker, {{request}}, TimeoutOf(m_timeout), relay, who, exitCode);
  if (!grant) {
    return exitCode;
  }
  // The single request is read back as the first record, and a partial grant may be below --cpu,
  // so what follows counts from this amount and not from m_cpu.
  const unsigned int units = grant->handle->GetRecords().front().amount;
  std::unique_ptr<TokenPool> pool;
  try {
    // One token fewer than the units, because make's jobserver protocol lets the top make run one
    // job without a token: 4 units give -j4 and 3 tokens, 1 unit gives none.
    pool =
        std::make_unique<TokenPool>(m_style == "fifo" ? TokenPool::Style::kFifo : TokenPool::Style::kPipe, units - 1);
  } catch (const std::system_error& error) {
    std::cerr << who << ": cannot make the job tokens: " << error.what() << "\n";
    return kExitSoftware;
  }
  const ChildProcess::Environment environment{
      {"MAKEFLAGS", " -j" + std::to_string(units) + " --jobserver-auth=" + pool->Auth()},
      {"QUENDIX_GRANT", FormatRecords(grant->handle->GetRecords())},
      {"QUENDIX_GRANT_ALTERNATIVE", "0"},
      {"QUENDIX_GRANT_CPU", std::to_string(units)}};
  if (m_verbose) {
    std::cerr << who << ": granted CPU=" << units << " of ledger " << options.name << ": " << units - 1 << " tokens at "
              << pool->Auth() << "\n";
  }
  const std::vector<int> inherited = pool->Inherited();
  return RunGrantedCommand(relay, m_argv, environment, inherited, who, grant, broker, [&] {
    const unsigned int back = pool->Count();
    if (back != pool->Tokens()) {
      std::cerr << who << ": " << back << " of " << pool->Tokens() << " job tokens came back"
                << (back < pool->Tokens() ? " (a client of the build lost them, killed or broken)" : "")
                << "; the ledger gets all " << units << " CPU units back\n";
    } else if (m_verbose) {
      std::cerr << who << ": all " << back << " job tokens came back\n";
    }
    // Released here and not at the end of Execute(), because RunGrantedCommand() may die of the
    // build's signal and never return, and then the pool's destructor would not run.
    pool.reset();
  });
}

}  // namespace Tool
}  // namespace Quendix
