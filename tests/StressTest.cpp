// Many threads take and release random mixes of kinds while others subscribe
// and unsubscribe handlers and ask for capacities, handles change hands
// between threads, and some are released from inside a handler on the
// notification thread. Afterwards every unit must be back and the amounts
// heard by OnTaken and OnFreed must balance, kind by kind, with what the
// workers were granted. A second run mixes in waiting grants, some of them
// cancelled by the churning threads, and usage snapshots; a third every form
// of grant, of lists and of alternatives, at once, waiting and without a
// thread, and counts that every asynchronous wait completed exactly once.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "PendingTake.h"

namespace {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ICapacityBrokerEvent;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::ResourceUsage;
using Quendix::Core::TakeCancellation;
using Quendix::Core::TakeCancelled;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Grant = CapacityBroker::Grant;
using Alternatives = std::vector<std::vector<Request>>;

constexpr std::size_t kKinds = 5;
// Bounded twice: by time, and by work, so that a slow machine or a sanitizer
// ends early and a fast one does not pile up queued notifications.
constexpr auto kRunTime = std::chrono::milliseconds(1500);
constexpr int kMaxIterations = 20000;
constexpr auto kDeliveryTimeout = std::chrono::seconds(60);

const std::string& Kind(std::size_t index) {
  static const std::array<std::string, kKinds> kinds = {IComputingResource::CPU, IComputingResource::NVENC,
                                                        IComputingResource::IM, IComputingResource::VT_HW,
                                                        IComputingResource::AMFENC};
  return kinds[index];
}

using Counts = std::array<std::atomic<std::int64_t>, kKinds>;

// Units that a worker counts as held. Whoever drops the last token lowers
// the count, and every owner drops its token before its handle reference,
// so the count never exceeds what the broker really has out.
class Units {
 public:
  Units(Counts& outstanding, std::vector<Request> records)
      : m_outstanding(outstanding), m_records(std::move(records)) {}
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;
  ~Units() {
    for (const Request& record : m_records) {
      m_outstanding[record.resourceIndex] -= record.amount;
    }
  }

 private:
  Counts& m_outstanding;
  const std::vector<Request> m_records;
};

// A share of a grant. Members go in reverse order: the token before the
// handle reference. Assigning over a full one would break that order, so a
// Held is only ever moved into an empty one.
struct Held {
  Handle handle;
  std::shared_ptr<Units> units;
};

// Adds up, per kind, the amounts heard. Stays subscribed for the whole run.
// Written on the notification thread only, read once the broker, and with
// it that thread, is gone.
class Balance : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override { Add(m_taken, records); }
  void OnFreed(const std::vector<Request>& records) override { Add(m_freed, records); }

  std::int64_t Taken(std::size_t kind) const { return m_taken[kind]; }
  std::int64_t Freed(std::size_t kind) const { return m_freed[kind]; }

 private:
  static void Add(std::array<std::int64_t, kKinds>& sums, const std::vector<Request>& records) {
    for (const Request& record : records) {
      sums.at(record.resourceIndex) += record.amount;
    }
  }

  std::array<std::int64_t, kKinds> m_taken{};
  std::array<std::int64_t, kKinds> m_freed{};
};

// Releases, on the notification thread, the handles that workers drop into
// its box. The box is swapped out under the lock and released outside it, so
// the broker's lock (taken by the release) is never awaited under ours.
class Dropper : public ICapacityBrokerEvent {
 public:
  void Give(Held held) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_box.push_back(std::move(held));
  }

  void Drain() {
    std::vector<Held> dropped;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      dropped.swap(m_box);
    }
  }

  void OnTaken(const std::vector<Request>&) override { Drain(); }
  void OnFreed(const std::vector<Request>&) override { Drain(); }

 private:
  std::mutex m_mutex;
  std::vector<Held> m_box;  // guarded by m_mutex
};

// Subscribed and unsubscribed at random while the notifications fly.
class Idle : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>&) override {}
  void OnFreed(const std::vector<Request>&) override {}
};

