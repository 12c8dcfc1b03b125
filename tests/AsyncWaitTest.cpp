// Waits that hold no thread, TakeAsync and TakeFirstAsync: where and when
// their completions run, that they answer as TakeFor would, how they are
// cancelled, granted in god mode and given up with the broker, what a
// completion may do, and that many of them cost no thread each.
//
// The notification thread is held up, where a test needs it, by a
// subscriber that waits in its handler of an empty grant: a completion that
// runs meanwhile ran somewhere it must not.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BackgroundTake.h"
#include "Budgets.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "LogCapture.h"
#include "OtherThread.h"
#include "PendingTake.h"
#include "RequestPrinter.h"
#include "Signal.h"
#include "UsageOf.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::AsyncTake;
using test_support::BackgroundTake;
using test_support::Form;
using test_support::PendingTake;
using test_support::Signal;
using test_support::UsageOf;
using ::testing::ElementsAre;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;
using Grant = CapacityBroker::Grant;

constexpr std::chrono::seconds kBound(10);
constexpr std::chrono::seconds kLong(60);

const std::string& kNvenc = IComputingResource::NVENC;
const std::string& kIm = IComputingResource::IM;
const std::string& kVtHw = IComputingResource::VT_HW;

::testing::AssertionResult NothingWaits(const CapacityBroker& broker) {
  for (const ResourceUsage& usage : broker.GetUsage()) {
    if (usage.waiting != 0) {
      return ::testing::AssertionFailure() << usage.waiting << " still waiting for " << usage.type;
    }
  }
  return ::testing::AssertionSuccess();
}

// Waits, with a bound, until the snapshot shows `waiting` waits for `kind`.
::testing::AssertionResult WaitersBecome(const CapacityBroker& broker, const std::string& kind, unsigned int waiting) {
  return test_support::WaitingBecomes(broker, kind, waiting, kBound);
}

// Holds the notification thread in its handler of a grant of an empty list
// until Let() (or a bound), and says which thread that is.
class Blocker : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records& records) override {
    if (records.empty()) {
      m_thread = std::this_thread::get_id();
      m_entered.Set();
      EXPECT_TRUE(m_let.WaitFor(std::chrono::seconds(30))) << "the notification thread was held up for good";
    }
  }
  void OnFreed(const Records&) override {}

  // Posts the empty grant and returns once the handler holds the thread.
  void Hold(CapacityBroker& broker) {
    broker.Take(Records{});
    ASSERT_TRUE(m_entered.WaitFor(kBound));
  }
  void Let() { m_let.Set(); }
  // The notification thread, once held.
  std::thread::id Thread() const { return m_thread; }

 private:
  Signal m_entered;
  Signal m_let;
  std::thread::id m_thread;  // written before m_entered is set
};

// How the wait of a case ends.
enum class Ending { kGranted, kRefused, kCancelled };

