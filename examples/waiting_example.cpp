// The README's example of alternatives and of waits that hold no thread: an
// export's encoder chain as one list of alternatives, a wait that completes
// on the broker's notification thread, and a completion made into a future.
#include <chrono>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

using namespace Quendix::Core;

// An export's paths, in order of preference: NVENC, else AMFENC, else twice
// the CPU threads and no encoder.
std::vector<std::vector<Request>> ExportPaths() {
  return {{Request{IComputingResource::NVENC, 1}, Request{IComputingResource::CPU, 2, /*allowPartial=*/true}},
          {Request{IComputingResource::AMFENC, 1}, Request{IComputingResource::CPU, 2, /*allowPartial=*/true}},
          {Request{IComputingResource::CPU, 4, /*allowPartial=*/true}}};
}

// TakeAsync as a future, for a host that would rather block on one (never on
// the notification thread, which the completion needs).
std::future<CapacityBroker::Grant> TakeAsFuture(CapacityBroker& broker, const std::vector<Request>& requests,
                                                std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<CapacityBroker::Grant>>();
  broker.TakeAsync(requests, timeout, [promise](CapacityBroker::Grant grant, std::exception_ptr refusal) {
    if (refusal) {
      promise->set_exception(refusal);
    } else {
      promise->set_value(std::move(grant));
    }
  });
  return promise->get_future();
}

int main() {
  // One NVENC session, no AMFENC and four CPU threads, whatever the machine.
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(
      {{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 1}, {IComputingResource::AMFENC, 0}}));

  // The first export gets the encoder; the second, with NVENC busy and no
  // AMFENC on this broker, falls back to the CPU-only path and the two
  // threads still free.
  CapacityBroker::Grant first = broker->TakeFirst(ExportPaths());
  CapacityBroker::Grant second = broker->TakeFirst(ExportPaths());
  std::cout << "exports on alternatives " << first.alternative << " and " << second.alternative << "\n";

  // Nothing is free now: TakeFirstFor blocks up to its timeout, then refuses.
  try {
    broker->TakeFirstFor(ExportPaths(), std::chrono::milliseconds(20));
  } catch (const NotEnoughResource& refused) {
    std::cout << "Refused: " << refused.what() << "\n";
  }

  // A third export waits in the broker, holding no thread; its completion
  // runs on the notification thread once a return serves it.
  std::promise<void> served;
  std::future<void> third = served.get_future();
  auto startExport = [&served](CapacityBroker::Grant grant, std::exception_ptr refusal) {
    if (!refusal) {
      std::cout << "third export on alternative " << grant.alternative << "\n";
    }
    grant.handle.reset();  // a host hands the grant to the job instead
    served.set_value();
  };
  broker->TakeFirstAsync(ExportPaths(), std::chrono::seconds(10), startExport);
  first.handle.reset();  // the encoder and two threads come back, and serve the third export
  third.wait();

  // A completion made into a future: granted, or refused at the deadline.
  std::future<CapacityBroker::Grant> proxy =
      TakeAsFuture(*broker, {Request{IComputingResource::IM, 1}}, std::chrono::seconds(1));
  std::cout << "IM sessions given: " << proxy.get().handle->GetRecords().front().amount << "\n";
  try {
    TakeAsFuture(*broker, {Request{IComputingResource::CPU, 4}}, std::chrono::milliseconds(20)).get();
  } catch (const NotEnoughResource& refused) {
    std::cout << "Refused at the deadline: " << refused.what() << "\n";
  }
  return 0;
}
