// Waiting for capacity: TakeFor woken by returns on other threads, the order
// among waiters, deadlines and cancellation that leave every count as it
// was, refusals at once, and the usage snapshot under load.
//
// A waiter is known to be waiting when the snapshot counts it; the tests wait
// for that (with a bound) instead of sleeping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "RequestPrinter.h"
#include "UsageOf.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::UsageOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;

// Limits how long a test waits for something that should happen promptly.
constexpr auto kBound = std::chrono::seconds(10);
// Far beyond kBound, so a waiter that is never woken fails in Get long before its own deadline
// could end the wait.
constexpr auto kForever = std::chrono::hours(1);

const std::string& kNvenc = IComputingResource::NVENC;
const std::string& kIm = IComputingResource::IM;

// Waits, with a bound, until the snapshot shows `waiting` waits for `kind`.
::testing::AssertionResult WaitersBecome(const CapacityBroker& broker, const std::string& kind, unsigned int waiting) {
  return test_support::WaitingBecomes(broker, kind, waiting, kBound);
}

// A TakeFor on a thread of its own, whose handle the test collects.
class Waiter {
 public:
  // The broker and the cancellation are used by reference or pointer on the other thread and must
  // outlive the wait. The requests are captured by value, because the constructor returns while
  // TakeFor may not have begun.
  Waiter(CapacityBroker& broker, Records requests, std::chrono::nanoseconds timeout = kForever,
         TakeCancellation* cancellation = nullptr)
      : m_result(std::async(std::launch::async, [&broker, requests, timeout, cancellation] {
          // An exception thrown here is stored in the future and thrown again by Get on the test's
          // thread.
          return broker.TakeFor(requests, timeout, cancellation);
        })) {}

  // Polls without blocking. A false answer says that the wait has not ended yet, so the tests
  // first make sure that the waiter is counted.
  bool Done() { return m_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  // The granted handle, or what TakeFor threw; fails the test after the bound.
  Handle Get() {
    if (m_result.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "TakeFor did not return";
      // Returning or throwing would not help: the destructor of a future from std::async blocks
      // until the task ends, which with kForever could take an hour.
      std::abort();
    }
    // A future gives up its result once, so neither Get nor Done may be called after this.
    return m_result.get();
  }

 private:
  // Destroying it joins the task, so a test must let each waiter finish before the Waiter leaves
  // its scope.
  std::future<Handle> m_result;
};

class TakeForTest : public ::testing::Test {
 protected:
  boost::intrusive_ptr<CapacityBroker> m_broker{new CapacityBroker};
};

TEST_F(TakeForTest, AReturnOnAnotherThreadWakesTheWaiter) {
  // Takes both NVENC units. The waiter's IM units are free all along, so NVENC alone holds it
  // back.
  Handle first = m_broker->Take(Request{kNvenc, 2});
  Waiter waiter(*m_broker, {Request{kNvenc, 1}, Request{kIm, 2}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  EXPECT_FALSE(waiter.Done());

  first.reset();
  const Handle granted = waiter.Get();
  // The last value of a record is its resource index, 1 for NVENC and 2 for IM, the positions at
  // which the snapshot lists these kinds.
  EXPECT_THAT(granted->GetRecords(), ElementsAre(Request{kNvenc, 1, false, 1}, Request{kIm, 2, false, 2}));
  // Two units came back and one was granted again, so one is in use.
  EXPECT_EQ(UsageOf(*m_broker, kNvenc).inUse, 1u);
  EXPECT_EQ(UsageOf(*m_broker, kNvenc).waiting, 0u);
}

// Keeps the order of what it hears: 'T' for OnTaken, 'F' for OnFreed.
class Sequence : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records&) override { Hear('T'); }
  void OnFreed(const Records&) override { Hear('F'); }

  // When the bound passes it returns what was heard so far, so a missing event shows up in the
  // caller's comparison instead of blocking the test.
  std::string WaitFor(std::size_t events) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kBound, [&] { return m_heard.size() >= events; });
    return m_heard;
  }

 private:
  void Hear(char event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_heard += event;
    // Wakes WaitFor, which checks the number of events again under the same mutex.
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_heard;  // guarded by m_mutex
};

