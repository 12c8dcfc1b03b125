// This host's answers to the broker's two platform questions. They are
// not the system's: the program checks that the broker's table follows them.
#ifndef MINIMAL_HOST_PLATFORMQUERIES_H
#define MINIMAL_HOST_PLATFORMQUERIES_H

#include "Core/Host/Api.h"

namespace Quendix {
namespace Core {

MINIMAL_HOST_API bool IsWindows8OrGreater();
MINIMAL_HOST_API unsigned int HardwareThreadCount();

}  // namespace Core
}  // namespace Quendix

#endif  // MINIMAL_HOST_PLATFORMQUERIES_H
