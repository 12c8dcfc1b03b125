// The draw rules off the grant's path at once: whether a list could ever be
// met, and a refusal's details; see DrawRules.h for the design.
#include "Core/CapacityBroker/DrawRules.h"

#include <array>

#include "Core/Host/ComputingResourceException.h"
#include "Core/Host/Exception.h"

namespace Quendix {
namespace Core {

bool CanEverBeMet(const Table& table, const Request* requests, std::size_t count, unsigned int& kinds) {
  // Drawn as Take draws, from a table with every unit free: with fewer free,
  // every request finds as few units left or fewer, so if this fails, so
  // does every later try.
  std::array<unsigned int, kKindCount> left{};
  for (std::size_t position = 0; position < table.size(); ++position) {
    left[position] = table[position]->GetCapacity();
  }
  bool met = true;
  for (std::size_t i = 0; i < count; ++i) {
    const Request& request = requests[i];
    const std::size_t position = KindPosition(request.type);
    if (position == table.size()) {
      met = false;
      continue;
    }
    if (request.amount == 0) {
      continue;
    }
    kinds |= KindBit(position);
    met = met && FewestAcceptable(request) <= std::min(request.amount, left[position]);
    left[position] -= std::min(request.amount, left[position]);
  }
  return met;
}

NotEnoughResource Refusal(const Request* requests, const Shortfall& shortfall, bool godMode) {
  const Request& refused = requests[shortfall.request];
  NotEnoughResource refusal;
  refusal << ComputingResourceException::TagResourceType(refused.type)
          << ComputingResourceException::TagRequestedAmount(godMode ? 0 : refused.amount)
          << ComputingResourceException::TagFreeAmount(shortfall.free)
          << ComputingResourceException::TagCapacity(shortfall.capacity);
  if (shortfall.heldBack) {
    refusal << TagDescription("earlier waiters for the kind come first");
  } else if (shortfall.unknownKind) {
    refusal << TagDescription("no resource kind of this name");
  }
  return refusal;
}

}  // namespace Core
}  // namespace Quendix
