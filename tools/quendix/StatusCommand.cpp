#include "StatusCommand.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "ExitCodes.h"
#include "ProcessInfo.h"
#include "StatusReport.h"
#include "Waiting.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace Quendix {
namespace Tool {

namespace {

bool ToTerminal() {
#if defined(_WIN32)
  return false;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

StatusCommand::StatusCommand(CLI::App& app)
    : m_command(app.add_subcommand("status", "Show a ledger: capacities, use, holders and waits")) {
  m_ledger.AddTo(*m_command, false);
  m_command->add_flag("--json", m_json, "One JSON object (per refresh) for scripts");
  m_command->add_flag("--watch", m_watch, "Refresh until interrupted");
  m_command->add_option("--interval", m_interval, "Seconds between refreshes (with --watch)")
      ->check(CLI::PositiveNumber);
  m_command->add_option("--count", m_count, "Stop after this many refreshes (with --watch; 0: never)");
  m_command->footer("Exit status: 0 shown; 64 bad usage; 71 no such ledger, or it cannot be read.");
}

int StatusCommand::Execute() {
  Core::LedgerOptions options = m_ledger.Options();
  options.reclaimAtJoin = false;  // it only reads
  if (!m_ledger.Exists()) {
    std::cerr << "quendix status: no ledger named " << options.name << " (no process has used it)\n";
    return kExitUnavailable;
  }
  boost::intrusive_ptr<Core::CapacityBroker> broker = JoinLedger(options, "quendix status");
  if (!broker) {
    return kExitUnavailable;
  }
  for (unsigned int shown = 0; !m_watch || m_count == 0 || shown < m_count; ++shown) {
    try {
      const StatusReport report(options.name, broker->PeekMachineUsage(), ThisProcess());
      if (m_json) {
        std::cout << report.Json() << std::flush;
      } else {
        // A live view redraws in place on a terminal; elsewhere a blank line
        // parts the refreshes.
        const char* parting = !m_watch ? "" : ToTerminal() ? "\033[H\033[2J" : shown > 0 ? "\n" : "";
        std::cout << parting << report.Text() << std::flush;
      }
    } catch (const Core::LedgerUnavailable& error) {
      std::cerr << "quendix status: " << error.what() << "\n";
      return kExitUnavailable;
    }
    if (!m_watch) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(m_interval));
  }
  return kExitOk;
}

}  // namespace Tool
}  // namespace Quendix