// A completion comes on the notification thread, never inside the call that
// started the wait, nor inside the release or the cancellation that ended
// it, nor on the thread that timed its deadline; the grant itself is made
// at once, its units in use before the completion runs.
TEST(AsyncWaitTest, CompletionsRunOnTheNotificationThreadAndNeverInsideTheCallThatEndsTheWait) {
  enum class Step { kNothing, kRelease, kCancel, kAwaitDeadline };
  const struct {
    int line;
    Records requests;
    bool cancelFirst;
    Step step;  // what the test does after starting the wait
    Ending outcome;
    std::array<unsigned int, 2> inUse;  // NVENC and IM, before the completion runs
  } cases[] = {
      {__LINE__, {{kIm, 1}}, false, Step::kNothing, Ending::kGranted, {2, 1}},
      {__LINE__, {{"NoSuchKind", 1}}, false, Step::kNothing, Ending::kRefused, {2, 0}},
      {__LINE__, {{kIm, 1}}, true, Step::kNothing, Ending::kCancelled, {2, 0}},
      {__LINE__, {{kNvenc, 1}}, false, Step::kRelease, Ending::kGranted, {1, 0}},
      {__LINE__, {{kNvenc, 1}}, false, Step::kCancel, Ending::kCancelled, {2, 0}},
      // Ends at its deadline, timed by the broker's timing thread.
      {__LINE__, {{kNvenc, 1}}, false, Step::kAwaitDeadline, Ending::kRefused, {2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    Blocker blocker;
    TakeCancellation cancellation;
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    broker->GetEventPublisher().Subscribe(&blocker);
    Handle held = broker->Take(Request{kNvenc, 2});
    ASSERT_NO_FATAL_FAILURE(blocker.Hold(*broker));
    if (c.cancelFirst) {
      cancellation.Cancel();
    }
    {
      AsyncTake wait(*broker, {c.requests}, c.step == Step::kAwaitDeadline ? std::chrono::milliseconds(50) : kLong,
                     Form::kList, &cancellation);
      switch (c.step) {
        case Step::kRelease:
          held.reset();
          break;
        case Step::kCancel:
          cancellation.Cancel();
          break;
        case Step::kAwaitDeadline:
          ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 0));
          break;
        case Step::kNothing:
          break;
      }
      EXPECT_FALSE(wait.Done()) << "completed before the notification thread was free";
      EXPECT_EQ(UsageOf(*broker, kNvenc).inUse, c.inUse[0]);
      EXPECT_EQ(UsageOf(*broker, kIm).inUse, c.inUse[1]);
      EXPECT_TRUE(NothingWaits(*broker));
      blocker.Let();
      try {
        const Grant grant = wait.Get(kBound);
        EXPECT_EQ(c.outcome, Ending::kGranted) << "granted";
      } catch (const NotEnoughResource& e) {
        EXPECT_EQ(c.outcome, Ending::kRefused) << e.what();
      } catch (const TakeCancelled&) {
        EXPECT_EQ(c.outcome, Ending::kCancelled) << "cancelled";
      }
      EXPECT_EQ(wait.CompletionThread(), blocker.Thread());
      EXPECT_NE(wait.CompletionThread(), std::this_thread::get_id());
    }
    held.reset();
  }
}

// The order that a subscriber and the completions, writing to one log, see.
class EventLog : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records& records) override { Add("taken" + Describe(records)); }
  void OnFreed(const Records& records) override { Add("freed" + Describe(records)); }
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
    m_changed.notify_all();
  }

  // The entries, once there are `count` of them (or after a bound).
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kBound, [&] { return m_entries.size() >= count; });
    return m_entries;
  }

  static std::string Describe(const Records& records) {
    std::string out;
    for (const Request& record : records) {
      out += " " + record.type + ":" + std::to_string(record.amount);
    }
    return out;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_entries;  // guarded by m_mutex
};

// A wait served by a return on another thread completes after the OnFreed
// of that return and after its own OnTaken, in every way of returning.
TEST(AsyncWaitTest, TheCompletionComesAfterTheOnFreedThatServedItAndItsOwnOnTaken) {
  enum class Return { kRelease, kGiveBack };
  const struct {
    int line;
    Return how;
    test_support::Alternatives alternatives;
    std::vector<std::string> log;  // after the grant of the held handle
  } cases[] = {
      {__LINE__, Return::kRelease, {{{kNvenc, 2}}}, {"freed NVENC:2", "taken NVENC:2", "completion 0"}},
      {__LINE__,
       Return::kRelease,
       {{{kVtHw, 1}}, {{kIm, 0}, {kNvenc, 1}}},
       {"freed NVENC:2", "taken IM:0 NVENC:1", "completion 1"}},
      {__LINE__, Return::kGiveBack, {{{kNvenc, 1}}}, {"freed NVENC:1", "taken NVENC:1", "completion 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    EventLog log;
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    const Handle vt = broker->Take(Request{kVtHw, 1});
    Handle held = broker->Take(Request{kNvenc, 2});
    broker->GetEventPublisher().Subscribe(&log);
    Handle granted;
    Signal completed;
    broker->TakeFirstAsync(c.alternatives, kLong, [&](Grant grant, std::exception_ptr refusal) {
      EXPECT_FALSE(refusal);
      log.Add("completion " + std::to_string(grant.alternative));
      granted = std::move(grant.handle);
      completed.Set();
    });
    ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 1));
    std::thread releaser([&] {
      if (c.how == Return::kRelease) {
        held.reset();
      } else {
        held->GiveBack(kNvenc, 1);
      }
    });
    releaser.join();
    ASSERT_TRUE(completed.WaitFor(kBound));
    EXPECT_EQ(log.WaitFor(c.log.size()), c.log);
  }
}

