// FarmUnavailable is thrown when the farm's budget cannot be reached or used:
// no etcd endpoint answers within the request timeout, etcd refuses a request,
// or this process's lease was lost while a wait was under way. Nothing was
// taken then. What went wrong is its TagDescription, which what() returns.
//
// It derives from CoreException; see Exception for how details are attached.
#ifndef QUENDIX_CORE_FARM_FARMUNAVAILABLE_H
#define QUENDIX_CORE_FARM_FARMUNAVAILABLE_H

#include <string>

#include "Core/Farm/FarmExport.h"
#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

class QUENDIX_FARM_EXPORT FarmUnavailable : public virtual CoreException {
 public:
  ~FarmUnavailable() noexcept override;

 protected:
  std::string Describe() const override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_FARM_FARMUNAVAILABLE_H
