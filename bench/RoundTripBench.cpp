// A grant and its return, by the broker and by the floor: 1, 2 and 5
// requests with 0, 1 and 4 subscribers, logging off, and with subscribers
// also by NotifyingFloor; the same on several threads at once; and the heap
// allocations of one round trip.
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "FloorBroker.h"
#include "NotifyingFloor.h"
#include "Workloads.h"

namespace bench {
namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::Request;

// Shared by the threads of one run; made before and destroyed after them.
std::unique_ptr<CapacityBroker> g_broker;
std::vector<std::unique_ptr<CountingSubscriber>> g_subscribers;
std::unique_ptr<FloorBroker> g_floor;
std::unique_ptr<NotifyingFloor> g_notifyingFloor;

// Argument 1 is the number of subscribers.
void MakeBroker(const benchmark::State& state) {
  g_broker = std::make_unique<CapacityBroker>();
  g_subscribers.clear();
  for (int64_t i = 0; i < state.range(1); ++i) {
    g_subscribers.push_back(std::make_unique<CountingSubscriber>());
    g_broker->GetEventPublisher().Subscribe(g_subscribers.back().get());
  }
}

void MakeBrokerWithoutSubscribers(const benchmark::State&) {
  g_broker = std::make_unique<CapacityBroker>();
  g_subscribers.clear();
}

void DestroyBroker(const benchmark::State&) {
  g_broker.reset();  // runs the queued notifications first
  g_subscribers.clear();
}

void MakeFloor(const benchmark::State&) { g_floor = std::make_unique<FloorBroker>(); }

void DestroyFloor(const benchmark::State&) { g_floor.reset(); }

// Argument 0 is the number of subscribers.
void MakeNotifyingFloor(const benchmark::State& state) {
  g_subscribers.clear();
  std::vector<NotifyingFloor::Subscriber*> subscribers;
  for (int64_t i = 0; i < state.range(0); ++i) {
    g_subscribers.push_back(std::make_unique<CountingSubscriber>());
    subscribers.push_back(g_subscribers.back().get());
  }
  g_notifyingFloor = std::make_unique<NotifyingFloor>(subscribers);
}

void DestroyNotifyingFloor(const benchmark::State&) {
  g_notifyingFloor.reset();  // runs the queued notifications first
  g_subscribers.clear();
}

// Every subscriber has heard all that was posted: `calls` each.
void AwaitSubscribers(benchmark::State& state, long calls) {
  for (const auto& subscriber : g_subscribers) {
    if (!subscriber->WaitFor(calls)) {
      state.SkipWithError("notifications did not arrive");
      return;
    }
  }
}

constexpr int kCountedRoundTrips = 1000;

// Allocations per round trip of `roundTrip`, by every thread, the
// notification thread's work for it included; and those made under the
// broker's lock. Run after the timed loop, not inside it.
template <typename RoundTrip>
void CountAllocations(benchmark::State& state, RoundTrip roundTrip) {
  // Each round trip posts OnTaken and OnFreed to every subscriber.
  const long posted = 2 * static_cast<long>(state.iterations());
  AwaitSubscribers(state, posted);
  LockProbe probe;
  const unsigned long made = Allocations();
  const unsigned long underLock = AllocationsUnderBrokerLock();
  for (int i = 0; i < kCountedRoundTrips; ++i) {
    roundTrip();
  }
  AwaitSubscribers(state, posted + 2 * kCountedRoundTrips);
  state.counters["allocs"] = static_cast<double>(Allocations() - made) / kCountedRoundTrips;
  if (CanProbeBrokerLock()) {
    state.counters["allocs_locked"] =
        static_cast<double>(AllocationsUnderBrokerLock() - underLock) / kCountedRoundTrips;
  }
}

// Arguments: requests, subscribers.
void LibraryRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = Requests(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_broker->Take(requests));
  }
  CountAllocations(state, [&] { benchmark::DoNotOptimize(g_broker->Take(requests)); });
}
BENCHMARK(LibraryRoundTrip)
    ->ArgNames({"requests", "subscribers"})
    ->ArgsProduct({{1, 2, 5}, {0, 1, 4}})
    ->Setup(MakeBroker)
    ->Teardown(DestroyBroker);

// Take of a single Request, against a list of one above.
void LibraryRoundTripOneRequest(benchmark::State& state) {
  const Request request = Requests(1).front();
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_broker->Take(request));
  }
  CountAllocations(state, [&] { benchmark::DoNotOptimize(g_broker->Take(request)); });
}
BENCHMARK(LibraryRoundTripOneRequest)
    ->ArgNames({"requests", "subscribers"})
    ->Args({1, 0})
    ->Setup(MakeBroker)
    ->Teardown(DestroyBroker);

