// The short example of the README: a grant of several kinds at once, a
// partial grant, a refusal, and a wait for capacity with a timeout.
#include <chrono>
#include <iostream>

#include "Core/CapacityBroker/CapacityBroker.h"

using namespace Quendix::Core;

int main() {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);

  // One encoder session and two CPU threads, or nothing.
  auto exportJob = broker->Take({Request{IComputingResource::NVENC, 1}, Request{IComputingResource::CPU, 2}});

  // Up to three image-engine sessions: the record says how many were given.
  auto proxies = broker->Take(Request{IComputingResource::IM, 3, /*allowPartial=*/true});
  std::cout << "IM sessions given: " << proxies->GetRecords().front().amount << "\n";

  // Both IM sessions are held now: Take refuses at once, TakeFor waits up to
  // its timeout for another job to give units back.
  try {
    broker->TakeFor(Request{IComputingResource::IM, 1}, std::chrono::milliseconds(50));
  } catch (const NotEnoughResource& refused) {
    std::cout << "Refused: " << refused.what() << "\n";
  }

  proxies.reset();  // the units go back here, or wherever the last copy of the handle dies
  auto proxy = broker->TakeFor(Request{IComputingResource::IM, 1}, std::chrono::seconds(1));
  for (const ResourceUsage& kind : broker->GetUsage()) {
    std::cout << kind.type << ": " << kind.inUse << " of " << kind.capacity << " in use\n";
  }
  return 0;
}
