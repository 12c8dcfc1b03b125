/*
 * Gives the host's core errors a common catchable type; virtual inheritance keeps one Exception
 * base however classes combine.
 */
#ifndef MINIMAL_HOST_COREEXCEPTION_H
#define MINIMAL_HOST_COREEXCEPTION_H

#include "Core/Host/Api.h"
#include "Core/Host/Exception.h"

namespace Quendix {
namespace Core {

class MINIMAL_HOST_API CoreException : public virtual Exception {
 public:
  ~CoreException() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_COREEXCEPTION_H
