// BrokerClosed is the refusal of a broker that was closed
// (CapacityBroker::Close): thrown by every grant asked for after it, by
// every TakeFor that was waiting then, and given to every asynchronous wait's
// completion. Nothing was taken then.
//
// It derives from CoreException, so a host may catch it as Quendix::Exception
// or std::exception too; what() says "The broker is closed: it grants
// nothing more." See Exception for how details are attached and reported.
#ifndef QUENDIX_CORE_CAPACITYBROKER_BROKERCLOSED_H
#define QUENDIX_CORE_CAPACITYBROKER_BROKERCLOSED_H

#include <string>

#include "Core/CapacityBroker/CoreExport.h"
#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

class QUENDIX_CORE_EXPORT BrokerClosed : public virtual CoreException {
 public:
  ~BrokerClosed() noexcept override;

 protected:
  std::string Describe() const override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_BROKERCLOSED_H
