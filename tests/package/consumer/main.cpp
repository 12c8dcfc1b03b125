// Links against the library through its public target (or its pkg-config
// flags) only, and checks that the version header agrees with the version
// that the build system was given as QUENDIX_EXPECTED_VERSION.
#include <string>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CountableResource.h"
#include "Core/Version.h"

int main() {
  using namespace Quendix::Core;
  const std::string composed = std::to_string(QUENDIX_VERSION_MAJOR) + "." + std::to_string(QUENDIX_VERSION_MINOR) +
                               "." + std::to_string(QUENDIX_VERSION_PATCH);
  if (composed != QUENDIX_VERSION_STRING || composed != QUENDIX_EXPECTED_VERSION) {
    return 2;
  }
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  auto handle = broker->Take(Request{IComputingResource::NVENC, 2, false, 0});
  auto resource = MakeCountableResource("probe", 1);
  return broker->GetMaxResource(IComputingResource::NVENC) == 2 && handle->GetRecords().size() == 1 &&
                 resource->GetCapacity() == 1
             ? 0
             : 1;
}