TEST(TakeForEventsTest, AWaiterIsHeardAfterTheReturnThatServedIt) {
  // Declared before the broker so that it is destroyed after it, and the broker never notifies a
  // subscriber that is gone.
  Sequence sequence;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  broker->GetEventPublisher().Subscribe(&sequence);
  Handle held = broker->Take(Request{kNvenc, 2});
  Waiter waiter(*broker, {Request{kNvenc, 2}});
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 1));
  held.reset();
  const Handle granted = waiter.Get();
  // The first T is `held`, the F its return and the second T the waiter's grant. The test waits
  // for three events because the last one may arrive after Get has returned.
  EXPECT_EQ(sequence.WaitFor(3), "TFT");
}

TEST_F(TakeForTest, ABigRequestIsNotOvertakenBySmallLaterOnes) {
  // Two handles of one unit each, so that the units can come back one at a time.
  Handle one = m_broker->Take(Request{kNvenc, 1});
  Handle other = m_broker->Take(Request{kNvenc, 1});
  Waiter big(*m_broker, {Request{kNvenc, 2}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  Waiter small(*m_broker, {Request{kNvenc, 1}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 2));

  // One unit free would do for the small one, but the big one came first.
  one.reset();
  other.reset();
  Handle bigGrant = big.Get();
  EXPECT_EQ(bigGrant->GetRecords().front().amount, 2u);
  // The big request took 2 of 2 units, so the small one has nothing to take until bigGrant goes.
  EXPECT_FALSE(small.Done());
  EXPECT_EQ(UsageOf(*m_broker, kNvenc).waiting, 1u);

  bigGrant.reset();
  EXPECT_EQ(small.Get()->GetRecords().front().amount, 1u);
}

TEST_F(TakeForTest, ALaterWaiterOnOtherKindsGoesAhead) {
  Handle encoders = m_broker->Take(Request{kNvenc, 2});
  Handle images = m_broker->Take(Request{kIm, 2});
  Waiter onEncoders(*m_broker, {Request{kNvenc, 2}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  Waiter onImages(*m_broker, {Request{kIm, 1}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kIm, 1));

  images.reset();
  EXPECT_EQ(onImages.Get()->GetRecords().front().amount, 1u);
  // This waiter came first, but it shares no kind with the IM waiter and its NVENC units are still
  // held, so it neither blocks the other nor ends.
  EXPECT_FALSE(onEncoders.Done());
  encoders.reset();
  EXPECT_EQ(onEncoders.Get()->GetRecords().front().amount, 2u);
}

TEST_F(TakeForTest, AWaiterSharingOneKindWithAnEarlierOneWaitsBehindIt) {
  Handle encoders = m_broker->Take(Request{kNvenc, 2});
  Handle images = m_broker->Take(Request{kIm, 2});
  Waiter both(*m_broker, {Request{kNvenc, 1}, Request{kIm, 1}});
  // A wait counts under each kind it asks for, so the request for both kinds shows under IM too.
  ASSERT_TRUE(WaitersBecome(*m_broker, kIm, 1));
  Waiter onImages(*m_broker, {Request{kIm, 1}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kIm, 2));

  // Image units are free, but the earlier waiter also wants them.
  images.reset();
  EXPECT_EQ(UsageOf(*m_broker, kIm).waiting, 2u);
  EXPECT_FALSE(onImages.Done());
  // With NVENC back, the earlier waiter takes one unit of each kind, which leaves one of the two
  // IM units for the later waiter. Both grants are kept alive here so that IM shows 2 in use.
  encoders.reset();
  const Handle bothGrant = both.Get();
  const Handle imageGrant = onImages.Get();
  EXPECT_EQ(imageGrant->GetRecords().front().amount, 1u);
  EXPECT_EQ(UsageOf(*m_broker, kIm).inUse, 2u);
}

TEST_F(TakeForTest, ThePartialRequestOfAWaiterTakesWhatCameBack) {
  Handle first = m_broker->Take(Request{kNvenc, 1});
  Handle second = m_broker->Take(Request{kNvenc, 1});
  // The third value marks the request as partial: it accepts fewer units than it asks for. With
  // none free it still waits.
  Waiter waiter(*m_broker, {Request{kNvenc, 2, true}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  first.reset();
  // One of the two units came back, so the granted record says 1 although 2 were asked for.
  EXPECT_THAT(waiter.Get()->GetRecords(), ElementsAre(Request{kNvenc, 1, true, 1}));
}

TEST_F(TakeForTest, TheDeadlineRefusesAndLeavesEveryCountAsItWas) {
  const Handle held = m_broker->Take(Request{kNvenc, 2});
  const Handle image = m_broker->Take(Request{kIm, 1});
  const std::vector<ResourceUsage> before = m_broker->GetUsage();
  try {
    // IM comes first in the list and has a unit free, so a wait that kept what it could get would
    // leave IM at 2 in use and fail the final comparison.
    m_broker->TakeFor({Request{kIm, 1}, Request{kNvenc, 1}}, std::chrono::milliseconds(20));
    ADD_FAILURE() << "granted after the deadline";
  } catch (const NotEnoughResource& e) {
    // The error names NVENC, the kind that fell short, and not IM, which could have been met: 1
    // requested, 0 free, capacity 2.
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), kNvenc);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), 1u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), 0u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(e), 2u);
  }
  // Compares whole entries, so the number of waiters must be back to its earlier value as well as
  // the units in use.
  EXPECT_EQ(m_broker->GetUsage(), before);
}

TEST_F(TakeForTest, AWaiterHeldBackAtItsDeadlineNamesTheSharedKind) {
  Handle encoders = m_broker->Take(Request{kNvenc, 2});
  Waiter first(*m_broker, {Request{kNvenc, 1}, Request{kIm, 2}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kIm, 1));
  try {
    // Image units are free, but the waiter ahead asks for them.
    m_broker->TakeFor({Request{kIm, 1}}, std::chrono::milliseconds(20));
    ADD_FAILURE() << "went ahead of an earlier waiter";
  } catch (const NotEnoughResource& e) {
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), kIm);
    // Two units are free and one was asked for, so the amounts alone would not explain the
    // refusal; the text therefore mentions the earlier waiters.
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), 2u);
    EXPECT_THAT(e.what(), HasSubstr("2 free of 2 (earlier waiters for the kind come first)"));
  }
  // Lets `first` finish. It would otherwise be destroyed before `encoders`, and its destructor
  // would block on a wait that nothing ends.
  encoders.reset();
  EXPECT_EQ(first.Get()->GetRecords().size(), 2u);
}

