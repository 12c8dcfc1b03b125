// StatusCommand is `quendix status`: prints a ledger's StatusReport, once or
// (--watch) every --interval seconds, as text or (--json) one JSON object
// per line. It joins the ledger to read it, and its own row is left out.
// Given a farm (FarmChoice), it shows the farm's FarmReport beside it, read
// from etcd at each refresh; a machine that has no ledger yet shows the farm
// alone.
//
// Used from main() only; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_STATUSCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_STATUSCOMMAND_H

#include <CLI/CLI.hpp>

#include "FarmChoice.h"
#include "LedgerChoice.h"

namespace Quendix {
namespace Tool {

class StatusCommand {
 public:
  explicit StatusCommand(CLI::App& app);
  CLI::App* Subcommand() const { return m_command; }
  int Execute();

 private:
  CLI::App* m_command;
  LedgerChoice m_ledger;
  FarmChoice m_farm;
  bool m_json = false;
  bool m_watch = false;
  double m_interval = 1;
  unsigned int m_count = 0;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_STATUSCOMMAND_H