// Hears the grants of empty lists, which only the main thread makes, as
// fences: with one thread running tasks in posting order, everything posted
// before a fence is done when it is heard.
class Fence : public ICapacityBrokerEvent {
 public:
  void OnTaken(const std::vector<Request>& records) override {
    if (records.empty()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_heard;
      m_cv.notify_all();
    }
  }
  void OnFreed(const std::vector<Request>&) override {}

  bool WaitFor(int heard) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kDeliveryTimeout, [&] { return m_heard >= heard; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_heard = 0;  // guarded by m_mutex
};

// One slot where a worker leaves a share of its grant and picks up whatever
// the previous worker left: the last reference then goes on another thread.
class Exchange {
 public:
  Held Trade(Held mine) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(m_slot, mine);
    return mine;
  }

 private:
  std::mutex m_mutex;
  Held m_slot;  // guarded by m_mutex
};

class StressTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      m_capacity[kind] = m_broker->GetMaxResource(Kind(kind));
    }
    m_broker->GetEventPublisher().Subscribe(&m_balance);
    m_broker->GetEventPublisher().Subscribe(&m_dropper);
  }

  // Whatever happened in the test, no handle may outlive the broker, and no
  // handler may be running one's release when the broker goes.
  void TearDown() override {
    if (m_broker) {
      Quiesce();
      m_broker.reset();
    }
  }

  // Releases every handle left in the exchange and the dropper, then waits
  // until the notification thread has finished what was posted before.
  void Quiesce() {
    m_exchange.Trade(Held{});
    m_dropper.Drain();
    m_broker->GetEventPublisher().Subscribe(&m_fence);
    m_broker->Take(std::vector<Request>{});
    ASSERT_TRUE(m_fence.WaitFor(++m_fences)) << "the notification thread did not come through";
  }

  // What the workers call: Take only; Take and TakeFor; or every form.
  enum class Calls { kTake, kTakeAndTakeFor, kEveryForm };

  void Run(Calls calls);
  void Work(unsigned int seed, std::chrono::steady_clock::time_point deadline);
  // A grant of every form but Take and TakeFor, or nothing when refused or
  // cancelled; asynchronous waits hand theirs to Accept on completion.
  Grant TakeInAnyForm(std::mt19937& random, unsigned int seed, const Alternatives& alternatives);
  // Checks the records of `handle`, granted for `requests`, and counts its
  // units as held.
  Held Accept(const std::vector<Request>& requests, Handle handle);
  // The completion of one asynchronous wait of `alternatives`.
  CapacityBroker::Completion Completion(Alternatives alternatives, std::shared_ptr<TakeCancellation> cancellation);
  // Whether every asynchronous wait begun has completed, within a bound.
  bool AllCompleted();
  void Churn(unsigned int seed, std::size_t first, std::size_t count);

  Balance m_balance;
  Dropper m_dropper;
  std::array<Idle, 6> m_idle;
  Fence m_fence;
  int m_fences = 0;
  std::array<unsigned int, kKinds> m_capacity{};
  Counts m_outstanding{};
  Counts m_granted{};
  std::atomic<bool> m_workDone{false};
  // Whether workers also wait for their lists, and churners cancel waits.
  bool m_waiting = false;
  // Whether workers call every form.
  bool m_everyForm = false;
  // The asynchronous waits begun and completed.
  std::mutex m_asyncMutex;
  std::condition_variable m_asyncChanged;
  std::uint64_t m_asyncBegun = 0;      // guarded by m_asyncMutex
  std::uint64_t m_asyncCompleted = 0;  // guarded by m_asyncMutex
  std::atomic<std::uint64_t> m_asyncGrants{0};
  // Each worker's wait under way, for the churners to cancel.
  std::mutex m_waitsMutex;
  std::vector<std::shared_ptr<TakeCancellation>> m_waits;  // guarded by m_waitsMutex
  // After the handlers and before the holders of handles: the broker outlives
  // no handler and is outlived by no handle.
  boost::intrusive_ptr<CapacityBroker> m_broker{new CapacityBroker};
  Exchange m_exchange;
};

