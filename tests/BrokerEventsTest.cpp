#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "RequestPrinter.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Signal;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Matcher;

using BusyResource = CapacityBroker::BusyResource;

constexpr std::chrono::seconds kTimeout(30);

enum class Kind { kTaken, kFreed };

struct Event {
  Kind kind;
  std::vector<Request> records;
  std::thread::id thread;
};

void PrintTo(Kind kind, std::ostream* os) { *os << (kind == Kind::kTaken ? "OnTaken" : "OnFreed"); }

void PrintTo(const Event& event, std::ostream* os) {
  *os << (event.kind == Kind::kTaken ? "OnTaken" : "OnFreed") << ::testing::PrintToString(event.records);
}

Matcher<const Event&> IsEvent(Kind kind, const std::vector<Request>& records) {
  return AllOf(Field("kind", &Event::kind, kind), Field("records", &Event::records, records));
}

Matcher<const Event&> Taken(const std::vector<Request>& records) { return IsEvent(Kind::kTaken, records); }

Matcher<const Event&> Freed(const std::vector<Request>& records) { return IsEvent(Kind::kFreed, records); }

// A grant of nothing that no test makes otherwise. Its OnTaken is the last
// notification posted, and the pool runs notifications in order, so once it
// has arrived every earlier one has too.
const Request& MarkerRequest() {
  static const Request marker{IComputingResource::VT_HW, 0};
  return marker;
}

Matcher<const Event&> Marker() { return Taken({{IComputingResource::VT_HW, 0, false, 3}}); }

class RecordingSubscriber : public ICapacityBrokerEvent {
 public:
  using Hook = std::function<void(const Event&)>;

  // `hook` runs on the notification thread before each event is recorded:
  // whoever has seen an event knows that its hook is done. Set it before
  // subscribing.
  void SetHook(Hook hook) { m_hook = std::move(hook); }

  void OnTaken(const std::vector<Request>& records) override { Record(Kind::kTaken, records); }
  void OnFreed(const std::vector<Request>& records) override { Record(Kind::kFreed, records); }

  // The events so far, once there are at least `count`; fails after a bound.
  std::vector<Event> WaitForEvents(size_t count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    EXPECT_TRUE(m_changed.wait_for(lock, kTimeout, [&] { return m_events.size() >= count; }))
        << "only " << m_events.size() << " of " << count << " events arrived";
    return m_events;
  }

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }

 private:
  void Record(Kind kind, const std::vector<Request>& records) {
    Event event{kind, records, std::this_thread::get_id()};
    if (m_hook) {
      m_hook(event);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
  }

  Hook m_hook;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;  // guarded by m_mutex
};

class BrokerEventsTest : public ::testing::Test {
 protected:
  BrokerEventsTest() : m_broker(new CapacityBroker) { m_broker->GetEventPublisher().Subscribe(&m_subscribers[0]); }

  void PostMarker() { m_broker->Take(MarkerRequest()); }

  void SubscribeAll() {
    for (RecordingSubscriber& subscriber : m_subscribers) {
      m_broker->GetEventPublisher().Subscribe(&subscriber);
    }
  }

  // They outlive the broker, whose destruction runs the notifications still
  // queued for them.
  std::array<RecordingSubscriber, 3> m_subscribers;
  boost::intrusive_ptr<CapacityBroker> m_broker;
};

struct GrantCase {
  int line;
  bool godMode;
  std::vector<Request> requests;
  bool freedPosted;
};

std::vector<GrantCase> GrantCases() {
  return {
      {__LINE__,
       false,
       {{IComputingResource::NVENC, 1}, {IComputingResource::IM, 5, true}, {IComputingResource::VT_HW, 0}},
       true},
      {__LINE__, false, {{IComputingResource::AMFENC, 1}}, true},
      // Nothing was taken, so nothing comes back.
      {__LINE__, false, {}, false},
      {__LINE__, false, {{IComputingResource::NVENC, 0}, {IComputingResource::IM, 0}}, false},
      // God mode takes nothing and gives nothing back.
      {__LINE__, true, {{IComputingResource::NVENC, 7}, {IComputingResource::VT_HW, 1}}, false},
      {__LINE__, true, {}, false},
  };
}

