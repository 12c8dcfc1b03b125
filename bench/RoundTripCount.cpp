// round_trip_count library|floor <subscribers> <round trips>: makes that many
// 2-request round trips on one thread, for an instruction count under
// callgrind. Two counts of different lengths, differenced, give the cost of
// one round trip without the start-up and shut-down. The floor with
// subscribers is NotifyingFloor, without them FloorBroker.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "FloorBroker.h"
#include "NotifyingFloor.h"
#include "Workloads.h"

namespace {

// Every subscriber heard both calls of every round trip.
bool AllHeard(const std::vector<bench::CountingSubscriber>& subscribers, long rounds) {
  for (const bench::CountingSubscriber& subscriber : subscribers) {
    if (subscriber.Calls() != 2 * rounds) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: round_trip_count library|floor <subscribers> <round trips>\n";
    return 2;
  }
  const std::string which = argv[1];
  const int subscribers = std::atoi(argv[2]);
  const long rounds = std::atol(argv[3]);
  if (which != "library" && which != "floor") {
    std::cerr << "unknown: " << which << "\n";
    return 2;
  }
  const std::vector<Quendix::Core::Request> requests = bench::Requests(2);
  if (which == "floor" && subscribers == 0) {
    bench::FloorBroker floor;
    for (long i = 0; i < rounds; ++i) {
      if (!floor.Take(requests)) {
        return 1;
      }
    }
    return 0;
  }
  std::vector<bench::CountingSubscriber> counting(static_cast<size_t>(subscribers));
  if (which == "floor") {
    std::vector<Quendix::Core::ICapacityBrokerEvent*> pointers;
    for (bench::CountingSubscriber& subscriber : counting) {
      pointers.push_back(&subscriber);
    }
    {
      bench::NotifyingFloor floor(pointers);
      for (long i = 0; i < rounds; ++i) {
        if (!floor.Take(requests)) {
          return 1;
        }
      }
    }  // runs the notifications still queued
    return AllHeard(counting, rounds) ? 0 : 1;
  }
  {
    Quendix::Core::CapacityBroker broker;
    for (bench::CountingSubscriber& subscriber : counting) {
      broker.GetEventPublisher().Subscribe(&subscriber);
    }
    for (long i = 0; i < rounds; ++i) {
      broker.Take(requests);
    }
  }  // runs the notifications still queued
  return AllHeard(counting, rounds) ? 0 : 1;
}
