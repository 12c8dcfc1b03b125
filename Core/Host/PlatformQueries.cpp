#include "Core/Host/PlatformQueries.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>

// ntdll's version query; only the driver kit's headers declare it. Unlike
// GetVersionEx and VerifyVersionInfo, it answers the running system's version
// whatever the compatibility manifest of the host's executable says, which a
// library cannot choose.
extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(RTL_OSVERSIONINFOW* info);
#endif

namespace Quendix {
namespace Core {

bool IsWindows8OrGreater() {
#ifdef _WIN32
  RTL_OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (RtlGetVersion(&info) != 0) {
    return false;
  }
  // Windows 8 is version 6.2.
  return info.dwMajorVersion > 6 || (info.dwMajorVersion == 6 && info.dwMinorVersion >= 2);
#else
  return false;
#endif
}

unsigned int HardwareThreadCount() { return std::thread::hardware_concurrency(); }

}  // namespace Core
}  // namespace Quendix
