// The broker with long queues of asynchronous waits, each case beside the
// same with few or none in the same run: a round trip of a kind that no wait
// asks for, a return that serves the head of a queue on its own kind,
// GetUsage, and the heap that each pending wait keeps.
#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "Workloads.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::Request;
using Quendix::Core::TakeCancellation;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

// The length of the long queues.
constexpr int kManyWaits = 100000;

// Long enough that no deadline passes during a run, yet every wait is timed:
// each sits in the deadline heap as a host's wait would.
constexpr std::chrono::nanoseconds kLongTimeout = std::chrono::hours(1);

// One unit of each waited kind, so that a wait queues while it is held.
std::map<std::string, unsigned int> Capacities() {
  return {{IComputingResource::CPU, 4}, {IComputingResource::IM, 1}, {IComputingResource::NVENC, 1}};
}

// A broker whose one IM unit is held, with waits for it queued behind;
// nothing is granted while it lives. Not thread-safe.
class PendingWaits {
 public:
  PendingWaits() {
    m_cancellations.push_back(std::make_unique<TakeCancellation>());
    m_held = m_broker.Take(m_waited);
  }
  PendingWaits(const PendingWaits&) = delete;
  PendingWaits& operator=(const PendingWaits&) = delete;
  // A release after the waits are gone grants nothing.
  ~PendingWaits() {
    Clear();
    m_held.reset();
  }

  // Queues `count` more waits, each completion capturing one pointer.
  void Queue(int count) {
    for (int i = 0; i < count; ++i) {
      ++m_queued;
      m_broker.TakeAsync(
          m_waited, kLongTimeout,
          [counts = &m_counts](CapacityBroker::Grant grant, std::exception_ptr) {
            if (grant.handle) {
              counts->granted.fetch_add(1, std::memory_order_relaxed);
            }
            counts->ended.fetch_add(1, std::memory_order_release);
          },
          m_cancellations.back().get());
    }
  }