// Argument: requests.
void FloorRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = Requests(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_floor->Take(requests));
  }
  CountAllocations(state, [&] { benchmark::DoNotOptimize(g_floor->Take(requests)); });
}
BENCHMARK(FloorRoundTrip)->ArgName("requests")->Arg(1)->Arg(2)->Arg(5)->Setup(MakeFloor)->Teardown(DestroyFloor);

// Argument: subscribers; 2 requests.
void NotifyingFloorRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = Requests(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_notifyingFloor->Take(requests));
  }
  CountAllocations(state, [&] { benchmark::DoNotOptimize(g_notifyingFloor->Take(requests)); });
}
BENCHMARK(NotifyingFloorRoundTrip)
    ->ArgName("subscribers")
    ->Arg(1)
    ->Arg(4)
    ->Setup(MakeNotifyingFloor)
    ->Teardown(DestroyNotifyingFloor);

void MakeBrokerAndFloor(const benchmark::State& state) {
  MakeBrokerWithoutSubscribers(state);
  MakeFloor(state);
}

void DestroyBrokerAndFloor(const benchmark::State& state) {
  DestroyBroker(state);
  DestroyFloor(state);
}

// Times `library` and `baseline` (each one round trip) in blocks that
// alternate on one thread: each pair of neighbouring blocks ran under the
// same conditions, so a burst of load or a change of clock speed weighs on
// both sides of its ratio. Reports the median ratio of the pairs.
template <typename Library, typename Baseline>
void PairedBlocks(benchmark::State& state, Library library, Baseline baseline) {
  constexpr int kBlock = 1024;
  const auto block = [&](auto& roundTrip) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) {
      roundTrip();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::vector<double> ratios;
  bool libraryFirst = true;
  for (auto _ : state) {
    // Which side runs first alternates too, so that neither always finds
    // the caches as the other left them.
    double libraryTime = 0;
    double baselineTime = 0;
    if (libraryFirst) {
      libraryTime = block(library);
      baselineTime = block(baseline);
    } else {
      baselineTime = block(baseline);
      libraryTime = block(library);
    }
    libraryFirst = !libraryFirst;
    ratios.push_back(libraryTime / baselineTime);
  }
  state.counters["ratio"] = Percentile(ratios, 0.5);
}

// The broker's 2-request round trip against the floor's.
void PairedRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = Requests(2);
  PairedBlocks(
      state, [&] { benchmark::DoNotOptimize(g_broker->Take(requests)); },
      [&] { benchmark::DoNotOptimize(g_floor->Take(requests)); });
}
BENCHMARK(PairedRoundTrip)->Setup(MakeBrokerAndFloor)->Teardown(DestroyBrokerAndFloor);

// Take of a single Request against Take of a list of one, on one broker.
void PairedOneRequest(benchmark::State& state) {
  const std::vector<Request> list = Requests(1);
  const Request request = list.front();
  PairedBlocks(
      state, [&] { benchmark::DoNotOptimize(g_broker->Take(request)); },
      [&] { benchmark::DoNotOptimize(g_broker->Take(list)); });
}
BENCHMARK(PairedOneRequest)->Setup(MakeBrokerWithoutSubscribers)->Teardown(DestroyBroker);

void LibraryThreadedRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = ThreadedRequests();
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_broker->Take(requests));
  }
}

void FloorThreadedRoundTrip(benchmark::State& state) {
  const std::vector<Request> requests = ThreadedRequests();
  for (auto _ : state) {
    auto handle = g_floor->Take(requests);
    if (!handle) {
      state.SkipWithError("the floor refused a grant");
      return;
    }
    benchmark::DoNotOptimize(handle);
  }
}

// The thread counts depend on the machine, so these are registered at run
// time.
struct RegisterThreaded {
  RegisterThreaded() {
    for (int threads : ThreadCounts()) {
      benchmark::RegisterBenchmark("LibraryThreadedRoundTrip", LibraryThreadedRoundTrip)
          ->Threads(threads)
          ->UseRealTime()
          ->Setup(MakeBrokerWithoutSubscribers)
          ->Teardown(DestroyBroker);
      benchmark::RegisterBenchmark("FloorThreadedRoundTrip", FloorThreadedRoundTrip)
          ->Threads(threads)
          ->UseRealTime()
          ->Setup(MakeFloor)
          ->Teardown(DestroyFloor);
    }
  }
} g_registerThreaded;

}  // namespace
}  // namespace bench
