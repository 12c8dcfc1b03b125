#include "Core/Host/CoreException.h"

namespace Quendix {
namespace Core {

CoreException::~CoreException() noexcept = default;

}  // namespace Core
}  // namespace Quendix