void PrintTo(const GrantCase& c, std::ostream* os) { *os << "the case at line " << c.line; }

class BrokerEventsGrantTest : public BrokerEventsTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(BrokerEventsGrantTest, OnTakenAndOnFreedCarryTheHandlesRecords) {
  const GrantCase& c = GetParam();
  if (c.godMode) {
    m_broker->SetGodMode();
  }
  boost::intrusive_ptr<BusyResource> handle = m_broker->Take(c.requests);
  const std::vector<Request> records = handle->GetRecords();
  EXPECT_EQ(records.size(), c.requests.size());
  handle.reset();
  PostMarker();

  if (c.freedPosted) {
    EXPECT_THAT(m_subscribers[0].WaitForEvents(3), ElementsAre(Taken(records), Freed(records), Marker()));
  } else {
    EXPECT_THAT(m_subscribers[0].WaitForEvents(2), ElementsAre(Taken(records), Marker()));
  }
}

INSTANTIATE_TEST_SUITE_P(Grants, BrokerEventsGrantTest, ::testing::ValuesIn(GrantCases()),
                         [](const ::testing::TestParamInfo<GrantCase>& info) {
                           return "Line" + std::to_string(info.param.line);
                         });

// A subscriber overrides only OnTaken and OnFreed; the reserved slot does
// nothing and records nothing.
TEST(BrokerEventsInterfaceTest, ReservedSlotHasADefaultThatDoesNothing) {
  RecordingSubscriber subscriber;
  static_cast<ICapacityBrokerEvent&>(subscriber).OnReserved();
  EXPECT_THAT(subscriber.Events(), IsEmpty());
}

TEST_F(BrokerEventsTest, RefusedTakePostsNothing) {
  const std::vector<std::vector<Request>> refused = {
      {{"no such kind", 1}},
      {{IComputingResource::VT_HW, 2}},
      {{IComputingResource::VT_HW, 2, true}, {IComputingResource::VT_HW, 1}},
      // The third fails after the first two were granted.
      {{IComputingResource::NVENC, 1}, {IComputingResource::IM, 1}, {IComputingResource::VT_HW, 2}},
  };
  for (const std::vector<Request>& requests : refused) {
    EXPECT_THROW(m_broker->Take(requests), NotEnoughResource);
  }
  PostMarker();
  EXPECT_THAT(m_subscribers[0].WaitForEvents(1), ElementsAre(Marker()));
}

