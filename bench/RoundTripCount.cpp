// round_trip_count library|floor <subscribers> <round trips>: makes that many
// 2-request round trips on one thread, for an instruction count under
// callgrind. Two counts of different lengths, differenced, give the cost of
// one round trip without the start-up and shut-down.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "FloorBroker.h"
#include "Workloads.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: round_trip_count library|floor <subscribers> <round trips>\n";
    return 2;
  }
  const std::string which = argv[1];
  const int subscribers = std::atoi(argv[2]);
  const long rounds = std::atol(argv[3]);
  const std::vector<Quendix::Core::Request> requests = bench::Requests(2);
  if (which == "floor") {
    bench::FloorBroker floor;
    for (long i = 0; i < rounds; ++i) {
      if (!floor.Take(requests)) {
        return 1;
      }
    }
    return 0;
  }
  if (which != "library") {
    std::cerr << "unknown: " << which << "\n";
    return 2;
  }
  std::vector<bench::CountingSubscriber> counting(static_cast<size_t>(subscribers));
  {
    Quendix::Core::CapacityBroker broker;
    for (bench::CountingSubscriber& subscriber : counting) {
      broker.GetEventPublisher().Subscribe(&subscriber);
    }
    for (long i = 0; i < rounds; ++i) {
      broker.Take(requests);
    }
  }  // runs the notifications still queued
  for (const bench::CountingSubscriber& subscriber : counting) {
    if (subscriber.Calls() != 2 * rounds) {
      return 1;
    }
  }
  return 0;
}
