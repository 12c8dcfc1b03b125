// A small host: makes the broker, prints the table, takes and returns units,
// and shows a request that cannot be met.
#include <iostream>
#include <vector>

#include <glog/logging.h>

#include "Core/CapacityBroker/CapacityBroker.h"

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;

int main(int, char** argv) {
  google::InitGoogleLogging(argv[0]);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);

  std::cout << "Capacities:\n";
  for (const std::string* kind : {&IComputingResource::CPU, &IComputingResource::NVENC, &IComputingResource::IM,
                                  &IComputingResource::VT_HW, &IComputingResource::AMFENC}) {
    std::cout << "  " << *kind << ": " << broker->GetMaxResource(*kind) << "\n";
  }

  {
    auto job = broker->Take({Request{IComputingResource::CPU, 1}, Request{IComputingResource::NVENC, 2}});
    std::cout << "Took 1 CPU and 2 NVENC in one grant.\n";
    try {
      broker->Take(Request{IComputingResource::NVENC, 1});
    } catch (const Quendix::Core::NotEnoughResource& refused) {
      std::cout << "Refused while held: " << refused.what() << "\n";
    }
  }
  std::cout << "Released; the NVENC sessions are free again.\n";
  auto again = broker->Take(Request{IComputingResource::NVENC, 3, true});
  std::cout << "Asked for up to 3 NVENC, got " << again->GetRecords().front().amount << ".\n";
  return 0;
}
