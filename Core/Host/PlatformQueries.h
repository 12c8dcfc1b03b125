// The operating-system queries that the broker asks once per construction.
//
// They are free functions of the host layer, exported from its shared
// library, so a host (or a test binary) can define its own: on ELF systems a
// definition in the executable takes precedence over this library's.
#ifndef QUENDIX_CORE_HOST_PLATFORMQUERIES_H
#define QUENDIX_CORE_HOST_PLATFORMQUERIES_H

#include "Core/Host/HostExport.h"

namespace Quendix {
namespace Core {

// True when the running system is Windows 8 or later, by its own version
// rather than the one that a compatibility manifest makes it report; false
// on every other system. Thread-safe.
QUENDIX_HOST_EXPORT bool IsWindows8OrGreater();

// The number of hardware threads as std::thread::hardware_concurrency()
// reports it, unchanged: 0 when the runtime cannot tell. Thread-safe.
QUENDIX_HOST_EXPORT unsigned int HardwareThreadCount();

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_HOST_PLATFORMQUERIES_H