// A list of one to three requests of random kinds and amounts; now and then
// with a name the table lacks, which undoes the list.
std::vector<Request> RandomList(std::mt19937& random, const std::array<unsigned int, kKinds>& capacity) {
  std::vector<Request> requests(1 + random() % 3);
  for (Request& request : requests) {
    const std::size_t kind = random() % kKinds;
    const std::array<unsigned int, 7> amounts = {0, 1, 1, 2, 3, capacity[kind], 4294967295u};
    request.type = Kind(kind);
    request.amount = amounts[random() % amounts.size()];
    request.allowPartial = random() % 2 == 0;
  }
  if (random() % 16 == 0) {
    requests.push_back(Request{"", 1, true, 0});
  }
  return requests;
}

Held StressTest::Accept(const std::vector<Request>& requests, Handle handle) {
  const std::vector<Request>& records = handle->GetRecords();
  EXPECT_EQ(records.size(), requests.size());
  for (std::size_t r = 0; r < records.size() && r < requests.size(); ++r) {
    EXPECT_LT(records[r].resourceIndex, kKinds);
    EXPECT_EQ(records[r].type, requests[r].type);
    EXPECT_EQ(records[r].type, Kind(records[r].resourceIndex % kKinds));
    if (requests[r].allowPartial) {
      EXPECT_LE(records[r].amount, requests[r].amount);
    } else {
      EXPECT_EQ(records[r].amount, requests[r].amount);
    }
  }
  for (const Request& record : records) {
    const std::size_t kind = record.resourceIndex % kKinds;
    m_granted[kind] += record.amount;
    const std::int64_t out = m_outstanding[kind] += record.amount;
    EXPECT_LE(out, m_capacity[kind]) << record.type << " granted beyond its capacity";
  }
  Held held{std::move(handle), std::make_shared<Units>(m_outstanding, records)};
  return held;
}

CapacityBroker::Completion StressTest::Completion(Alternatives alternatives,
                                                  std::shared_ptr<TakeCancellation> cancellation) {
  {
    std::lock_guard<std::mutex> lock(m_asyncMutex);
    ++m_asyncBegun;
  }
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Holds the cancellation until the completion has run.
  return [this, alternatives = std::move(alternatives), cancellation = std::move(cancellation), calls](
             Grant grant, std::exception_ptr refusal) {
    EXPECT_EQ(++*calls, 1) << "a completion ran again";
    EXPECT_NE(grant.handle == nullptr, refusal == nullptr) << "a completion needs a grant or a refusal";
    if (grant.handle != nullptr && grant.alternative < alternatives.size()) {
      Held held = Accept(alternatives[grant.alternative], std::move(grant.handle));
      // Released here, on the notification thread, or left for a worker.
      if (m_asyncGrants.fetch_add(1) % 2 == 0) {
        held = m_exchange.Trade(std::move(held));
      }
    }
    // Counted last: once all are counted, no completion touches the
    // exchange any more.
    std::lock_guard<std::mutex> lock(m_asyncMutex);
    ++m_asyncCompleted;
    m_asyncChanged.notify_all();
  };
}

bool StressTest::AllCompleted() {
  std::unique_lock<std::mutex> lock(m_asyncMutex);
  return m_asyncChanged.wait_for(lock, kDeliveryTimeout, [this] { return m_asyncCompleted == m_asyncBegun; });
}

Grant StressTest::TakeInAnyForm(std::mt19937& random, unsigned int seed, const Alternatives& alternatives) {
  // Mostly short; now and then long enough to be served or cancelled well
  // before the deadline, on which the broker's timing thread may sleep.
  const std::chrono::microseconds timeout(random() % 4 == 0 ? random() % 300000 : random() % 2000);
  std::shared_ptr<TakeCancellation> cancellation;
  if (random() % 2 == 0) {
    cancellation = std::make_shared<TakeCancellation>();
    std::lock_guard<std::mutex> lock(m_waitsMutex);
    m_waits[seed] = cancellation;
  }
  switch (random() % 4) {
    case 0:
      return m_broker->TakeFirst(alternatives);
    case 1:
      return m_broker->TakeFirstFor(alternatives, timeout, cancellation.get());
    case 2:
      m_broker->TakeAsync(alternatives.front(), timeout, Completion({alternatives.front()}, cancellation),
                          cancellation.get());
      return Grant();
    default:
      m_broker->TakeFirstAsync(alternatives, timeout, Completion(alternatives, cancellation), cancellation.get());
      return Grant();
  }
}

