/*
 * An empty reference-counted interface; its virtual base lets one object also implement
 * IDataOutput without duplicating IRefCountable.
 */
#ifndef MINIMAL_HOST_IDATAINPUT_H
#define MINIMAL_HOST_IDATAINPUT_H

#include "Core/Host/IRefCountable.h"

namespace Quendix {
namespace Core {

class IDataInput : public virtual IRefCountable {
 protected:
  ~IDataInput() override = default;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_IDATAINPUT_H