TEST_F(TakeForTest, CancellingFromAnotherThreadThrowsAndTakesNothing) {
  const Handle held = m_broker->Take(Request{kNvenc, 2});
  TakeCancellation cancellation;
  // The free IM unit is asked for first, so the check of IM below would show a unit taken before
  // the cancellation and not given back.
  Waiter waiter(*m_broker, {Request{kIm, 1}, Request{kNvenc, 1}}, kForever, &cancellation);
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));

  cancellation.Cancel();
  EXPECT_THROW(waiter.Get(), TakeCancelled);
  EXPECT_TRUE(cancellation.IsCancelled());
  EXPECT_EQ(UsageOf(*m_broker, kIm).inUse, 0u);
  EXPECT_EQ(UsageOf(*m_broker, kNvenc).waiting, 0u);
  // Cancelled for good: a later wait with it does not start.
  EXPECT_THROW(m_broker->TakeFor(Request{kIm, 1}, kForever, &cancellation), TakeCancelled);
}

TEST_F(TakeForTest, OneCancellationEndsEveryWaitThatUsesIt) {
  Handle held = m_broker->Take(Request{kNvenc, 2});
  TakeCancellation cancellation;
  Waiter first(*m_broker, {Request{kNvenc, 1}}, kForever, &cancellation);
  Waiter second(*m_broker, {Request{kNvenc, 2}}, kForever, &cancellation);
  Waiter unrelated(*m_broker, {Request{kNvenc, 1}});
  // All three wait on the same kind, two with the cancellation and one without it.
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 3));

  cancellation.Cancel();
  EXPECT_THROW(first.Get(), TakeCancelled);
  EXPECT_THROW(second.Get(), TakeCancelled);
  // Three waits minus the two cancelled ones leaves the unrelated one, which must stay in the
  // queue.
  EXPECT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  EXPECT_FALSE(unrelated.Done());
  held.reset();
  EXPECT_EQ(unrelated.Get()->GetRecords().front().amount, 1u);
}