// What an asynchronous wait, or an attempt, ended with.
struct Answer {
  bool granted = false;
  Records records;
  std::string type;
  unsigned int amount = 0;
  unsigned int free = 0;
  std::string description;

  bool operator==(const Answer& other) const {
    return granted == other.granted && records == other.records && type == other.type && amount == other.amount &&
           free == other.free && description == other.description;
  }
};

void PrintTo(const Answer& answer, std::ostream* os) {
  if (answer.granted) {
    *os << "granted " << ::testing::PrintToString(answer.records);
  } else {
    *os << "refused for " << answer.amount << " of " << answer.type << ", " << answer.free << " free ("
        << answer.description << ")";
  }
}

template <typename Attempt>
Answer AnswerOf(Attempt attempt) {
  Answer answer;
  try {
    const Handle handle = attempt();
    answer.granted = true;
    answer.records = handle->GetRecords();
  } catch (const NotEnoughResource& e) {
    answer.type = *boost::get_error_info<ComputingResourceException::TagResourceType>(e);
    answer.amount = *boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e);
    answer.free = *boost::get_error_info<ComputingResourceException::TagFreeAmount>(e);
    const std::string* description = boost::get_error_info<TagDescription>(e);
    answer.description = description != nullptr ? *description : "none";
  }
  return answer;
}

// TakeAsync completes with what TakeFor, in the same state, would have
// returned or thrown: a grant at once, a refusal at once of what can never be
// met or of any list given no time (as Take, whatever waits), a partial
// grant, a refusal at the deadline, held back or short of units, and the
// answers of god mode.
TEST(AsyncWaitTest, AnAsynchronousWaitAnswersAsTakeForWould) {
  const struct {
    int line;
    Records held;
    std::vector<Records> ahead;  // earlier waiters, which wait throughout
    Records requests;
    std::chrono::nanoseconds timeout;
    bool godMode = false;
  } cases[] = {
      {__LINE__, {}, {}, {{kNvenc, 1}, {kIm, 2}}, kLong},
      {__LINE__, {{kNvenc, 1}}, {}, {{kNvenc, 2, true}}, kLong},
      {__LINE__, {}, {}, {{kNvenc, 3}}, kLong},
      {__LINE__, {{kIm, 2}}, {}, {{kIm, 1}}, std::chrono::nanoseconds(0)},
      {__LINE__, {{kNvenc, 2}}, {}, {{kNvenc, 1}}, std::chrono::milliseconds(100)},
      // Given no time, a list is answered as Take answers it, earlier waiters
      // or not.
      {__LINE__, {{kNvenc, 1}}, {{{kNvenc, 2}}}, {{kNvenc, 1}}, std::chrono::nanoseconds(0)},
      {__LINE__, {{kNvenc, 1}}, {{{kNvenc, 2}}}, {{kNvenc, 1}}, std::chrono::nanoseconds(-5)},
      // Can never be met: refused at once, named as Take names it.
      {__LINE__, {{kNvenc, 1}}, {{{kNvenc, 2}}}, {{kNvenc, 1}, {"NoSuchKind", 1}}, kLong},
      // Given time, it waits behind the earlier waiter until its deadline.
      {__LINE__, {{kNvenc, 1}}, {{{kNvenc, 2}}}, {{kNvenc, 1}}, std::chrono::milliseconds(100)},
      // In god mode every known kind is granted, and an unknown one refused
      // for no units.
      {__LINE__, {{kNvenc, 2}}, {}, {{kNvenc, 2}, {kIm, 1}}, kLong, true},
      {__LINE__, {}, {}, {{kNvenc, 1}, {"NoSuchKind", 2}}, kLong, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    const Handle held = broker->Take(c.held);
    std::vector<std::unique_ptr<BackgroundTake>> ahead;
    std::vector<const BackgroundTake*> started;
    for (const Records& requests : c.ahead) {
      ahead.push_back(std::make_unique<BackgroundTake>(*broker, requests, kLong));
      started.push_back(ahead.back().get());
      ASSERT_TRUE(test_support::SettleWithin(*broker, started, kBound));
    }
    if (c.godMode) {
      broker->SetGodMode();
    }
    const std::vector<ResourceUsage> before = broker->GetUsage();
    const Answer blocking = AnswerOf([&] { return broker->TakeFor(c.requests, c.timeout); });
    ASSERT_EQ(broker->GetUsage(), before);
    const Answer async = AnswerOf([&] {
      AsyncTake wait(*broker, {c.requests}, c.timeout, Form::kList);
      return wait.Get(kBound).handle;
    });
    EXPECT_EQ(async, blocking);
    EXPECT_EQ(broker->GetUsage(), before);
  }
}

// One thread times every deadline: a sooner one than it sleeps on wakes it,
// and a wait that ended before its deadline leaves nothing for it to time.
TEST(AsyncWaitTest, EveryDeadlineIsKeptWhateverEndedBeforeIt) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle encoders = broker->Take(Request{kNvenc, 2});
  const Handle images = broker->Take(Request{kIm, 2});
  AsyncTake distant(*broker, {{{kNvenc, 1}}}, kLong, Form::kList);
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 1));
  {
    AsyncTake sooner(*broker, {{{kIm, 1}}}, std::chrono::milliseconds(50), Form::kList);
    EXPECT_THROW(sooner.Get(kBound), NotEnoughResource);
  }
  encoders.reset();
  EXPECT_NE(distant.Get(kBound).handle, nullptr);
  AsyncTake after(*broker, {{{kIm, 1}}}, std::chrono::milliseconds(50), Form::kList);
  EXPECT_THROW(after.Get(kBound), NotEnoughResource);
  EXPECT_TRUE(NothingWaits(*broker));
}

