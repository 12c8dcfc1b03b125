// RunCommand is `quendix run`: takes units from a ledger, all or none,
// waiting in the machine's queue, runs a command with the grant in its
// environment, and gives the units back when the command ends, however it
// ends. The grant reaches the command as
//   QUENDIX_GRANT=NVENC=1,CPU=4      what was granted, kind by kind
//   QUENDIX_GRANT_NVENC=1 ...        the same, one variable per kind granted
//   QUENDIX_GRANT_ALTERNATIVE=0      which list: 0 for --need, 1 for the first --or
// This process exits with the command's status, or dies of the signal that
// ended it; else with an ExitCode.
//
// Used from main() only; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_RUNCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_RUNCOMMAND_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "LedgerChoice.h"

namespace Quendix {
namespace Tool {

class RunCommand {
 public:
  // Adds the subcommand and its options to `app`.
  explicit RunCommand(CLI::App& app);
  CLI::App* Subcommand() const { return m_command; }
  // Runs it, after parsing; returns the exit code (or dies of a signal).
  int Execute();

 private:
  CLI::App* m_command;
  LedgerChoice m_ledger;
  std::string m_need;
  std::vector<std::string> m_alternatives;
  double m_timeout = -1;
  bool m_verbose = false;
  std::vector<std::string> m_argv;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_RUNCOMMAND_H
