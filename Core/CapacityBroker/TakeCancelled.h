// TakeCancelled is thrown by CapacityBroker::TakeFor when its wait was
// cancelled through a TakeCancellation; nothing was taken then.
//
// It derives from CoreException, so a host may catch it as Quendix::Exception
// or std::exception too; what() says "The wait for resources was cancelled."
// See Exception for how details are attached and reported.
#ifndef QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLED_H
#define QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLED_H

#include <string>

#include "Core/CapacityBroker/CoreExport.h"
#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT TakeCancelled : public virtual CoreException {
 public:
  ~TakeCancelled() noexcept override;

 protected:
  std::string Describe() const override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_TAKECANCELLED_H
