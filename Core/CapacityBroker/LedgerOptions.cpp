#include "Core/CapacityBroker/LedgerOptions.h"

#include <cstdlib>

namespace Quendix {
namespace Core {

bool LedgerOptions::FromEnvironment(LedgerOptions& options) {
  const char* const name = std::getenv("QUENDIX_LEDGER");
  if (name == nullptr || *name == '\0') {
    return false;
  }
  const char* const folder = std::getenv("QUENDIX_LEDGER_FOLDER");
  options.name = name;
  options.folder = folder != nullptr ? folder : "";
  return true;
}

}  // namespace Core
}  // namespace Quendix
