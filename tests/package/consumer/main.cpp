// Links against the library through its public target only.
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/CountableResource.h"

int main() {
  using namespace Quendix::Core;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  auto handle = broker->Take(Request{IComputingResource::NVENC, 2, false, 0});
  auto resource = MakeCountableResource("probe", 1);
  return broker->GetMaxResource(IComputingResource::NVENC) == 2 && handle->GetRecords().size() == 1 &&
                 resource->GetCapacity() == 1
             ? 0
             : 1;
}
