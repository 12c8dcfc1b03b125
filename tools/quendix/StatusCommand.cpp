/*
 * Joins the ledger once, then takes a fresh snapshot per refresh and prints it as text or JSON.
 * Execute resolves the options first, so the loop does nothing but read, format, print and sleep.
 * Both formats are built on each pass, from the same reports, and one is printed. The farm's state
 * from the latest pass decides the exit code at the end.
 */
#include "StatusCommand.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "ExitCodes.h"
#if defined(QUENDIX_WITH_FARM)
#include "FarmReport.h"
#endif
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
  // Keeps the terminal escape codes from being written on Windows.
  return false;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace

StatusCommand::StatusCommand(CLI::App& app)
    : m_command(app.add_subcommand("status", "Show a ledger: capacities, use, holders and waits")) {
  m_ledger.AddTo(*m_command, false);
  m_farm.AddTo(*m_command);
  m_command->add_flag("--json", m_json, "One JSON object (per refresh) for scripts");
  m_command->add_flag("--watch", m_watch, "Refresh until interrupted");
  m_command->add_option("--interval", m_interval, "Seconds between refreshes (with --watch)")
      ->check(CLI::PositiveNumber);
  m_command->add_option("--count", m_count, "Stop after this many refreshes (with --watch; 0: never)");
  m_command->footer(
      "Exit status: 0 shown; 64 bad usage; 71 no such ledger (and no farm named), or it or the farm cannot be read.");
}

int StatusCommand::Execute() {
  const Core::LedgerOptions options = m_ledger.Options();
#if defined(QUENDIX_WITH_FARM)
  std::optional<Core::FarmOptions> farm;
  if (m_farm.Given()) {
    farm = m_farm.Options();
  }
#endif
  boost::intrusive_ptr<Core::CapacityBroker> broker;
  // Success may still leave `broker` null, which the loop takes as a machine without a ledger.
  if (!JoinToRead(m_ledger, m_farm.Given(), "quendix status", broker)) {
    return kExitUnavailable;
  }
  bool farmUp = true;
  // Without --watch the condition holds and the break below ends the loop after one pass. With
  // --watch, a count of 3 shows passes 0, 1 and 2, and 0 has no end.
  for (unsigned int shown = 0; !m_watch || m_count == 0 || shown < m_count; ++shown) {
    std::string text;
    std::string json;
    try {
#if defined(QUENDIX_WITH_FARM)
      std::optional<FarmReport> farmReport;
      if (farm) {
        farmReport = FarmReport::Read(*farm);
        farmUp = farmReport->Up();
      }
      const std::string farmText = farmReport ? farmReport->Text() : "";
      const std::string farmJson = farmReport ? farmReport->Json() : "";
#else
      const std::string farmText;
      const std::string farmJson;
#endif
      if (broker) {
        // This process joined the ledger to read it, so its own id is passed for the report to
        // leave out.
        const StatusReport report(options.name, broker->PeekMachineUsage(), ThisProcess());
        text = report.Text() + (farmText.empty() ? "" : "\n" + farmText);
        json = report.Json(farmJson);
      } else {
        text = farmText;
        // The same keys as StatusReport::Json writes, so scripts find one shape with or without a
        // ledger.
        json = "{\"ledger\":null,\"kinds\":[],\"processes\":[],\"queue\":[],\"farm\":" + farmJson + "}\n";
      }
    } catch (const Core::LedgerUnavailable& error) {
      // A lost ledger ends even a watch, whereas a farm that is not up just clears farmUp and the
      // refreshes go on.
      std::cerr << "quendix status: " << error.what() << "\n";
      return kExitUnavailable;
    }
    if (m_json) {
      std::cout << json << std::flush;
    } else {
      // A live view redraws in place on a terminal; elsewhere a blank line
      // parts the refreshes.
      const char* parting = !m_watch ? "" : ToTerminal() ? "\033[H\033[2J" : shown > 0 ? "\n" : "";
      // Flushed because a pipe would otherwise hold the text back through the sleep.
      std::cout << parting << text << std::flush;
    }
    if (!m_watch) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(m_interval));
  }
  return farmUp ? kExitOk : kExitUnavailable;
}

}  // namespace Tool
}  // namespace Quendix
