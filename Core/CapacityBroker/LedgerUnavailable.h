// LedgerUnavailable is thrown when the machine-wide ledger cannot be joined
// or used: its file is unsafe (a link, another owner, writable by others),
// of another layout while other processes use it, full, or found corrupt.
// Nothing was taken then. What went wrong, and for a corrupt ledger how to
// recover, is its TagDescription, which what() returns.
//
// It derives from CoreException; see Exception for how details are attached.
#ifndef QUENDIX_CORE_CAPACITYBROKER_LEDGERUNAVAILABLE_H
#define QUENDIX_CORE_CAPACITYBROKER_LEDGERUNAVAILABLE_H

#include <string>

#include "Core/CapacityBroker/CoreExport.h"
#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT LedgerUnavailable : public virtual CoreException {
 public:
  ~LedgerUnavailable() noexcept override;

 protected:
  std::string Describe() const override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_LEDGERUNAVAILABLE_H