void StressTest::Work(unsigned int seed, std::chrono::steady_clock::time_point deadline) {
  std::mt19937 random(seed);
  std::vector<Held> mine;
  for (int i = 0; i < kMaxIterations && std::chrono::steady_clock::now() < deadline; ++i) {
    Alternatives alternatives(m_everyForm ? 1 + random() % 3 : 1);
    for (std::vector<Request>& list : alternatives) {
      list = RandomList(random, m_capacity);
    }
    Grant grant;
    try {
      if (m_everyForm && random() % 3 != 0) {
        grant = TakeInAnyForm(random, seed, alternatives);
      } else if (m_waiting && random() % 2 == 0) {
        const auto cancellation = std::make_shared<TakeCancellation>();
        {
          std::lock_guard<std::mutex> lock(m_waitsMutex);
          m_waits[seed] = cancellation;
        }
        grant.handle =
            m_broker->TakeFor(alternatives.front(), std::chrono::microseconds(random() % 2000), cancellation.get());
      } else {
        grant.handle = m_broker->Take(alternatives.front());
      }
    } catch (const NotEnoughResource&) {
      continue;
    } catch (const TakeCancelled&) {
      continue;
    }
    if (grant.handle == nullptr) {
      continue;
    }
    ASSERT_LT(grant.alternative, alternatives.size());
    Held held = Accept(alternatives[grant.alternative], std::move(grant.handle));
    switch (random() % 8) {
      case 0:
        m_dropper.Give(std::move(held));
        break;
      case 1:
        mine.push_back(held);
        held = m_exchange.Trade(std::move(held));
        if (held.handle) {
          mine.push_back(std::move(held));
        }
        break;
      default:
        mine.push_back(std::move(held));
        break;
    }
    while (mine.size() > 3 || (!mine.empty() && random() % 2 == 0)) {
      std::swap(mine[random() % mine.size()], mine.back());
      mine.pop_back();
    }
  }
}

void StressTest::Churn(unsigned int seed, std::size_t first, std::size_t count) {
  std::mt19937 random(seed);
  while (!m_workDone.load()) {
    Idle* idle = &m_idle[first + random() % count];
    if (random() % 2 == 0) {
      m_broker->GetEventPublisher().Subscribe(idle);
    } else {
      m_broker->GetEventPublisher().Unsubscribe(idle);
    }
    const std::size_t kind = random() % kKinds;
    EXPECT_EQ(m_broker->GetMaxResource(Kind(kind)), m_capacity[kind]);
    if (m_waiting) {
      if (random() % 8 == 0) {
        std::shared_ptr<TakeCancellation> wait;
        {
          std::lock_guard<std::mutex> lock(m_waitsMutex);
          wait = m_waits[random() % m_waits.size()];
        }
        if (wait) {
          wait->Cancel();
        }
      }
      for (const ResourceUsage& usage : m_broker->GetUsage()) {
        EXPECT_LE(usage.inUse, usage.capacity) << usage.type;
      }
    }
    std::this_thread::yield();
  }
}