// Collects the completions of many waits, each by its number: how often each
// ran and the last grant and refusal (a copy of its own) it got.
class Collected {
 public:
  explicit Collected(std::size_t waits) : m_results(waits) {}

  struct Result {
    int calls = 0;
    Grant grant;
    std::exception_ptr refusal;
  };

  CapacityBroker::Completion For(std::size_t wait) {
    return [this, wait](Grant grant, std::exception_ptr refusal) {
      std::lock_guard<std::mutex> lock(m_mutex);
      Result& result = m_results.at(wait);
      ++result.calls;
      result.grant = std::move(grant);
      result.refusal = refusal ? test_support::OwnCopy(refusal) : nullptr;
      ++m_count;
      m_changed.notify_all();
    };
  }

  // Whether `count` completions came within `bound`.
  bool WaitFor(std::size_t count, std::chrono::seconds bound = kBound) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, bound, [&] { return m_count >= count; });
  }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }

  // The result of `wait`, taken out.
  Result Take(std::size_t wait) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_results.at(wait));
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Result> m_results;  // guarded by m_mutex
  std::size_t m_count = 0;        // guarded by m_mutex
};

// The TagDescription of the TakeCancelled in `refusal`; fails the test if it
// holds something else.
std::string CancelledFor(const std::exception_ptr& refusal) {
  try {
    std::rethrow_exception(refusal);
  } catch (const TakeCancelled& e) {
    const std::string* description = boost::get_error_info<TagDescription>(e);
    return description != nullptr ? *description : "";
  } catch (...) {
    ADD_FAILURE() << "not cancelled";
  }
  return "";
}

