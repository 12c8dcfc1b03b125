// MetricsCommand is `quendix metrics`: a ledger's MetricsText, printed, or
// written to a file for node_exporter's textfile collector (--output,
// replaced whole by a rename, so that the collector never reads half a
// file), once or every --interval seconds (--watch), or served over HTTP on
// a loopback port (--listen; Linux). It reads the ledger without
// reclaiming anything (PeekMachineUsage), so scraping it does not change
// what it reports. Given a farm (FarmChoice), each exposition has the farm's
// kinds too, read from etcd without a lease; a machine that has no ledger
// yet exports the farm's alone.
//
// Used from main() only; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_METRICSCOMMAND_H
#define QUENDIX_TOOLS_QUENDIX_METRICSCOMMAND_H

#include <string>

#include <CLI/CLI.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "FarmChoice.h"
#include "LedgerChoice.h"

namespace Quendix {
namespace Tool {

class MetricsCommand {
 public:
  explicit MetricsCommand(CLI::App& app);
  CLI::App* Subcommand() const { return m_command; }
  int Execute();

 private:
  // Writes the exposition to m_output through a file beside it.
  bool WriteFile(const std::string& text) const;
  // Serves scrapes on 127.0.0.1:m_port until m_count of them (0: for ever).
  int Serve(Core::CapacityBroker* broker, const std::string& ledger) const;
  // The exposition of the ledger through `broker` (null: none) and the farm.
  std::string Exposition(Core::CapacityBroker* broker, const std::string& ledger) const;

  CLI::App* m_command;
  LedgerChoice m_ledger;
  FarmChoice m_farm;
  std::string m_output;
  bool m_watch = false;
  double m_interval = 15;
  unsigned int m_count = 0;
  int m_port = -1;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_METRICSCOMMAND_H
