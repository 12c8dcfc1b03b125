// The platform queries, answered by the test instead of the system. Defined
// in the test executable, which exports them, they take the place of the
// host library's own for the broker.
#include "Core/Host/PlatformQueries.h"

namespace FakePlatform {

unsigned int hardwareThreads = 4;
bool windows8OrGreater = false;
int hardwareThreadCountCalls = 0;
int windows8OrGreaterCalls = 0;

}  // namespace FakePlatform

namespace Quendix {
namespace Core {

unsigned int HardwareThreadCount() {
  ++FakePlatform::hardwareThreadCountCalls;
  return FakePlatform::hardwareThreads;
}

bool IsWindows8OrGreater() {
  ++FakePlatform::windows8OrGreaterCalls;
  return FakePlatform::windows8OrGreater;
}

}  // namespace Core
}  // namespace Quendix
