#include "Core/CapacityBroker/LedgerOptions.h"

#include <cstdlib>

namespace Quendix {
namespace Core {

LedgerOptions::LedgerOptions() = default;

bool LedgerOptions::FromEnvironment(LedgerOptions& options) {
  // Read only when the host asks, as it starts: a host that changes its
  // environment on another thread meanwhile is already racing with itself.
  const char* const name = std::getenv("QUENDIX_LEDGER");  // NOLINT(concurrency-mt-unsafe)
  if (name == nullptr || *name == '\0') {
    return false;
  }
  const char* const folder = std::getenv("QUENDIX_LEDGER_FOLDER");  // NOLINT(concurrency-mt-unsafe)
  options.name = name;
  options.folder = folder != nullptr ? folder : "";
  return true;
}

}  // namespace Core
}  // namespace Quendix