// One row of the table below: the requests, the kind and amount that the refusal must name, and
// the source line that identifies the row in a failure.
struct RefusedAtOnce {
  int line;
  Records requests;
  std::string refusedType;
  unsigned int refusedAmount;
};

TEST_F(TakeForTest, WhatCanNeverBeMetIsRefusedAtOnce) {
  // Requests add up within one call. With a capacity of 2, NVENC 2 and then 1 makes 3, so the
  // second of them is the one refused. A partial request must still get at least one unit, so it
  // is refused as well when an earlier one has used up the kind.
  const std::vector<RefusedAtOnce> cases = {
      {__LINE__, {Request{"GPU", 1}}, "GPU", 1},
      {__LINE__, {Request{kNvenc, 3}}, kNvenc, 3},
      {__LINE__, {Request{kIm, 1}, Request{kNvenc, 2}, Request{kNvenc, 1}}, kNvenc, 1},
      {__LINE__, {Request{kNvenc, 2}, Request{kNvenc, 1, true}}, kNvenc, 1},
      // A partial request takes every free unit it may, up to its amount.
      {__LINE__, {Request{kIm, 2, true}, Request{kIm, 1}}, kIm, 1},
      {__LINE__, {Request{kNvenc, 2, true}, Request{kNvenc, 1, true}}, kNvenc, 1},
  };
  for (const RefusedAtOnce& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    // Waiting would outlast the bound of Get and fail the test.
    Waiter waiter(*m_broker, c.requests, kForever);
    try {
      waiter.Get();
      ADD_FAILURE() << "granted";
    } catch (const NotEnoughResource& e) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), c.refusedType);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), c.refusedAmount);
    }
    // Checked after each row, so a unit kept by one refusal is reported under that row and not
    // carried into the next.
    EXPECT_THAT(m_broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
  }
}

TEST_F(TakeForTest, TimeoutsTooLongForNanosecondsWait) {
  Handle held = m_broker->Take(Request{kNvenc, 2});
  // The largest nanosecond count, added to the current time in nanoseconds, would overflow. The
  // wait must treat it as very long and not as a deadline already past.
  Waiter inHours(*m_broker, {Request{kNvenc, 1}}, std::chrono::nanoseconds::max());
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  // Converted by the caller, hours::max() would overflow nanoseconds.
  auto inNanoseconds = std::async(std::launch::async, [&] {
    // Called directly because Waiter takes nanoseconds and would convert the hours before TakeFor
    // sees them.
    return m_broker->TakeFor(Request{kNvenc, 1}, std::chrono::hours::max());
  });
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 2));
  // Gives back two units, one for each waiter.
  held.reset();
  EXPECT_EQ(inHours.Get()->GetRecords().front().amount, 1u);
  ASSERT_EQ(inNanoseconds.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(inNanoseconds.get()->GetRecords().front().amount, 1u);
}

TEST_F(TakeForTest, AZeroTimeoutBehavesAsTake) {
  const Handle held = m_broker->Take(Request{kNvenc, 2});
  EXPECT_THROW(m_broker->TakeFor(Request{kNvenc, 1}, std::chrono::seconds(0)), NotEnoughResource);
  // The handle is a temporary, so the unit is returned at the end of this statement.
  EXPECT_EQ(m_broker->TakeFor(Request{kIm, 1}, std::chrono::seconds(0))->GetRecords().front().resourceIndex, 2u);
  // A request for nothing is met at once, even with a long timeout, by a handle without records.
  EXPECT_EQ(m_broker->TakeFor(Records{}, kForever)->GetRecords().size(), 0u);
}

