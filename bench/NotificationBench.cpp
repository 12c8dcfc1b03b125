// The notification thread as a subscriber sees it: the delay from Take
// returning to OnTaken starting, and what the thread costs while the broker
// is idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef __linux__
#include <pthread.h>
#endif

#include "Workloads.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::Request;

// Notes when each OnTaken starts, and which thread runs it.
class TimingSubscriber : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>&) override {
    m_startedNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
#ifdef __linux__
    clockid_t clock;
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
      m_threadClock.store(clock, std::memory_order_relaxed);
    }
#endif
    m_calls.fetch_add(1, std::memory_order_release);
  }
  void OnFreed(const std::vector<Request>&) override { m_calls.fetch_add(1, std::memory_order_release); }

  // Waits for the `calls`-th call. Yields rather than spins: the scheduler
  // may have put the notification thread on this thread's CPU.
  void Await(long calls) const {
    while (m_calls.load(std::memory_order_acquire) < calls) {
      std::this_thread::yield();
    }
  }

  Clock::rep StartedNs() const { return m_startedNs.load(std::memory_order_relaxed); }
  clockid_t ThreadClock() const { return m_threadClock.load(std::memory_order_relaxed); }

 private:
  std::atomic<long> m_calls{0};
  std::atomic<Clock::rep> m_startedNs{0};
  std::atomic<clockid_t> m_threadClock{0};
};

// Argument: the pause between two grants in microseconds; 0 sends them back
// to back, a longer one lets the notification thread fall asleep first.
void NotificationDelay(benchmark::State& state) {
  constexpr int kSamples = 2000;
  const auto pause = std::chrono::microseconds(state.range(0));
  const Request request = Requests(1).front();
  TimingSubscriber subscriber;
  std::vector<double> delaysUs;
  delaysUs.reserve(kSamples);
  {
    CapacityBroker broker;
    broker.GetEventPublisher().Subscribe(&subscriber);
    long calls = 0;
    for (auto _ : state) {
      for (int i = 0; i < kSamples; ++i) {
        if (pause.count() > 0) {
          std::this_thread::sleep_for(pause);
        }
        auto handle = broker.Take(request);
        const Clock::rep returnedNs = Clock::now().time_since_epoch().count();
        subscriber.Await(++calls);
        // OnTaken may start before Take has returned.
        delaysUs.push_back(static_cast<double>(std::max<Clock::rep>(0, subscriber.StartedNs() - returnedNs)) / 1e3);
        handle.reset();
        subscriber.Await(++calls);
      }
    }
  }
  state.counters["median_us"] = Percentile(delaysUs, 0.5);
  state.counters["p99_us"] = Percentile(delaysUs, 0.99);
}
BENCHMARK(NotificationDelay)->ArgName("pause_us")->Arg(0)->Arg(1000)->Iterations(1)->Repetitions(1)->UseRealTime();

// The notification thread's own CPU time over one idle second, right after
// it has run a grant's and a return's notifications.
void IdleNotificationThreadCpu(benchmark::State& state) {
#ifdef __linux__
  TimingSubscriber subscriber;
  CapacityBroker broker;
  broker.GetEventPublisher().Subscribe(&subscriber);
  double cpuMs = 0;
  for (auto _ : state) {
    broker.Take(Requests(1).front());
    subscriber.Await(2);
    timespec before{};
    timespec after{};
    clock_gettime(subscriber.ThreadClock(), &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock_gettime(subscriber.ThreadClock(), &after);
    cpuMs = static_cast<double>(after.tv_sec - before.tv_sec) * 1e3 +
            static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e6;
  }
  state.counters["cpu_ms"] = cpuMs;
#else
  state.SkipWithError("needs the thread CPU clocks of Linux");
#endif
}
BENCHMARK(IdleNotificationThreadCpu)->Iterations(1)->Repetitions(1)->UseRealTime();

}  // namespace
}  // namespace bench
