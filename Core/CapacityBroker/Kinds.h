// Internal to the library: not for hosts; may change at any time.
//
// The five kinds of resource, spelled once: their count, their names in the
// order of the broker's table (which the waiter queue's lists, the ledger's
// counts and the kind bits all follow), and the one lookup of a kind by its
// name. The table is built in this order and never reordered, so a kind's
// position here is its position in the table.
#ifndef QUENDIX_CORE_CAPACITYBROKER_KINDS_H
#define QUENDIX_CORE_CAPACITYBROKER_KINDS_H

#include <array>
#include <cstddef>
#include <string>

#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Core {

constexpr std::size_t kKindCount = 5;

// The kinds that a list asks for, as a set of table positions.
constexpr unsigned int KindBit(std::size_t position) { return 1u << position; }

// The name of the kind at table position `position` (< kKindCount).
inline const std::string& KindName(std::size_t position) {
  static const std::array<const std::string*, kKindCount> names = {&IComputingResource::CPU, &IComputingResource::NVENC,
                                                                   &IComputingResource::IM, &IComputingResource::VT_HW,
                                                                   &IComputingResource::AMFENC};
  return *names[position];
}

// The table position of the kind named `name`; kKindCount for a name that is
// no kind.
inline std::size_t KindPosition(const std::string& name) {
  std::size_t position = 0;
  while (position < kKindCount && KindName(position) != name) {
    ++position;
  }
  return position;
}

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_KINDS_H