// One cancellation ends every wait that uses it, asynchronous or blocking,
// of a list or of alternatives, and a wait started with it afterwards; the
// waits that use another go on, and nothing is taken.
TEST(AsyncWaitTest, OneCancellationEndsEveryWaitThatUsesIt) {
  Collected collected(4);
  TakeCancellation cancellation;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle held = broker->Take({{kNvenc, 2}, {kIm, 2}});
  broker->TakeAsync({{kNvenc, 1}}, kLong, collected.For(0), &cancellation);
  broker->TakeFirstAsync({{{kIm, 1}}, {{kNvenc, 2}}}, std::chrono::nanoseconds::max(), collected.For(1), &cancellation);
  std::future<Handle> blocking = std::async(std::launch::async, [&] {
    return broker->TakeFor({{kIm, 2}}, kLong, &cancellation);
  });
  BackgroundTake other(*broker, {{kNvenc, 1}, {kIm, 1}}, kLong);
  ASSERT_TRUE(WaitersBecome(*broker, kIm, 3));
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 3));

  cancellation.Cancel();
  ASSERT_TRUE(collected.WaitFor(2));
  ASSERT_EQ(blocking.wait_for(kBound), std::future_status::ready);
  EXPECT_THROW(blocking.get(), TakeCancelled);
  // Granted units now, but cancelled: refused at once.
  broker->TakeAsync({{kVtHw, 1}}, kLong, collected.For(2), &cancellation);
  broker->TakeFirstAsync({{{kVtHw, 1}}}, kLong, collected.For(3), &cancellation);
  ASSERT_TRUE(collected.WaitFor(4));
  for (std::size_t wait = 0; wait < 4; ++wait) {
    SCOPED_TRACE(::testing::Message() << "wait " << wait);
    Collected::Result result = collected.Take(wait);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.grant.handle, nullptr);
    EXPECT_EQ(CancelledFor(result.refusal), "");
  }
  EXPECT_EQ(UsageOf(*broker, kNvenc).waiting, 1u);
  EXPECT_EQ(UsageOf(*broker, kVtHw).inUse, 0u);
  EXPECT_FALSE(other.Done());
  held.reset();
  EXPECT_EQ(other.Get(kBound)->GetRecords().size(), 2u);
}

// God mode grants every asynchronous wait under way, of a list or of
// alternatives (the preferred one), and takes nothing for them.
TEST(AsyncWaitTest, GodModeGrantsTheWaitsUnderWayAndTakesNothing) {
  Collected collected(2);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle held = broker->Take({{kNvenc, 2}, {kIm, 2}});
  broker->TakeAsync({{kNvenc, 2}, {kIm, 1}}, kLong, collected.For(0));
  broker->TakeFirstAsync({{{kIm, 2}}, {{kNvenc, 1}}}, kLong, collected.For(1));
  ASSERT_TRUE(WaitersBecome(*broker, kIm, 2));
  broker->SetGodMode();
  ASSERT_TRUE(collected.WaitFor(2));
  Collected::Result first = collected.Take(0);
  Collected::Result second = collected.Take(1);
  ASSERT_NE(first.grant.handle, nullptr);
  ASSERT_NE(second.grant.handle, nullptr);
  EXPECT_THAT(first.grant.handle->GetRecords(), ElementsAre(Request{kNvenc, 2, false, 1}, Request{kIm, 1, false, 2}));
  EXPECT_EQ(second.grant.alternative, 0u);
  EXPECT_THAT(second.grant.handle->GetRecords(), ElementsAre(Request{kIm, 2, false, 2}));
  EXPECT_EQ(UsageOf(*broker, kNvenc).inUse, 2u);
  EXPECT_EQ(UsageOf(*broker, kIm).inUse, 2u);
  first.grant.handle.reset();
  second.grant.handle.reset();
  EXPECT_EQ(UsageOf(*broker, kIm).inUse, 2u);
  held.reset();
  EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
}

// Tells when the broker's destructor has reached its ERROR line about the
// units still out.
class DestructionLine : public google::LogSink {
 public:
  explicit DestructionLine(Signal& seen) : m_seen(seen) { google::AddLogSink(this); }
  ~DestructionLine() override { google::RemoveLogSink(this); }

  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, std::size_t length) override {
    const std::string text(message, length);
    if (severity == google::GLOG_ERROR && text.find("CapacityBroker destroyed while") == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_lines.push_back(text);
      m_seen.Set();
    }
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  Signal& m_seen;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;  // guarded by m_mutex
};

