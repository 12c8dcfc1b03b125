/*
 * Registers the farm options on a subcommand and, once CLI11 has parsed them, turns the two
 * strings into the options that the library takes. Options() refuses a half-given pair, so Given()
 * is to be asked first. A build without the farm tier registers nothing, which leaves both strings
 * empty.
 */
#include "FarmChoice.h"

#include <algorithm>

#include "UnitSpec.h"

namespace Quendix {
namespace Tool {

#if defined(QUENDIX_WITH_FARM)

void FarmChoice::AddTo(CLI::App& command) {
  command
      .add_option("--farm", m_endpoints,
                  "The farm's etcd members, comma-separated, e.g. http://10.0.0.5:2379 (default: $QUENDIX_FARM; "
                  "none: the machine only)")
      ->envname("QUENDIX_FARM");
  command.add_option("--farm-namespace", m_namespace, "The farm's namespace (default: $QUENDIX_FARM_NAMESPACE)")
      ->envname("QUENDIX_FARM_NAMESPACE");
}

Core::FarmOptions FarmChoice::Options() const {
  if (m_endpoints.empty()) {
    throw UsageError("--farm-namespace " + m_namespace + " needs --farm (the farm's etcd members)");
  }
  if (m_namespace.empty()) {
    throw UsageError("--farm needs --farm-namespace (the farm's name in etcd)");
  }
  if (!IsFarmKindName(m_namespace)) {
    throw UsageError("--farm-namespace '" + m_namespace + "': a farm's name is 1 to 64 of A-Z a-z 0-9 . _ -");
  }
  Core::FarmOptions options;
  std::size_t start = 0;
  // The bound is <= so that a trailing comma is caught: "a," leaves start at 2, the size, and
  // yields an empty endpoint, while "a,b" ends with start at 4, past its size of 3.
  while (start <= m_endpoints.size()) {
    const std::size_t comma = std::min(m_endpoints.find(',', start), m_endpoints.size());
    const std::string endpoint = m_endpoints.substr(start, comma - start);
    if (endpoint.empty()) {
      throw UsageError("'" + m_endpoints + "': an empty endpoint in --farm");
    }
    options.endpoints.push_back(endpoint);
    start = comma + 1;
  }
  options.farmNamespace = m_namespace;
  return options;
}

#else

void FarmChoice::AddTo(CLI::App& /*command*/) {}

#endif

}  // namespace Tool
}  // namespace Quendix
