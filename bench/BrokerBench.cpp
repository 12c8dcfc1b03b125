// Cost of a grant and its return: one kind or three at once, with and
// without subscribers, and under contention from several threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;

class CountingSubscriber : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>&) override { ++events; }
  void OnFreed(const std::vector<Request>&) override { ++events; }
  std::atomic<long> events{0};
};

// Shared by the threads of one multi-threaded run; made by thread 0.
std::unique_ptr<CapacityBroker> g_broker;
std::vector<std::unique_ptr<CountingSubscriber>> g_subscribers;

void SetUpBroker(const benchmark::State& state) {
  if (state.thread_index() != 0) {
    return;
  }
  g_broker = std::make_unique<CapacityBroker>();
  g_subscribers.clear();
  for (int i = 0; i < state.range(0); ++i) {
    g_subscribers.push_back(std::make_unique<CountingSubscriber>());
    g_broker->GetEventPublisher().Subscribe(g_subscribers.back().get());
  }
}

void TearDownBroker(const benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_broker.reset();  // runs the queued notifications first
    g_subscribers.clear();
  }
}

void BM_TakeAndReleaseOneUnit(benchmark::State& state) {
  const std::vector<Request> requests{{IComputingResource::CPU, 1}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_broker->Take(requests));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TakeAndReleaseThreeKinds(benchmark::State& state) {
  const std::vector<Request> requests{
      {IComputingResource::CPU, 1}, {IComputingResource::NVENC, 1, true}, {IComputingResource::AMFENC, 0}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_broker->Take(requests));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RefusedTake(benchmark::State& state) {
  const std::vector<Request> requests{{IComputingResource::VT_HW, 2}};
  for (auto _ : state) {
    try {
      g_broker->Take(requests);
    } catch (const Quendix::Core::NotEnoughResource&) {
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Threads contend for the CPU units; on a machine with fewer hardware
// threads than benchmark threads some grants are refused, and counted.
void BM_ContendedTakeAndRelease(benchmark::State& state) {
  const std::vector<Request> requests{{IComputingResource::CPU, 1}};
  long refused = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(g_broker->Take(requests));
    } catch (const Quendix::Core::NotEnoughResource&) {
      ++refused;
    }
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Argument: the number of subscribers.
BENCHMARK(BM_TakeAndReleaseOneUnit)->Arg(0)->Arg(1)->Arg(4)->Setup(SetUpBroker)->Teardown(TearDownBroker);
BENCHMARK(BM_TakeAndReleaseThreeKinds)->Arg(0)->Arg(1)->Setup(SetUpBroker)->Teardown(TearDownBroker);
BENCHMARK(BM_RefusedTake)->Arg(0)->Setup(SetUpBroker)->Teardown(TearDownBroker);
BENCHMARK(BM_ContendedTakeAndRelease)
    ->Arg(0)
    ->Threads(2)
    ->Threads(8)
    ->UseRealTime()
    ->Setup(SetUpBroker)
    ->Teardown(TearDownBroker);

BENCHMARK_MAIN();