// Destroying the broker completes every wait that has not completed, each
// once, with TakeCancelled "the broker was destroyed", before the destructor
// returns: those queued, of lists and of alternatives, with deadlines or
// none, and one granted whose completion had not run yet, whose units go
// back. The handle that outlives the broker breaks its precondition on
// purpose, to keep the waits waiting; it stays reachable, so that leak
// checking lets it be, and is never released.
TEST(AsyncWaitTest, DestroyingTheBrokerCompletesEveryWaitLeftWithTheBrokerDestroyed) {
  Signal destructorLogged;
  DestructionLine line(destructorLogged);
  // Lets the notification thread go once the destructor has given the
  // waits up, so that the granted wait's completion is still queued then.
  class Holder : public ICapacityBrokerEvent {
   public:
    explicit Holder(Signal& go) : m_go(go) {}
    void OnTaken(const Records& records) override {
      if (records.empty()) {
        EXPECT_TRUE(m_go.WaitFor(std::chrono::seconds(30))) << "the destructor did not log";
      }
    }
    void OnFreed(const Records&) override {}

   private:
    Signal& m_go;
  } holder(destructorLogged);
  Collected collected(4);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  broker->GetEventPublisher().Subscribe(&holder);
  static const Handle* const outlived = new Handle(broker->Take({{kNvenc, 2}}));
  EXPECT_EQ((*outlived)->GetRecords().size(), 1u);
  broker->Take(Records{});
  broker->TakeAsync({{kIm, 1}}, kLong, collected.For(0));
  EXPECT_EQ(UsageOf(*broker, kIm).inUse, 1u);
  broker->TakeAsync({{kNvenc, 1}}, kLong, collected.For(1));
  broker->TakeFirstAsync({{{kNvenc, 2}}, {{kIm, 0}, {kNvenc, 1}}}, std::chrono::hours(24), collected.For(2));
  broker->TakeAsync({{kNvenc, 1}}, std::chrono::nanoseconds::max(), collected.For(3));
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 3));
  EXPECT_EQ(collected.Count(), 0u);

  test_support::RunOnOtherThread(kBound, [&] { broker.reset(); });
  EXPECT_EQ(collected.Count(), 4u);
  for (std::size_t wait = 0; wait < 4; ++wait) {
    SCOPED_TRACE(::testing::Message() << "wait " << wait);
    Collected::Result result = collected.Take(wait);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.grant.handle, nullptr);
    EXPECT_EQ(CancelledFor(result.refusal), "the broker was destroyed");
  }
  // The granted wait's unit came back: only the outlived handle's are named.
  EXPECT_THAT(line.Lines(), ElementsAre("CapacityBroker destroyed while units are still granted: 2 of NVENC"));
}

// A completion still running when the broker's destruction begins: from
// then on its calls that would grant or wait are refused as by a destroyed
// broker, while its release still gives units back, and the destructor
// returns once the completion has. Until then its calls are answered as
// always, so it calls until one is refused.
TEST(AsyncWaitTest, ACompletionsCallsOnceTheDestructionBeganAreRefused) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Signal running;
  // Written by the completion, read once the destructor has returned.
  std::vector<std::string> refusals;
  Handle held = broker->Take({{kNvenc, 2}});
  broker->TakeAsync({{kNvenc, 1}}, kLong, [&, calling = broker.get()](Grant grant, std::exception_ptr) {
    grant.handle.reset();
    running.Set();
    const auto refusal = [&](const std::function<void()>& call) {
      try {
        call();
      } catch (const TakeCancelled&) {
        refusals.push_back(CancelledFor(std::current_exception()));
      }
    };
    const auto giveUp = std::chrono::steady_clock::now() + kBound;
    while (refusals.empty() && std::chrono::steady_clock::now() < giveUp) {
      refusal([&] { calling->Take({{kIm, 1}}); });
    }
    refusal([&] { calling->TakeFor({{kIm, 1}}, kLong); });
    refusal([&] { calling->TakeAsync({{kIm, 1}}, kLong, [](Grant, std::exception_ptr) {}); });
  });
  held.reset();
  ASSERT_TRUE(running.WaitFor(kBound));
  broker.reset();
  EXPECT_THAT(refusals,
              ElementsAre("the broker was destroyed", "the broker was destroyed", "the broker was destroyed"));
}

