#include "Core/Host/PlatformQueries.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <versionhelpers.h>
#endif

namespace Quendix {
namespace Core {

bool IsWindows8OrGreater() {
#ifdef _WIN32
  return ::IsWindows8OrGreater();
#else
  return false;
#endif
}

unsigned int HardwareThreadCount() { return std::thread::hardware_concurrency(); }

}  // namespace Core
}  // namespace Quendix