void StressTest::Run(Calls calls) {
  m_waiting = calls != Calls::kTake;
  m_everyForm = calls == Calls::kEveryForm;
  const int workers = GetParam();
  m_waits.resize(static_cast<std::size_t>(workers));
  const auto deadline = std::chrono::steady_clock::now() + kRunTime;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([this, i, deadline] { Work(static_cast<unsigned int>(i), deadline); });
  }
  std::vector<std::thread> churners;
  for (std::size_t i = 0; i < 2; ++i) {
    churners.emplace_back([this, i] { Churn(static_cast<unsigned int>(100 + i), i * 3, 3); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  m_workDone = true;
  for (std::thread& churner : churners) {
    churner.join();
  }
  ASSERT_TRUE(AllCompleted()) << "asynchronous waits did not complete";
  if (m_everyForm) {
    std::lock_guard<std::mutex> lock(m_asyncMutex);
    EXPECT_GT(m_asyncBegun, 0u);
  }
  ASSERT_NO_FATAL_FAILURE(Quiesce());
  for (const ResourceUsage& usage : m_broker->GetUsage()) {
    EXPECT_EQ(usage.inUse, 0u) << usage.type;
    EXPECT_EQ(usage.waiting, 0u) << usage.type;
  }

  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    EXPECT_EQ(m_outstanding[kind].load(), 0) << Kind(kind);
  }
  // The whole table is free: all of it can be taken at once, and not a unit
  // more.
  std::vector<Request> all;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    all.push_back(Request{Kind(kind), m_capacity[kind], false, 0});
  }
  Handle everything;
  ASSERT_NO_THROW(everything = m_broker->Take(all));
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    EXPECT_THROW(m_broker->Take(Request{Kind(kind), 1, true, 0}), NotEnoughResource) << Kind(kind);
    m_granted[kind] += m_capacity[kind];
  }
  everything.reset();

  // Runs every notification still queued.
  m_broker.reset();
  std::int64_t total = 0;
  for (std::size_t kind = 0; kind < kKinds; ++kind) {
    EXPECT_EQ(m_balance.Taken(kind), m_granted[kind].load()) << Kind(kind);
    EXPECT_EQ(m_balance.Freed(kind), m_granted[kind].load()) << Kind(kind);
    total += m_granted[kind];
  }
  EXPECT_GT(total, 0);
}

TEST_P(StressTest, EveryUnitComesBackAndNotificationsBalance) { Run(Calls::kTake); }

TEST_P(StressTest, WaitersTakersAndReleasersEndWithEveryUnitBack) { Run(Calls::kTakeAndTakeFor); }

TEST_P(StressTest, EveryFormOfGrantAtOnceEndsWithEveryUnitBackAndEveryCompletionRunOnce) { Run(Calls::kEveryForm); }

INSTANTIATE_TEST_SUITE_P(Threads, StressTest, ::testing::Values(8, 16), [](const ::testing::TestParamInfo<int>& info) {
  return std::to_string(info.param) + "Workers";
});

// Rounds in which a step that ends a wait (a return of the units it needs, god
// mode, a cancellation, or an earlier waiter leaving at its deadline) races
// with the start of the TakeFor or the TakeAsync that it should end; the
// cancellation is a fresh one each round, first used by that wait. The waits
// have no practical timeout: a wake-up lost in the race leaves one hanging,
// which the round's own bounded wait reports within seconds.
class WakeUpRaceTest : public ::testing::Test {
 protected:
  enum class Step { kRelease, kGodMode, kCancel, kLeavingWaiter };
  enum class Call { kTakeFor, kTakeAsync };

  struct Race {
    int line;
    std::vector<Request> base;  // held throughout the round
    std::vector<Request> held;  // held until the kRelease step releases it
    std::vector<Request> wait;
    Step step;
    std::vector<Request> earlier;  // the kLeavingWaiter step's TakeFor
  };

  static constexpr auto kNoTimeout = std::chrono::seconds(60);
  static constexpr auto kHangBound = std::chrono::seconds(5);
  // Each race is bounded twice, by rounds and by time.
  static constexpr int kRounds = 1000;
  static constexpr auto kRaceTime = std::chrono::milliseconds(400);

  // Runs rounds of `race` until one fails; each round on a broker of its own.
  void Run(const Race& race, Call call);
  // Whether the round ended as it should.
  bool RunRound(const Race& race, Call call, int round, std::mt19937& random);
};