TEST_F(TakeForTest, GodModeGrantsAtOnceAndEndsTheWaitsUnderWay) {
  const Handle held = m_broker->Take(Request{kNvenc, 2});
  Waiter waiter(*m_broker, {Request{kNvenc, 1}});
  ASSERT_TRUE(WaitersBecome(*m_broker, kNvenc, 1));
  m_broker->SetGodMode();
  EXPECT_THAT(waiter.Get()->GetRecords(), ElementsAre(Request{kNvenc, 1, false, 1}));
  // Five units are granted although the capacity is 2.
  EXPECT_THAT(m_broker->TakeFor(Request{kNvenc, 5}, kForever)->GetRecords(), ElementsAre(Request{kNvenc, 5, false, 1}));
  // The two handles granted above were temporaries and are already gone. The count still shows the
  // 2 units of `held`, so neither granting nor returning them left a mark on it.
  EXPECT_EQ(UsageOf(*m_broker, kNvenc).inUse, 2u);
}

// Subscribers hear a waiter's grant as they hear Take's, and a handler may
// take without waiting.
class TakingSubscriber : public ICapacityBrokerEvent {
 public:
  explicit TakingSubscriber(CapacityBroker& broker) : m_broker(broker) {}
  void OnTaken(const Records& records) override {
    // Reacts to a grant of a single IM record, so the NVENC grant made here does not set off
    // another one.
    if (records.size() == 1 && records.front().type == kIm) {
      m_fromHandler = m_broker.TakeFor(Request{kNvenc, 2, true}, std::chrono::seconds(0));
      // A promise takes one value, so this relies on the test making a single matching grant.
      // m_fromHandler is assigned before it, so the test thread may use that handle once it has
      // the value.
      m_tookInHandler.set_value(m_fromHandler->GetRecords().front().amount);
    }
  }
  void OnFreed(const Records&) override {}

  std::promise<unsigned int> m_tookInHandler;
  Handle m_fromHandler;

 private:
  CapacityBroker& m_broker;
};

TEST(TakeForInHandlerTest, AHandlerMayTakeWithAZeroTimeout) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  TakingSubscriber subscriber(*broker);
  broker->GetEventPublisher().Subscribe(&subscriber);
  auto took = subscriber.m_tookInHandler.get_future();
  Handle image = broker->TakeFor(Request{kIm, 1}, kForever);
  ASSERT_EQ(took.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(took.get(), 2u);
  image.reset();
  // Both handles go back before the broker is dropped, so the notifications of their returns still
  // find a subscriber.
  subscriber.m_fromHandler.reset();
  // Runs the notifications still queued for the subscriber before it goes.
  broker.reset();
}

// Cancels the waits of a job when a grant of VT_HW is heard.
class CancellingSubscriber : public ICapacityBrokerEvent {
 public:
  explicit CancellingSubscriber(TakeCancellation& cancellation) : m_cancellation(cancellation) {}
  void OnTaken(const Records& records) override {
    if (!records.empty() && records.front().type == IComputingResource::VT_HW) {
      m_cancellation.Cancel();
    }
  }
  void OnFreed(const Records&) override {}

 private:
  TakeCancellation& m_cancellation;
};

TEST(TakeForInHandlerTest, AHandlerMayCancelAWait) {
  // The cancellation and the subscriber are declared before the broker and so outlive it, as both
  // are used from its notifications.
  TakeCancellation cancellation;
  CancellingSubscriber subscriber(cancellation);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  broker->GetEventPublisher().Subscribe(&subscriber);
  const Handle held = broker->Take(Request{kNvenc, 2});
  Waiter waiter(*broker, {Request{kNvenc, 1}}, kForever, &cancellation);
  ASSERT_TRUE(WaitersBecome(*broker, kNvenc, 1));
  // The handle is dropped at once; what matters is that the grant is heard. The handler then
  // cancels, and the waiter ends although both NVENC units are still held.
  broker->Take(Request{IComputingResource::VT_HW, 1});
  EXPECT_THROW(waiter.Get(), TakeCancelled);
}

