// CoreException is the root of the exceptions of the Core library.
// See Exception for how details are attached and reported.
#ifndef QUENDIX_CORE_HOST_COREEXCEPTION_H
#define QUENDIX_CORE_HOST_COREEXCEPTION_H

#include "Core/Host/Exception.h"
#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

class QUENDIX_HOST_EXPORT CoreException : public virtual Exception {
 public:
  ~CoreException() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_COREEXCEPTION_H
