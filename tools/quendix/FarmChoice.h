// FarmChoice is the options that name a farm beside the machine's ledger:
// --farm (the etcd members' client URLs, comma-separated; else $QUENDIX_FARM)
// and --farm-namespace (else $QUENDIX_FARM_NAMESPACE). Without them a
// subcommand shows or sets the machine's ledger only and opens no
// connection. Registered on a CLI11 subcommand, read after parsing; only in
// builds with the farm tier (QUENDIX_WITH_FARM).
//
// A plain value; not thread-safe.
#ifndef QUENDIX_TOOLS_QUENDIX_FARMCHOICE_H
#define QUENDIX_TOOLS_QUENDIX_FARMCHOICE_H

#include <string>

#include <CLI/CLI.hpp>

#if defined(QUENDIX_WITH_FARM)
#include "Core/Farm/FarmOptions.h"
#endif

namespace Quendix {
namespace Tool {

class FarmChoice {
 public:
  // Adds the options to `command`; nothing in a build without the farm tier.
  void AddTo(CLI::App& command);
  // Whether a farm was named.
  bool Given() const { return !m_endpoints.empty() || !m_namespace.empty(); }
#if defined(QUENDIX_WITH_FARM)
  // The farm's options. Throws UsageError when only one of the two is given
  // or an endpoint is empty.
  Core::FarmOptions Options() const;
#endif

 private:
  std::string m_endpoints;
  std::string m_namespace;
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_FARMCHOICE_H