// A completion's TakeFor already asleep when the broker's destruction begins
// is woken and refused as the calls made after it are, so the destructor,
// which runs the completion out, does not wait for the TakeFor's timeout; in
// ledger mode too, whose waits sleep outside the broker's lock. The
// completion holds every NVENC session and asks for one more, which only its
// own release could give.
class DestructionTest : public ::testing::TestWithParam<test_support::Budget> {};

TEST_P(DestructionTest, ATakeForAsleepInACompletionIsRefusedAtOnce) {
  test_support::BrokerOn brokers(GetParam());
  boost::intrusive_ptr<CapacityBroker> broker = brokers.Make();
  const unsigned int sessions = broker->GetMaxResource(kNvenc);
  // Written by the completion, read once the destructor has returned.
  std::string refusal = "none";
  std::chrono::steady_clock::duration asleep{};
  broker->TakeAsync({{kNvenc, sessions}}, kLong, [&, calling = broker.get()](Grant grant, std::exception_ptr) {
    const auto start = std::chrono::steady_clock::now();
    try {
      calling->TakeFor({{kNvenc, 1}}, 3 * kBound);
    } catch (const TakeCancelled&) {
      refusal = CancelledFor(std::current_exception());
    } catch (const std::exception& other) {
      refusal = other.what();
    }
    asleep = std::chrono::steady_clock::now() - start;
    grant.handle.reset();
  });
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 1));
  test_support::RunOnOtherThread(4 * kBound, [&] { broker.reset(); });
  EXPECT_EQ(refusal, "the broker was destroyed");
  EXPECT_LT(asleep, kBound);
}

INSTANTIATE_TEST_SUITE_P(Budgets, DestructionTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);

// A completion may call the broker: one that releases the handle it got
// serves the next waiter, so a chain of waits on one unit is served one by
// one, in the order the waits began; one may also take and start another
// wait, which its own release then serves.
TEST(AsyncWaitTest, ACompletionMayTakeReleaseAndStartAnotherWait) {
  constexpr std::size_t kChain = 6;
  Collected collected(1);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle held = broker->Take(Request{kVtHw, 1});
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::size_t> served;  // guarded by mutex
  for (std::size_t wait = 0; wait < kChain; ++wait) {
    broker->TakeAsync({{kVtHw, 1}}, kLong, [&, wait](Grant grant, std::exception_ptr refusal) {
      EXPECT_FALSE(refusal);
      grant.handle.reset();
      std::lock_guard<std::mutex> lock(mutex);
      served.push_back(wait);
      changed.notify_all();
    });
  }
  ASSERT_TRUE(WaitersBecome(*broker, kVtHw, kChain));
  held.reset();
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kBound, [&] { return served.size() == kChain; }));
    EXPECT_THAT(served, ElementsAre(0u, 1u, 2u, 3u, 4u, 5u));
  }
  EXPECT_EQ(UsageOf(*broker, kVtHw).inUse, 0u);

  // The first completion takes an IM unit, starts a wait for the NVENC
  // units that its own grant holds, then lets them go.
  Handle taken;
  Signal first;
  broker->TakeAsync({{kNvenc, 2}}, kLong, [&](Grant grant, std::exception_ptr refusal) {
    EXPECT_FALSE(refusal);
    taken = broker->TakeFirst({{{kIm, 3}}, {{kIm, 1}}}).handle;
    broker->TakeAsync({{kNvenc, 2}}, kLong, collected.For(0));
    EXPECT_EQ(UsageOf(*broker, kNvenc).waiting, 1u);
    grant.handle.reset();
    first.Set();
  });
  ASSERT_TRUE(first.WaitFor(kBound));
  ASSERT_TRUE(collected.WaitFor(1));
  Collected::Result second = collected.Take(0);
  ASSERT_NE(second.grant.handle, nullptr);
  EXPECT_EQ(second.grant.handle->GetRecords().front().amount, 2u);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->GetRecords().front().amount, 1u);
  second.grant.handle.reset();
  taken.reset();
  EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
}

