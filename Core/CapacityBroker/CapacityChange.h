// Internal to the library: not for hosts; may change at any time.
//
// CapacityChange is how capacities change while the broker lives
// (CapacityBroker::SetCapacity) and how a process follows another's change
// of its ledger: the broker's table holds, per kind, this process's own
// capacity, the ledger's within this process's limit, so whenever the
// ledger's capacities were read anew, the table is made to match before any
// unit is counted in it. The broker's Close is in the same file, the other
// call that changes what a broker may grant from then on.
//
// Thread safety: under the broker's lock.
#ifndef QUENDIX_CORE_CAPACITYBROKER_CAPACITYCHANGE_H
#define QUENDIX_CORE_CAPACITYBROKER_CAPACITYCHANGE_H

#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/MachineLedger.h"
#include "Core/Host/IComputingResource.h"

namespace Quendix {
namespace Core {

// Sets each kind's capacity in `table` (CountableResources, in table order)
// to the ledger's, within this process's limit of the kind.
void FollowLedgerCapacities(const MachineLedger& ledger,
                            const std::vector<boost::intrusive_ptr<IComputingResource>>& table) noexcept;

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_CAPACITYCHANGE_H
