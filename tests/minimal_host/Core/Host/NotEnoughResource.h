/*
 * A distinct type for refusals that adds no data: details travel in the tags inherited from
 * ComputingResourceException.
 */
#ifndef MINIMAL_HOST_NOTENOUGHRESOURCE_H
#define MINIMAL_HOST_NOTENOUGHRESOURCE_H

#include "Core/Host/Api.h"
#include "Core/Host/ComputingResourceException.h"

namespace Quendix {
namespace Core {

class MINIMAL_HOST_API NotEnoughResource : public ComputingResourceException {
 public:
  ~NotEnoughResource() noexcept override;
};

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_NOTENOUGHRESOURCE_H
