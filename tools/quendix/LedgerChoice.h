// LedgerChoice is the options that every subcommand takes to name its
// ledger: --ledger (else $QUENDIX_LEDGER, else "machine"), --folder (else
// $QUENDIX_LEDGER_FOLDER, else the library's default) and the capacities
// that a process creating the table writes (--capacity, else
// $QUENDIX_CAPACITY). Registered on a
// CLI11 subcommand, read after parsing.
//
// A plain value; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_LEDGERCHOICE_H
#define QUENDIX_TOOLS_QUENDIX_LEDGERCHOICE_H

#include <string>

#include <CLI/CLI.hpp>

#include "Core/CapacityBroker/LedgerOptions.h"

namespace Quendix {
namespace Tool {

class LedgerChoice {
 public:
  // Adds the options to `command`; `withCapacities` adds --capacity too.
  void AddTo(CLI::App& command, bool withCapacities);
  // The options as the library takes them. Throws UsageError for a bad
  // --capacity list.
  Core::LedgerOptions Options() const;
  // Whether the ledger exists already (on Windows, where it lives only
  // while processes use it, whether one may: always true). Says nothing of
  // whether it can be joined.
  bool Exists() const;
  // The ledger's name, for messages.
  std::string Name() const;

 private:
  std::string m_name;
  std::string m_folder;
  std::string m_capacities;
  bool m_shareWithGroup = false;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_LEDGERCHOICE_H