// Every grant takes one NVENC and one IM unit together, so any snapshot read
// at one instant shows as many of each in use.
TEST_F(TakeForTest, TheSnapshotBelongsToOneInstantWhileOthersTakeAndReturn) {
  // Tells the workers to leave their loops; it is atomic because they read it while the test
  // thread sets it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      while (!stop.load()) {
        try {
          const Records pair = {Request{kNvenc, 1}, Request{kIm, 1}};
          // Four workers compete for two units of each kind, so refusals are expected and ignored.
          // Even workers use Take, and odd ones wait up to 5 ms, so both paths run against the
          // snapshot.
          Handle grant = i % 2 == 0 ? m_broker->Take(pair) : m_broker->TakeFor(pair, std::chrono::milliseconds(5));
          // Lets other threads run while the grant is held, so that snapshots also fall between a
          // take and its return.
          std::this_thread::yield();
        } catch (const NotEnoughResource&) {
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    const std::vector<ResourceUsage> usage = m_broker->GetUsage();
    ASSERT_EQ(usage.size(), 5u);
    for (const ResourceUsage& kind : usage) {
      ASSERT_LE(kind.inUse, kind.capacity) << kind.type;
    }
    // Entries 1 and 2 are NVENC and IM. A snapshot that read them at different moments could see a
    // pair half taken, such as 2 against 1.
    ASSERT_EQ(usage[1].inUse, usage[2].inUse);
  }
  stop = true;
  for (std::thread& worker : workers) {
    worker.join();
  }
  // Each grant lived inside one pass of a worker's loop, so nothing is in use after the joins.
  EXPECT_THAT(m_broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
}

TEST_F(TakeForTest, TheSnapshotMatchesTheHandlesAlive) {
  const Handle a = m_broker->Take({Request{kNvenc, 1}, Request{kIm, 2}});
  const Handle b = m_broker->Take(Request{IComputingResource::VT_HW, 1});
  // The fake handle comes from a static call and belongs to no count, so the amounts below are
  // those of `a` and `b` alone.
  const Handle fake = CapacityBroker::TakeFakeResource();
  const std::vector<ResourceUsage> usage = m_broker->GetUsage();
  std::vector<unsigned int> inUse;
  std::vector<std::string> kinds;
  for (const ResourceUsage& kind : usage) {
    kinds.push_back(kind.type);
    inUse.push_back(kind.inUse);
  }
  // The order is part of the check, since other tests read the snapshot by position.
  EXPECT_THAT(kinds,
              ElementsAre(IComputingResource::CPU, kNvenc, kIm, IComputingResource::VT_HW, IComputingResource::AMFENC));
  EXPECT_THAT(inUse, ElementsAre(0u, 1u, 2u, 1u, 0u));
  EXPECT_EQ(usage[1].capacity, 2u);
}

TEST(RefusalTest, ARefusalSaysWhatWasFreeOfTheCapacity) {
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  const Handle held = broker->Take(Request{kIm, 1});
  try {
    // One of the two IM units is held. The first request claims the other, so the second finds 0
    // free for its 3.
    broker->Take({Request{kIm, 1}, Request{kIm, 3}});
    ADD_FAILURE() << "granted";
  } catch (const NotEnoughResource& e) {
    // The first request's unit counts as taken when the second is refused.
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), 0u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(e), 2u);
    EXPECT_THAT(e.what(), HasSubstr("3 requested, 0 free of 2"));
  }
  try {
    // A kind the broker does not know is refused like an exhausted one, with a capacity of 0.
    broker->Take(Request{"GPU", 1});
    ADD_FAILURE() << "granted";
  } catch (const NotEnoughResource& e) {
    EXPECT_THAT(e.what(), HasSubstr("[GPU]: 1 requested, 0 free of 0"));
  }
  // The unit in use is that of `held`; the one claimed by the first request went back when the
  // second was refused.
  EXPECT_EQ(broker->GetUsage()[2].inUse, 1u);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
