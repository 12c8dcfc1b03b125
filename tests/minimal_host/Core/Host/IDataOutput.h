/*
 * An empty reference-counted interface; its protected destructor stops holders from deleting an
 * object through it.
 */
#ifndef MINIMAL_HOST_IDATAOUTPUT_H
#define MINIMAL_HOST_IDATAOUTPUT_H

#include "Core/Host/IRefCountable.h"

namespace Quendix {
namespace Core {

class IDataOutput : public virtual IRefCountable {
 protected:
  ~IDataOutput() override = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_IDATAOUTPUT_H
