// JobserverCommand is `quendix jobserver`: a build shares the machine's CPU
// budget. It takes CPU units from the ledger (up to --cpu, at least
// --floor, waiting in the machine's queue), serves them to the build as a
// GNU make jobserver (k units: MAKEFLAGS=" -jk --jobserver-auth=..." and a
// TokenPool of k - 1 tokens; the build is not to be given -j), runs the
// build, counts the tokens back and reports any that a client lost, and
// gives the whole grant back to the ledger whatever the build lost.
//
// The build also sees QUENDIX_GRANT and QUENDIX_GRANT_CPU, as under `run`.
// Exits as `run` does.
//
// Used from main() only; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_JOBSERVERCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_JOBSERVERCOMMAND_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "LedgerChoice.h"

namespace Quendix {
namespace Tool {

class JobserverCommand {
 public:
  explicit JobserverCommand(CLI::App& app);
  CLI::App* Subcommand() const { return m_command; }
  int Execute();

 private:
  CLI::App* m_command;
  LedgerChoice m_ledger;
  unsigned int m_cpu = 0;
  unsigned int m_floor = 1;
  double m_timeout = -1;
  std::string m_style = "pipe";
  bool m_verbose = false;
  std::vector<std::string> m_argv;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_JOBSERVERCOMMAND_H
