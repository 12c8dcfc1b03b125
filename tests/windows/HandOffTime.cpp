// Measures how long a unit takes to pass from a release to a TakeFor that
// waits for it on another thread, with a broker of this process alone and
// then with one in ledger mode, in the same run. Not a test: it prints the
// median and the 90th percentile of each, and their ratio.
//
//   windows_hand_off_time [<rounds>]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;
using Clock = std::chrono::steady_clock;

// Whether a TakeFor waits for the one NVENC unit now, looked at for at most
// a second.
bool WaiterQueued(CapacityBroker& broker) {
  const auto giveUp = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < giveUp) {
    for (const auto& usage : broker.GetUsage()) {
      if (usage.type == IComputingResource::NVENC && usage.waiting != 0) {
        return true;
      }
    }
    SwitchToThread();
  }
  return false;
}

// The hand-off times of `rounds` rounds, in microseconds; empty on a failure.
std::vector<double> HandOffs(CapacityBroker& broker, int rounds) {
  std::vector<double> micros;
  auto held = broker.Take(Request{IComputingResource::NVENC, 1});
  std::atomic<Clock::time_point::rep> released{0};
  std::atomic<int> done{0};
  // The rounds whose unit this thread holds again, for the next to wait.
  std::atomic<int> retaken{1};
  std::atomic<bool> failed{false};
  std::thread waiter([&] {
    for (int round = 0; round < rounds; ++round) {
      const auto giveUp = Clock::now() + std::chrono::seconds(5);
      while (retaken.load() <= round && Clock::now() < giveUp) {
        SwitchToThread();
      }
      try {
        auto grant = broker.TakeFor(Request{IComputingResource::NVENC, 1}, std::chrono::seconds(5));
        const auto granted = Clock::now().time_since_epoch().count();
        micros.push_back(static_cast<double>(granted - released.load()) / 1000.0);
      } catch (const std::exception& error) {
        std::printf("round %d: %s\n", round, error.what());
        failed = true;
        return;
      }
      done = round + 1;
    }
  });
  for (int round = 0; round < rounds && !failed; ++round) {
    if (!WaiterQueued(broker)) {
      std::printf("round %d: no TakeFor waits\n", round);
      failed = true;
      break;
    }
    released = Clock::now().time_since_epoch().count();
    held.reset();
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (done.load() <= round && !failed && Clock::now() < giveUp) {
      SwitchToThread();
    }
    held = broker.Take(Request{IComputingResource::NVENC, 1});
    retaken = round + 2;
  }
  waiter.join();
  if (failed) {
    micros.clear();
  }
  return micros;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::map<std::string, unsigned int> capacities{{IComputingResource::NVENC, 1}};
  std::vector<double> alone;
  std::vector<double> ledger;
  {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(capacities));
    alone = HandOffs(*broker, rounds);
  }
  {
    Quendix::Core::LedgerOptions options;
    options.name = "hand-off-time-" + std::to_string(GetCurrentProcessId());
    options.capacities = capacities;
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(options));
    ledger = HandOffs(*broker, rounds);
  }
  if (alone.empty() || ledger.empty()) {
    std::printf("a round failed\n");
    return 1;
  }
  std::printf("hand-off from a release to a waiting TakeFor, %d rounds, microseconds:\n", rounds);
  std::printf("  this process alone: median %8.1f  90th percentile %8.1f\n", Percentile(alone, 0.5),
              Percentile(alone, 0.9));
  std::printf("  ledger mode:        median %8.1f  90th percentile %8.1f\n", Percentile(ledger, 0.5),
              Percentile(ledger, 0.9));
  std::printf("  ledger / alone (medians): %.2f\n", Percentile(ledger, 0.5) / Percentile(alone, 0.5));
  return 0;
}