#if defined(__linux__)
std::size_t ThreadsOfTheProcess() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    count += entry.is_directory() ? 1 : 0;
  }
  return count;
}
#endif

// A completion that throws is logged at ERROR severity and changes nothing
// else: its grant goes back, and the waits after it complete.
TEST(AsyncWaitTest, ACompletionThatThrowsIsLoggedAndTheWaitsGoOn) {
  test_support::CapturingSink sink;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle held = broker->Take(Request{kVtHw, 1});
  broker->TakeAsync({{kVtHw, 1}}, kLong, [](Grant, std::exception_ptr) { throw std::runtime_error("host failure"); });
  AsyncTake after(*broker, {{{kVtHw, 1}}}, kLong, Form::kList);
  ASSERT_TRUE(WaitersBecome(*broker, kVtHw, 2));
  held.reset();
  const Handle grant = after.Get(kBound).handle;
  ASSERT_NE(grant, nullptr);
  bool logged = false;
  for (const test_support::Line& line : sink.TakeLines()) {
    logged = logged || (line.severity == google::GLOG_ERROR && line.text.find("threw") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// A wait may have at most 65535 alternatives: more are refused before it
// begins, and nothing waits.
TEST(AsyncWaitTest, MoreThanTheMostAlternativesAreAnInvalidArgument) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  // One more than the header allows.
  const std::vector<Records> alternatives(65536, Records{{kVtHw, 1}});
  bool completed = false;
  EXPECT_THROW(broker->TakeFirstAsync(alternatives, kLong, [&](Grant, std::exception_ptr) { completed = true; }),
               std::invalid_argument);
  EXPECT_FALSE(completed);
  EXPECT_TRUE(NothingWaits(*broker));
}

// Thousands of waits under way, with deadlines and without, hold no thread
// each: the process has as many threads with all of them as with the first.
// One cancellation then completes them all.
TEST(AsyncWaitTest, ThousandsOfWaitsUnderWayHoldNoThreadEach) {
#if !defined(__linux__)
  GTEST_SKIP() << "counts the threads in /proc/self/task";
#else
  constexpr std::size_t kWaits = 10000;
  Collected collected(kWaits);
  TakeCancellation cancellation;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  Handle held = broker->Take(Request{kNvenc, 2});
  // The first starts the broker's timing thread.
  broker->TakeAsync({{kNvenc, 1}}, kLong, collected.For(0), &cancellation);
  const std::size_t threads = ThreadsOfTheProcess();
  for (std::size_t wait = 1; wait < kWaits; ++wait) {
    switch (wait % 3) {
      case 0:
        broker->TakeAsync({{kNvenc, 1}}, kLong + std::chrono::milliseconds(wait), collected.For(wait), &cancellation);
        break;
      case 1:
        broker->TakeFirstAsync({{{kNvenc, 2}}, {{kNvenc, 1}}}, std::chrono::nanoseconds::max(), collected.For(wait),
                               &cancellation);
        break;
      default:
        broker->TakeAsync({{kNvenc, 2}}, kLong, collected.For(wait), &cancellation);
        break;
    }
  }
  EXPECT_EQ(UsageOf(*broker, kNvenc).waiting, kWaits);
  EXPECT_EQ(ThreadsOfTheProcess(), threads);
  EXPECT_EQ(collected.Count(), 0u);

  cancellation.Cancel();
  ASSERT_TRUE(collected.WaitFor(kWaits, std::chrono::seconds(60)));
  for (std::size_t wait = 0; wait < kWaits; ++wait) {
    Collected::Result result = collected.Take(wait);
    ASSERT_EQ(result.calls, 1) << "wait " << wait;
    ASSERT_EQ(result.grant.handle, nullptr) << "wait " << wait;
  }
  EXPECT_TRUE(NothingWaits(*broker));
  EXPECT_EQ(ThreadsOfTheProcess(), threads);
#endif
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