TEST_F(BrokerEventsTest, EverySubscriberGetsEveryNotificationInPostingOrderOnOneThread) {
  constexpr size_t kRounds = 30;
  SubscribeAll();
  std::vector<Matcher<const Event&>> expected;
  for (size_t i = 0; i < kRounds; ++i) {
    // The number of records tells the rounds apart.
    std::vector<Request> requests(i, Request{IComputingResource::IM, 0});
    requests.push_back({IComputingResource::NVENC, 1});
    boost::intrusive_ptr<BusyResource> handle = m_broker->Take(requests);
    expected.push_back(Taken(handle->GetRecords()));
    expected.push_back(Freed(handle->GetRecords()));
  }

  for (RecordingSubscriber& subscriber : m_subscribers) {
    const std::vector<Event> events = subscriber.WaitForEvents(expected.size());
    EXPECT_THAT(events, ElementsAreArray(expected));
    std::set<std::thread::id> threads;
    for (const Event& event : events) {
      threads.insert(event.thread);
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(*threads.begin(), m_subscribers[0].Events().at(0).thread);
  }
}

class BrokerEventsThreadsTest : public BrokerEventsTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrokerEventsThreadsTest, ConcurrentGrantsReachEverySubscriberInOneOrder) {
  constexpr size_t kRounds = 40;
  const size_t threadCount = GetParam();
  SubscribeAll();
  Signal start;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_TRUE(start.WaitFor(kTimeout));
      for (size_t i = 0; i < kRounds; ++i) {
        // Grants of nothing always succeed; the number of records names the
        // thread and the round.
        m_broker->Take(std::vector<Request>(t * kRounds + i + 1, Request{IComputingResource::IM, 0}));
      }
    });
  }
  start.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }

  std::vector<size_t> firstOrder;
  for (RecordingSubscriber& subscriber : m_subscribers) {
    const std::vector<Event> events = subscriber.WaitForEvents(threadCount * kRounds);
    ASSERT_EQ(events.size(), threadCount * kRounds);
    std::vector<size_t> order;
    std::vector<size_t> nextRound(threadCount, 0);
    for (const Event& event : events) {
      ASSERT_EQ(event.kind, Kind::kTaken);
      const size_t id = event.records.size() - 1;
      order.push_back(id);
      // One thread's grants are notified in the order it made them.
      EXPECT_EQ(id % kRounds, nextRound[id / kRounds]++) << "thread " << id / kRounds;
    }
    if (firstOrder.empty()) {
      firstOrder = order;
    } else {
      EXPECT_EQ(order, firstOrder);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, BrokerEventsThreadsTest, ::testing::Values(2, 8));

TEST_F(BrokerEventsTest, HandleReleasedInsideAHandlerIsFreedAndNotifiedFromTheNotificationThread) {
  std::mutex mutex;
  boost::intrusive_ptr<BusyResource> parked;  // guarded by mutex
  std::thread::id releasedOn;
  m_subscribers[1].SetHook([&](const Event& event) {
    if (event.records != std::vector<Request>{{IComputingResource::VT_HW, 0, false, 3}}) {
      return;
    }
    boost::intrusive_ptr<BusyResource> handle;
    {
      std::lock_guard<std::mutex> lock(mutex);
      handle.swap(parked);
    }
    releasedOn = std::this_thread::get_id();
    handle.reset();
  });
  m_broker->GetEventPublisher().Subscribe(&m_subscribers[1]);

  boost::intrusive_ptr<BusyResource> handle = m_broker->Take(Request{IComputingResource::NVENC, 2});
  const std::vector<Request> records = handle->GetRecords();
  {
    std::lock_guard<std::mutex> lock(mutex);
    parked.swap(handle);
  }
  // Its handler releases the parked handle.
  PostMarker();

  const std::vector<Event> events = m_subscribers[0].WaitForEvents(3);
  EXPECT_THAT(events, ElementsAre(Taken(records), Marker(), Freed(records)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(releasedOn, events[0].thread);
  EXPECT_EQ(events[2].thread, events[0].thread);
  EXPECT_NO_THROW(m_broker->Take(Request{IComputingResource::NVENC, 2}));
}

TEST_F(BrokerEventsTest, HandlerDroppingTheLastBrokerReferenceDestroysItOnItsOwnThread) {
  const std::vector<Request> dropperRecords = {{IComputingResource::IM, 0, false, 2}};
  Signal handedOver;
  Signal destroyed;
  boost::intrusive_ptr<CapacityBroker> last;
  m_subscribers[1].SetHook([&](const Event& event) {
    if (event.records != dropperRecords) {
      return;
    }
    EXPECT_TRUE(handedOver.WaitFor(kTimeout));
    last.reset();
    destroyed.Set();
  });
  m_broker->GetEventPublisher().Subscribe(&m_subscribers[1]);

  m_broker->Take(Request{IComputingResource::IM, 0});
  // Queued behind the handler that destroys the broker.
  for (int i = 0; i < 3; ++i) {
    PostMarker();
  }
  last.swap(m_broker);
  handedOver.Set();

  ASSERT_TRUE(destroyed.WaitFor(kTimeout));
  for (int i : {0, 1}) {
    EXPECT_THAT(m_subscribers[i].WaitForEvents(4), ElementsAre(Taken(dropperRecords), Marker(), Marker(), Marker()));
  }

  m_broker.reset(new CapacityBroker);
  m_broker->GetEventPublisher().Subscribe(&m_subscribers[2]);
  PostMarker();
  EXPECT_THAT(m_subscribers[2].WaitForEvents(1), ElementsAre(Marker()));
}

TEST_F(BrokerEventsTest, DestructionRunsTheNotificationsStillQueued) {
  constexpr size_t kQueued = 100;
  const std::vector<Request> blockerRecords = {{IComputingResource::IM, 0, false, 2}};
  Signal release;
  m_subscribers[1].SetHook([&](const Event& event) {
    if (event.records == blockerRecords) {
      EXPECT_TRUE(release.WaitFor(kTimeout));
    }
  });
  m_broker->GetEventPublisher().Subscribe(&m_subscribers[1]);

  m_broker->Take(Request{IComputingResource::IM, 0});
  std::vector<Matcher<const Event&>> expected = {Taken(blockerRecords)};
  for (size_t i = 0; i < kQueued; ++i) {
    boost::intrusive_ptr<BusyResource> handle = m_broker->Take(Request{IComputingResource::NVENC, 1});
    expected.push_back(Taken(handle->GetRecords()));
    expected.push_back(Freed(handle->GetRecords()));
  }
  // The worker is still waking up when the destructor starts.
  release.Set();
  m_broker.reset();

  EXPECT_THAT(m_subscribers[0].Events(), ElementsAreArray(expected));
  EXPECT_THAT(m_subscribers[1].Events(), ElementsAreArray(expected));
}

// Writes what it hears, with its number, into a log that several share, so
// that the order among subscribers shows.
class NumberedSubscriber : public ICapacityBrokerEvent {
 public:
  // Who heard which event with which records.
  using Heard = std::tuple<size_t, Kind, std::vector<Request>>;

  NumberedSubscriber(size_t number, std::mutex& mutex, std::vector<Heard>& log)
      : m_number(number), m_mutex(mutex), m_log(log) {}

  void OnTaken(const std::vector<Request>& records) override { Write(Kind::kTaken, records); }
  void OnFreed(const std::vector<Request>& records) override { Write(Kind::kFreed, records); }

 private:
  void Write(Kind kind, const std::vector<Request>& records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.emplace_back(m_number, kind, records);
  }

  const size_t m_number;
  std::mutex& m_mutex;
  std::vector<Heard>& m_log;  // guarded by m_mutex
};

// However many subscribe, past the number that one notification keeps on the
// stack (16) too, each hears each event once, with the grant's records, in
// the order in which they subscribed. The records are shared by the tasks of
// one event, so the later subscribers' tasks read the same records as the
// first one's.
TEST(BrokerEventsSubscribersTest, EverySubscriberHearsEachEventOnceInSubscriptionOrder) {
  for (const size_t count : {1, 2, 3, 16, 17, 40}) {
    SCOPED_TRACE(::testing::Message() << count << " subscribers");
    std::mutex mutex;
    std::vector<NumberedSubscriber::Heard> log;
    std::vector<std::unique_ptr<NumberedSubscriber>> subscribers;
    for (size_t i = 0; i < count; ++i) {
      subscribers.push_back(std::make_unique<NumberedSubscriber>(i, mutex, log));
    }
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
    for (const std::unique_ptr<NumberedSubscriber>& subscriber : subscribers) {
      broker->GetEventPublisher().Subscribe(subscriber.get());
    }
    boost::intrusive_ptr<BusyResource> handle = broker->Take(
        {{IComputingResource::NVENC, 1}, {IComputingResource::IM, 5, true}, {IComputingResource::VT_HW, 0}});
    const std::vector<Request> records = handle->GetRecords();
    handle.reset();
    // Runs every notification still queued.
    broker.reset();

    std::vector<NumberedSubscriber::Heard> expected;
    for (const Kind kind : {Kind::kTaken, Kind::kFreed}) {
      for (size_t i = 0; i < count; ++i) {
        expected.emplace_back(i, kind, records);
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