  // Cancels every wait and returns once their completions have run (or
  // after 30 s); later waits use a new cancellation.
  void Clear() {
    m_cancellations.back()->Cancel();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (m_counts.ended.load(std::memory_order_acquire) != m_queued && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    m_cancellations.push_back(std::make_unique<TakeCancellation>());
  }

  CapacityBroker& Broker() { return m_broker; }

  // Fails the run if a wait was granted, which would mean the queue did not
  // keep its length.
  void Check(benchmark::State& state) const {
    if (m_counts.granted.load(std::memory_order_relaxed) != 0) {
      state.SkipWithError("a pending wait was granted");
    }
  }

 private:
  struct Counts {
    std::atomic<long> granted{0};
    std::atomic<long> ended{0};
  };

  // Both outlive the broker, whose destruction would run the completions
  // still queued; the last cancellation is the one in use.
  std::vector<std::unique_ptr<TakeCancellation>> m_cancellations;
  Counts m_counts;
  CapacityBroker m_broker{Capacities()};
  const std::vector<Request> m_waited{{IComputingResource::IM, 1}};
  Handle m_held;
  long m_queued = 0;
};

// Times `operation` in blocks on one broker, without waits and with
// `waits` of them pending for IM, in the order without, with, with,
// without, so that a drift of the machine's speed weighs on both sides
// alike; reports the median ratio, with / without, of the iterations. Each
// iteration queues the waits anew and cancels them, untimed.
template <typename Operation>
void WithAndWithoutWaits(benchmark::State& state, Operation operation) {
  constexpr int kBlock = 100000;
  const auto block = [&](CapacityBroker& broker) {
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      operation(broker);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  PendingWaits pending;
  std::vector<double> ratios;
  for (auto _ : state) {
    double without = block(pending.Broker());
    pending.Queue(static_cast<int>(state.range(0)));
    double with = block(pending.Broker());
    with += block(pending.Broker());
    pending.Clear();
    without += block(pending.Broker());
    ratios.push_back(with / without);
  }
  pending.Check(state);
  state.counters["ratio"] = Percentile(ratios, 0.5);
}

// Argument: waits pending for IM. A round trip of one CPU unit, which no
// wait asks for: its return should find no waiter to look at.
void RoundTripPastPendingWaits(benchmark::State& state) {
  const Request cpu{IComputingResource::CPU, 1};
  WithAndWithoutWaits(state, [&](CapacityBroker& broker) { benchmark::DoNotOptimize(broker.Take(cpu)); });
}
BENCHMARK(RoundTripPastPendingWaits)->ArgName("waits")->Arg(1000)->Arg(kManyWaits);

// Argument: waits pending for IM. GetUsage, which reports how many wait.
void UsageWithPendingWaits(benchmark::State& state) {
  WithAndWithoutWaits(state, [](CapacityBroker& broker) { benchmark::DoNotOptimize(broker.GetUsage()); });
}
BENCHMARK(UsageWithPendingWaits)->ArgName("waits")->Arg(kManyWaits);

// The heap that kManyWaits pending waits add, per wait: what malloc holds
// for them and what operator new was asked, and the allocations. The first
// wait is queued before counting: it starts the broker's timing thread,
// which is the broker's cost, not a wait's.
void HeapPerPendingWait(benchmark::State& state) {
  if (!CanCountBytes()) {
    state.SkipWithError("bytes are counted only with glibc");
    return;
  }
  for (auto _ : state) {
    PendingWaits waits;
    waits.Queue(1);
    const unsigned long allocations = Allocations();
    const ByteCount bytes;
    waits.Queue(kManyWaits);
    state.counters["held_bytes"] = static_cast<double>(bytes.HeldBytes()) / kManyWaits;
    state.counters["asked_bytes"] = static_cast<double>(bytes.AskedBytes()) / kManyWaits;
    state.counters["allocs"] = static_cast<double>(Allocations() - allocations) / kManyWaits;
    waits.Check(state);
  }
}
BENCHMARK(HeapPerPendingWait)->Iterations(1)->Repetitions(1);

// NVENC's one unit passed down a queue of waits for it: each completion
// queues a new wait last, so that the queue keeps its length, and hands the
// unit it was granted to the measuring thread, whose release of it serves
// the next head. Destroying it cancels the waits and lets the last
// completions run first.
class RelayQueue {
 public:
  // Queues `count` waits behind a held unit, then lets the unit go to the
  // first of them.
  explicit RelayQueue(int count) {
    Handle held = m_broker.Take(m_waited);
    for (int i = 0; i < count; ++i) {
      Queue();
    }
    held.reset();
  }
  RelayQueue(const RelayQueue&) = delete;
  RelayQueue& operator=(const RelayQueue&) = delete;
  ~RelayQueue() {
    m_cancellation.Cancel();
    // Each completion counts itself once it has queued its successor, so
    // when the counts meet no completion is left to come.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (m_ended.load(std::memory_order_acquire) != m_started.load(std::memory_order_acquire) &&
           Clock::now() < deadline) {
      std::this_thread::yield();
    }
    Handle(m_handedOver.exchange(nullptr, std::memory_order_acquire), false).reset();
  }

  // The unit that the latest completion was granted, now the caller's; null
  // when none came within 30 s.
  Handle Next() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    CapacityBroker::BusyResource* handle = nullptr;
    while ((handle = m_handedOver.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
      if (Clock::now() > deadline) {
        return nullptr;
      }
      std::this_thread::yield();
    }
    // The completion passed on its reference.
    return Handle(handle, false);
  }

 private:
  void Queue() {
    m_started.fetch_add(1, std::memory_order_relaxed);
    m_broker.TakeAsync(
        m_waited, kLongTimeout,
        [this](CapacityBroker::Grant grant, std::exception_ptr) {
          if (grant.handle) {
            Queue();
            m_handedOver.store(grant.handle.detach(), std::memory_order_release);
          }
          m_ended.fetch_add(1, std::memory_order_release);
        },
        &m_cancellation);
  }

  // All outlive the broker, whose destruction runs the last completions.
  TakeCancellation m_cancellation;
  std::atomic<long> m_started{0};  // waits queued
  std::atomic<long> m_ended{0};    // completions that have run
  // A reference that a completion passed on, until the measuring thread
  // takes it.
  std::atomic<CapacityBroker::BusyResource*> m_handedOver{nullptr};
  CapacityBroker m_broker{Capacities()};
  const std::vector<Request> m_waited{{IComputingResource::NVENC, 1}};
};

// Argument: waits queued for NVENC. Times only the release that serves the
// head: the completion that follows runs on the notification thread, and
// the measuring thread waits for it outside the timed part.
void ServeHeadOfQueue(benchmark::State& state) {
  RelayQueue queue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Handle handle = queue.Next();
    if (!handle) {
      state.SkipWithError("no wait was granted within 30 s");
      break;
    }
    const auto start = Clock::now();
    handle.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(ServeHeadOfQueue)->ArgName("waits")->Arg(10)->Arg(kManyWaits)->UseManualTime();

}  // namespace
}  // namespace bench
