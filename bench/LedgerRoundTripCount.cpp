// ledger_round_trip_count in-process|ledger <folder> <round trips>: makes that
// many uncontended 2-request round trips on one thread, with a broker built
// as before or in ledger mode (a ledger in <folder>), for bench/syscalls to
// count the system calls of under strace. Two runs of different lengths,
// differenced, give the calls of one round trip without start-up and
// shut-down.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Workloads.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: ledger_round_trip_count in-process|ledger <folder> <round trips>\n";
    return 2;
  }
  const std::string which = argv[1];
  const long rounds = std::atol(argv[3]);
  if (which != "in-process" && which != "ledger") {
    std::cerr << "unknown: " << which << "\n";
    return 2;
  }
  Quendix::Core::LedgerOptions options;
  options.name = "syscalls";
  options.folder = argv[2];
  const std::vector<Quendix::Core::Request> requests = bench::Requests(2);
  const std::unique_ptr<Quendix::Core::CapacityBroker> broker(
      which == "ledger" ? new Quendix::Core::CapacityBroker(options) : new Quendix::Core::CapacityBroker());
  for (long i = 0; i < rounds; ++i) {
    broker->Take(requests);
  }
  return 0;
}
