#include "Core/Host/ComputingResourceException.h"

namespace Quendix {
namespace Core {

ComputingResourceException::~ComputingResourceException() noexcept = default;

}  // namespace Core
}  // namespace Quendix
