/*
 * Instantiates the ledger with the shipped seam, matching the header's extern template.
 */
#include "Core/CapacityBroker/MachineLedger.h"

#include "Core/CapacityBroker/MachineLedgerImpl.h"

namespace Quendix {
namespace Core {

template class BasicMachineLedger<ShippedLedgerSeam>;

}  // namespace Core
}  // namespace Quendix
