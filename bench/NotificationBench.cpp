// The notification thread as a subscriber sees it: the delay from Take
// returning to OnTaken starting; its CPU time per job when jobs come one a
// millisecond, beside that of a plain broker's thread (NotifyingFloor's);
// and what it costs while the broker is idle.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef __linux__
#include <pthread.h>

#include <sys/resource.h>
#endif

#include "NotifyingFloor.h"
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

#ifdef __linux__
// What a notification thread has spent so far.
struct ThreadSpent {
  double cpuNs = 0;
  // Times it went to sleep, and so had to be woken.
  double sleeps = 0;
};

// What a notification thread spent per job.
struct PerJob {
  double cpuUs = 0;
  double wakes = 0;
};

// Counts its calls and reads the records, as CountingSubscriber does; once
// armed, its next call also keeps the thread that runs it on one CPU, when
// told which, and notes what that thread has spent.
class ClockedSubscriber : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override { Hear(records); }
  void OnFreed(const std::vector<Request>& records) override { Hear(records); }

  // Makes the next call keep its thread on `cpu` (none when negative) and
  // take a reading. Called before the job that posts that call: posting
  // orders the two.
  void Arm(int cpu) {
    m_cpu = cpu;
    m_armed.store(true, std::memory_order_relaxed);
  }

  long Calls() const { return m_calls.load(std::memory_order_acquire); }

  // Waits for the `calls`-th call, yielding as TimingSubscriber does.
  void Await(long calls) const {
    while (Calls() < calls) {
      std::this_thread::yield();
    }
  }

  // The last armed call's reading; read only once that call is awaited.
  const ThreadSpent& Reading() const { return m_reading; }

 private:
  void Hear(const std::vector<Request>& records) {
    if (m_armed.load(std::memory_order_relaxed)) {
      m_armed.store(false, std::memory_order_relaxed);
      if (m_cpu >= 0) {
        // Before the reading: moving the thread there is not counted.
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(m_cpu, &only);
        pthread_setaffinity_np(pthread_self(), sizeof only, &only);
      }
      timespec cpu{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      rusage usage{};
      getrusage(RUSAGE_THREAD, &usage);
      m_reading.cpuNs = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
      m_reading.sleeps = static_cast<double>(usage.ru_nvcsw);
    }
    m_units.store(m_units.load(std::memory_order_relaxed) + records.size(), std::memory_order_relaxed);
    // Publishes the reading to whoever awaits this call.
    m_calls.fetch_add(1, std::memory_order_release);
  }

  std::atomic<bool> m_armed{false};
  int m_cpu = -1;         // written before arming, read by the armed call
  ThreadSpent m_reading;  // written by the armed call, read after it
  std::atomic<long> m_calls{0};
  std::atomic<size_t> m_units{0};  // written by the notification thread only
};

// Jobs of each side between the two readings of its notification thread.
constexpr int kPacedJobs = 500;

// One side of the notification thread's measurement: a job (one grant and
// its release) and the subscribers that hear both calls of every job; the
// first subscriber's first call of a job is the job's first task.
class PacedSide {
 public:
  // `cpu` is where the side's notification thread is kept; none when
  // negative.
  PacedSide(std::function<void()> job, std::vector<ClockedSubscriber>& subscribers, int cpu)
      : m_job(std::move(job)), m_subscribers(subscribers), m_cpu(cpu), m_calls(subscribers.front().Calls()) {}

  void Job() {
    m_job();
    m_calls += 2;
  }

  // Waits until every subscriber has heard every job so far.
  void Settle() const {
    for (const ClockedSubscriber& subscriber : m_subscribers) {
      subscriber.Await(m_calls);
    }
  }

  // Runs a job whose first task reads what its thread has spent, once the
  // tasks of the earlier jobs have run.
  ThreadSpent ReadingJob() {
    Settle();
    m_subscribers.front().Arm(m_cpu);
    Job();
    Settle();
    return m_subscribers.front().Reading();
  }

 private:
  const std::function<void()> m_job;
  std::vector<ClockedSubscriber>& m_subscribers;
  const int m_cpu;
  long m_calls;  // that each subscriber will have heard
};

