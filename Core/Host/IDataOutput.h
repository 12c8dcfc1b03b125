// IDataOutput is a stream handle of the host that the broker only receives
// and drops. It is reference-counted like every shared object of the system;
// an implementation defines AddRef, GetRefCount and Release and nothing else,
// and those must bear references taken and dropped on several threads.
#ifndef QUENDIX_CORE_HOST_IDATAOUTPUT_H
#define QUENDIX_CORE_HOST_IDATAOUTPUT_H

#include "Core/Host/IRefCountable.h"

namespace Quendix {
namespace Core {

class IDataOutput : public virtual IRefCountable {
 protected:
  ~IDataOutput() override = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_IDATAOUTPUT_H