bool WakeUpRaceTest::RunRound(const Race& race, Call call, int round, std::mt19937& random) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  const Handle base = broker->Take(race.base);
  Handle held = broker->Take(race.held);
  if (call == Call::kTakeAsync) {
    // The first asynchronous wait of a broker starts its timing thread, which
    // takes longer than the spins below: done here, so that they reach the
    // race's few instructions.
    broker->TakeAsync({}, std::chrono::nanoseconds::zero(), [](Grant, const std::exception_ptr&) {});
  }
  TakeCancellation cancellation;
  std::atomic<int> arrived{0};
  // Both threads start their step together, each after a short spin of its
  // own length, so that the rounds try many interleavings.
  const auto start = [&arrived](unsigned int spins) {
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
      std::this_thread::yield();
    }
    for (volatile unsigned int i = 0; i < spins; i = i + 1) {
    }
  };
  const unsigned int stepSpins = random() % 4000;
  const unsigned int waitSpins = random() % 4000;
  const auto leaveAfter = std::chrono::microseconds(random() % 200);
  std::thread stepper([&] {
    start(stepSpins);
    switch (race.step) {
      case Step::kRelease:
        held.reset();
        break;
      case Step::kGodMode:
        broker->SetGodMode();
        break;
      case Step::kCancel:
        cancellation.Cancel();
        break;
      case Step::kLeavingWaiter:
        // It asks for more than is ever free, so it leaves at its deadline.
        EXPECT_THROW(broker->TakeFor(race.earlier, leaveAfter), NotEnoughResource);
        break;
    }
  });
  // Shared with the completion, which must be copyable.
  const auto outcome = std::make_shared<std::promise<Handle>>();
  std::future<Handle> waiter = outcome->get_future();
  std::thread starter([&] {
    start(waitSpins);
    if (call == Call::kTakeAsync) {
      broker->TakeAsync(
          race.wait, kNoTimeout,
          [outcome](Grant grant, const std::exception_ptr& refusal) {
            if (refusal) {
              outcome->set_exception(test_support::OwnCopy(refusal));
            } else {
              outcome->set_value(std::move(grant.handle));
            }
          },
          &cancellation);
      return;
    }
    try {
      outcome->set_value(broker->TakeFor(race.wait, kNoTimeout, &cancellation));
    } catch (...) {
      outcome->set_exception(std::current_exception());
    }
  });
  bool ended = waiter.wait_for(kHangBound) == std::future_status::ready;
  if (!ended) {
    ADD_FAILURE() << "round " << round << ": the wait is still under way after " << kHangBound.count() << " s";
    broker->SetGodMode();
    cancellation.Cancel();
    if (waiter.wait_for(kHangBound) != std::future_status::ready) {
      std::fflush(stdout);
      std::abort();
    }
  }
  stepper.join();
  starter.join();
  try {
    const Handle grant = waiter.get();
    EXPECT_NE(race.step, Step::kCancel) << "round " << round << ": granted after the cancellation";
  } catch (const TakeCancelled&) {
    EXPECT_EQ(race.step, Step::kCancel) << "round " << round << ": cancelled";
  } catch (const NotEnoughResource& e) {
    ADD_FAILURE() << "round " << round << ": " << e.what();
  }
  return ended && !::testing::Test::HasFailure();
}

void WakeUpRaceTest::Run(const Race& race, Call call) {
  std::mt19937 random(static_cast<unsigned int>(race.line));
  const auto deadline = std::chrono::steady_clock::now() + kRaceTime;
  for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
    if (!RunRound(race, call, round, random)) {
      return;
    }
  }
}

TEST_F(WakeUpRaceTest, EveryWaitThatARacingStepShouldEndEnds) {
  const std::string& nvenc = IComputingResource::NVENC;
  const std::string& im = IComputingResource::IM;
  const Race races[] = {
      {__LINE__, {}, {{nvenc, 2}}, {{nvenc, 2}}, Step::kRelease, {}},
      // The wait's kind is the returned handle's second.
      {__LINE__, {}, {{nvenc, 2}, {im, 2}}, {{im, 2}}, Step::kRelease, {}},
      {__LINE__, {{im, 1}}, {{im, 1}}, {{nvenc, 1}, {im, 2, true}}, Step::kRelease, {}},
      {__LINE__, {}, {{nvenc, 2}}, {{nvenc, 1}}, Step::kGodMode, {}},
      {__LINE__, {}, {{nvenc, 2}}, {{nvenc, 1}}, Step::kCancel, {}},
      // The earlier waiter asks for both units while one is held: the wait
      // is held back until that waiter leaves.
      {__LINE__, {{nvenc, 1}}, {}, {{nvenc, 1}}, Step::kLeavingWaiter, {{nvenc, 2}}},
  };
  for (const Call call : {Call::kTakeFor, Call::kTakeAsync}) {
    for (const Race& race : races) {
      SCOPED_TRACE(::testing::Message() << "race of line " << race.line
                                        << (call == Call::kTakeFor ? " with TakeFor" : " with TakeAsync"));
      Run(race, call);
    }
  }
}

}  // namespace