// While it lives, keeps the calling thread off one CPU of those that it may
// use, on which both sides' notification threads are then kept: the two
// wake from the same idle states and meet the same load, which sways their
// CPU time per job far more than their work does. With a single CPU, it
// keeps nothing anywhere.
class NotificationCpu {
 public:
  NotificationCpu() {
    if (pthread_getaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed) != 0 || CPU_COUNT(&m_allowed) < 2) {
      return;
    }
    int last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &m_allowed)) {
      --last;
    }
    cpu_set_t others = m_allowed;
    CPU_CLR(last, &others);
    if (pthread_setaffinity_np(pthread_self(), sizeof others, &others) == 0) {
      m_cpu = last;
    }
  }
  NotificationCpu(const NotificationCpu&) = delete;
  NotificationCpu& operator=(const NotificationCpu&) = delete;
  ~NotificationCpu() {
    if (m_cpu >= 0) {
      pthread_setaffinity_np(pthread_self(), sizeof m_allowed, &m_allowed);
    }
  }

  // The CPU for the notification threads; -1 for none.
  int Cpu() const { return m_cpu; }

 private:
  cpu_set_t m_allowed{};
  int m_cpu = -1;
};

// What each side's notification thread spends per job, CPU time in
// microseconds, when each side gets one job a millisecond. The two sides
// take turns half a millisecond apart, so that the load of the machine
// weighs on both alike. Between the readings of a side lies the work of
// kPacedJobs jobs, wake-ups included: each is taken as the first task of a
// job starts, that before the paced jobs and that after them.
std::pair<PerJob, PerJob> SpentPerPacedJob(PacedSide& first, PacedSide& second) {
  const ThreadSpent firstStart = first.ReadingJob();
  const ThreadSpent secondStart = second.ReadingJob();
  auto next = Clock::now();
  for (int i = 0; i < kPacedJobs; ++i) {
    for (PacedSide* side : {&first, &second}) {
      next += std::chrono::microseconds(500);
      std::this_thread::sleep_until(next);
      side->Job();
    }
  }
  const ThreadSpent firstEnd = first.ReadingJob();
  const ThreadSpent secondEnd = second.ReadingJob();
  const auto perJob = [](const ThreadSpent& start, const ThreadSpent& end) {
    return PerJob{(end.cpuNs - start.cpuNs) / 1e3 / kPacedJobs, (end.sleeps - start.sleeps) / kPacedJobs};
  };
  return {perJob(firstStart, firstEnd), perJob(secondStart, secondEnd)};
}
#endif

// Argument: subscribers. The notification thread's CPU time per 2-request
// job, the broker's and NotifyingFloor's, measured at once on one CPU; also
// the times per job that each thread was woken.
void NotificationCpuPerJob(benchmark::State& state) {
#ifdef __linux__
  const std::vector<Request> requests = Requests(2);
  const auto subscriberCount = static_cast<size_t>(state.range(0));
  // Made before, destroyed after, the broker and the floor.
  std::vector<ClockedSubscriber> librarySubscribers(subscriberCount);
  std::vector<ClockedSubscriber> floorSubscribers(subscriberCount);
  std::vector<ICapacityBrokerEvent*> floorSubscriberPointers;
  for (ClockedSubscriber& subscriber : floorSubscribers) {
    floorSubscriberPointers.push_back(&subscriber);
  }
  CapacityBroker broker;
  for (ClockedSubscriber& subscriber : librarySubscribers) {
    broker.GetEventPublisher().Subscribe(&subscriber);
  }
  NotifyingFloor floor(floorSubscriberPointers);
  const NotificationCpu notificationCpu;
  bool refused = false;
  PacedSide librarySide([&] { benchmark::DoNotOptimize(broker.Take(requests)); }, librarySubscribers,
                        notificationCpu.Cpu());
  PacedSide floorSide(
      [&] {
        auto handle = floor.Take(requests);
        refused = refused || !handle;
        benchmark::DoNotOptimize(handle);
      },
      floorSubscribers, notificationCpu.Cpu());
  std::pair<PerJob, PerJob> spent;
  for (auto _ : state) {
    spent = SpentPerPacedJob(librarySide, floorSide);
  }
  if (refused) {
    state.SkipWithError("the floor refused a grant");
    return;
  }
  state.counters["library_us"] = spent.first.cpuUs;
  state.counters["floor_us"] = spent.second.cpuUs;
  state.counters["ratio"] = spent.first.cpuUs / spent.second.cpuUs;
  state.counters["library_wakes"] = spent.first.wakes;
  state.counters["floor_wakes"] = spent.second.wakes;
#else
  state.SkipWithError("needs the thread CPU clocks of Linux");
#endif
}
BENCHMARK(NotificationCpuPerJob)->ArgName("subscribers")->Arg(1)->Arg(3)->Iterations(1)->UseRealTime();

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
