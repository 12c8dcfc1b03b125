// Memory running out inside the broker and its event list. Each operation is
// tried with its first allocation failing, then its second, and so on until
// a try completes without reaching the failing one. After every failed try:
// the failure came out as std::bad_alloc (or, from a handle's destructor, not
// at all), no unit is lost or given back twice, no lock is left held, and the
// subscribers heard exactly what a failure at that point may post.
//
// Locks and counts are seen only through the public interface: another
// thread takes every kind's whole capacity at once and is refused one unit
// more. Leaks are left to the leak checker of the sanitizer build.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AllocFailure.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "OtherThread.h"
#include "RequestPrinter.h"
#include "Signal.h"

namespace alloc_failure {

void PrintTo(Mode mode, std::ostream* os) { *os << (mode == Mode::kOnce ? "once" : "persistent"); }

}  // namespace alloc_failure

namespace Quendix {
namespace Core {
namespace {

using alloc_failure::Mode;
using alloc_failure::Scope;
using test_support::RunOnOtherThread;
using test_support::Signal;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;

constexpr auto kWait = std::chrono::seconds(10);
// Far more allocations than any operation here makes: a loop that gets this
// far means the try never completes.
constexpr unsigned long kMaxTries = 10000;

// The table's kinds in table order.
const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds = {IComputingResource::CPU, IComputingResource::NVENC,
                                                 IComputingResource::IM, IComputingResource::VT_HW,
                                                 IComputingResource::AMFENC};
  return kinds;
}

// Three requests, and the records of their grant on a free table: a partial
// grant that gets less than asked, and two requests of one kind.
Records Requests(size_t count) {
  const Records all = {
      {IComputingResource::NVENC, 1}, {IComputingResource::IM, 5, true}, {IComputingResource::NVENC, 1}};
  return Records(all.begin(), all.begin() + count);
}

Records Granted(size_t count) {
  const Records all = {{IComputingResource::NVENC, 1, false, 1},
                       {IComputingResource::IM, 2, true, 2},
                       {IComputingResource::NVENC, 1, false, 1}};
  return Records(all.begin(), all.begin() + count);
}

struct Event {
  bool taken;  // OnTaken, else OnFreed
  Records records;
};

bool operator==(const Event& a, const Event& b) { return a.taken == b.taken && a.records == b.records; }
bool operator!=(const Event& a, const Event& b) { return !(a == b); }

void PrintTo(const Event& e, std::ostream* os) {
  *os << (e.taken ? "OnTaken" : "OnFreed") << ::testing::PrintToString(e.records);
}

Event Taken(const Records& records) { return {true, records}; }
Event Freed(const Records& records) { return {false, records}; }

// Keeps what it hears, in order, from whatever thread calls it.
class Recorder : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records& records) override { Add(Taken(records)); }
  void OnFreed(const Records& records) override { Add(Freed(records)); }

  // Waits for `last`, then hands over and forgets everything heard up to it.
  std::vector<Event> Until(const Event& last) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = [&] { return std::find(m_events.begin(), m_events.end(), last); };
    if (!m_changed.wait_for(lock, kWait, [&] { return found() != m_events.end(); })) {
      ADD_FAILURE() << "never heard " << ::testing::PrintToString(last);
      return TakeAll();
    }
    const auto end = found() + 1;
    std::vector<Event> heard(m_events.begin(), end);
    m_events.erase(m_events.begin(), end);
    return heard;
  }

  // Hands over and forgets everything heard so far, without waiting.
  std::vector<Event> Drain() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return TakeAll();
  }

 private:
  std::vector<Event> TakeAll() {
    std::vector<Event> all;
    all.swap(m_events);
    return all;
  }

  void Add(Event event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(event));
    m_changed.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Event> m_events;
};

// Keeps the ERROR lines that glog writes.
class ErrorSink : public google::LogSink {
 public:
  using google::LogSink::send;
  void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
            const char* message, size_t length) override {
    if (severity != google::GLOG_ERROR) {
      return;
    }
    // The capture is the test's own work, not the code's under test.
    alloc_failure::Exempt exempt;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(message, length);
  }

  std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> lines;
    lines.swap(m_lines);
    return lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// From another thread: every kind's whole capacity is granted at once and
// not one unit more. Returns the records of that grant, whose OnTaken and
// OnFreed follow everything posted before.
Records ProbeTable(CapacityBroker& broker) {
  Records full;
  for (const std::string& kind : Kinds()) {
    full.push_back(Request{kind, broker.GetMaxResource(kind)});
  }
  Records granted;
  RunOnOtherThread(kWait, [&] {
    Handle all;
    ASSERT_NO_THROW(all = broker.Take(full)) << "units were lost";
    for (const std::string& kind : Kinds()) {
      EXPECT_THROW(broker.Take(Request{kind, 1}), NotEnoughResource) << "a unit of " << kind << " came back twice";
    }
    granted = all->GetRecords();
  });
  return granted;
}

void ExpectBadAlloc(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected std::bad_alloc, got: " << e.what();
  } catch (...) {
    ADD_FAILURE() << "expected std::bad_alloc, got an exception of unknown type";
  }
}

// Tries `operation` with its n-th allocation failing, n = 1, 2, ..., until a
// try completes without reaching it. After each try in which the failure
// fired, checks that what escaped is std::bad_alloc and calls
// `afterFailure(error)` with it (null when nothing escaped), disarmed; stops
// at the first try that fails the test. Returns the number of failed tries.
template <typename Operation, typename AfterFailure>
unsigned long FailEachAllocation(Scope scope, Mode mode, Operation operation, AfterFailure afterFailure) {
  for (unsigned long n = 1; n <= kMaxTries; ++n) {
    std::exception_ptr error;
    alloc_failure::Arm(n, scope, mode);
    try {
      operation();
    } catch (...) {
      error = std::current_exception();
    }
    if (!alloc_failure::Disarm()) {
      if (error) {
        ADD_FAILURE() << "failed although no allocation failed, at try " << n;
        ExpectBadAlloc(error);
      }
      return n - 1;
    }
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
    if (error) {
      ExpectBadAlloc(error);
    }
    afterFailure(error);
    // The first try that goes wrong tells the story; the later ones would
    // start from a broken state.
    if (::testing::Test::HasFailure()) {
      return n;
    }
  }
  ADD_FAILURE() << "still failing after " << kMaxTries << " tries";
  return kMaxTries;
}

// The subscribers that heard `event`, who must be the first ones: a
// notification's tasks are posted in subscription order and stop at the
// first failure.
size_t HeardByFirst(const std::vector<std::vector<Event>>& heard, const Event& event) {
  const auto hears = [&](size_t i) { return std::find(heard[i].begin(), heard[i].end(), event) != heard[i].end(); };
  size_t first = 0;
  while (first < heard.size() && hears(first)) {
    ++first;
  }
  for (size_t i = first; i < heard.size(); ++i) {
    EXPECT_FALSE(hears(i)) << "subscriber " << i << " heard " << ::testing::PrintToString(event) << " but subscriber "
                           << first << " did not";
  }
  return first;
}

// Each outcome is a failed try's: -1 when nothing was posted, else how many
// subscribers heard the event. Some try must have failed after each number
// of tasks posted, or the failures in the middle of a posting went untried.
void ExpectEveryPrefix(const std::vector<int>& outcomes, size_t subscribers) {
  for (size_t first = 0; first < subscribers; ++first) {
    EXPECT_THAT(outcomes, Contains(static_cast<int>(first))) << "no try failed after " << first << " tasks";
  }
}

// Where the self-tests store what they allocate, so that the compiler cannot
// leave an allocation out.
void* volatile g_sink;

// Under the sanitizers' allocators too: were the replacement not in effect,
// every failure below would pass unseen.
TEST(AllocFailureTest, ArmedAllocationFailsInEveryForm) {
  struct alignas(64) Wide {
    char bytes[64];
  };
  const struct {
    int line;
    bool nothrow;
    size_t alignment;
    std::function<void*()> allocate;
    std::function<void(void*)> release;
  } kCases[] = {
      {__LINE__, false, alignof(int), [] { return new int(7); }, [](void* p) { delete static_cast<int*>(p); }},
      {__LINE__, false, alignof(int), [] { return new int[3]; }, [](void* p) { delete[] static_cast<int*>(p); }},
      {__LINE__, false, 64, [] { return new Wide; }, [](void* p) { delete static_cast<Wide*>(p); }},
      {__LINE__, false, 64, [] { return new Wide[2]; }, [](void* p) { delete[] static_cast<Wide*>(p); }},
      {__LINE__, true, alignof(int), [] { return new (std::nothrow) int(7); },
       [](void* p) { delete static_cast<int*>(p); }},
      {__LINE__, true, alignof(int), [] { return new (std::nothrow) int[3]; },
       [](void* p) { delete[] static_cast<int*>(p); }},
      {__LINE__, true, 64, [] { return new (std::nothrow) Wide; }, [](void* p) { delete static_cast<Wide*>(p); }},
      {__LINE__, true, 64, [] { return new (std::nothrow) Wide[2]; }, [](void* p) { delete[] static_cast<Wide*>(p); }},
      {__LINE__, false, 1, [] { return ::operator new(0); }, [](void* p) { ::operator delete(p); }},
  };
  int unset = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    void* block = &unset;
    bool threw = false;
    alloc_failure::Arm(1);
    try {
      block = c.allocate();
      g_sink = block;
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_TRUE(alloc_failure::Disarm());
    EXPECT_EQ(threw, !c.nothrow);
    EXPECT_EQ(block == nullptr, c.nothrow);

    block = c.allocate();
    g_sink = block;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.alignment, 0u);
    c.release(block);
  }
}

TEST(AllocFailureTest, CountsFromArming) {
  const struct {
    int line;
    unsigned long n;
    Mode mode;
    std::vector<bool> fails;  // of the allocations from the arming on
  } kCases[] = {
      {__LINE__, 1, Mode::kOnce, {true, false, false}},
      {__LINE__, 3, Mode::kOnce, {false, false, true, false, false}},
      {__LINE__, 3, Mode::kPersistent, {false, false, true, true, true}},
      {__LINE__, 4, Mode::kOnce, {false, false, false}},  // armed beyond: nothing fires
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std::vector<bool> fails;
    fails.reserve(c.fails.size());
    alloc_failure::Arm(c.n, Scope::kThisThread, c.mode);
    for (size_t i = 0; i < c.fails.size(); ++i) {
      int* block = new (std::nothrow) int(1);
      g_sink = block;
      fails.push_back(block == nullptr);
      delete block;
    }
    EXPECT_EQ(alloc_failure::Disarm(), c.n <= c.fails.size());
    EXPECT_EQ(fails, c.fails);
    int* block = new (std::nothrow) int(1);
    g_sink = block;
    EXPECT_NE(block, nullptr) << "left armed";
    delete block;
  }
}

TEST(AllocFailureTest, ScopeDecidesWhoseAllocationsCount) {
  const struct {
    int line;
    Scope scope;
    bool otherThreadFails;
  } kCases[] = {
      {__LINE__, Scope::kThisThread, false},
      {__LINE__, Scope::kAnyThread, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Signal armed;
    bool failed = false;
    // Started before the arming: starting a thread allocates on this one.
    std::thread other([&] {
      EXPECT_TRUE(armed.WaitFor(kWait));
      int* block = new (std::nothrow) int(1);
      g_sink = block;
      failed = block == nullptr;
      delete block;
    });
    alloc_failure::Arm(1, c.scope);
    armed.Set();
    other.join();
    EXPECT_EQ(alloc_failure::Disarm(), c.otherThreadFails);
    EXPECT_EQ(failed, c.otherThreadFails);
  }
}

TEST(AllocFailureTest, ExemptAllocationsNeitherCountNorFail) {
  int* exempted = nullptr;
  alloc_failure::Arm(1);
  {
    alloc_failure::Exempt exempt;
    exempted = new (std::nothrow) int(1);
    g_sink = exempted;
  }
  int* counted = new (std::nothrow) int(1);
  g_sink = counted;
  EXPECT_TRUE(alloc_failure::Disarm());
  EXPECT_NE(exempted, nullptr);
  EXPECT_EQ(counted, nullptr);
  delete exempted;
}

// Construction is counted on every thread: the pool's worker is started
// inside the constructor, and the process has no other thread then.
TEST(BrokerConstructionTest, FailedConstructionLeavesNoBroker) {
  boost::intrusive_ptr<CapacityBroker> broker;
  const unsigned long failures = FailEachAllocation(
      Scope::kAnyThread, Mode::kOnce, [&] { broker.reset(new CapacityBroker); },
      [&](const std::exception_ptr& error) {
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(broker, nullptr);
        // The instance counter is back where it was: a new broker is built,
        // whole, and is the only one.
        boost::intrusive_ptr<CapacityBroker> next;
        ASSERT_NO_THROW(next.reset(new CapacityBroker));
        ProbeTable(*next);
        EXPECT_THROW(CapacityBroker(), Exception);
      });
  EXPECT_GT(failures, 0u);
  ASSERT_NE(broker, nullptr);
  ProbeTable(*broker);
  EXPECT_THROW(CapacityBroker(), Exception);
}

TEST(BrokerConstructionTest, RefusalThatRunsOutOfMemoryStillRestoresTheCounter) {
  boost::intrusive_ptr<CapacityBroker> first(new CapacityBroker);
  std::string description;
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, Mode::kOnce,
      [&] {
        try {
          boost::intrusive_ptr<CapacityBroker> second(new CapacityBroker);
        } catch (const Exception& e) {
          description = *boost::get_error_info<TagDescription>(e);
        }
      },
      [&](const std::exception_ptr& error) {
        EXPECT_NE(error, nullptr);
        ProbeTable(*first);
      });
  EXPECT_GT(failures, 0u);
  EXPECT_EQ(description, "CapacityBroker must be only one instance");
  first.reset();
  boost::intrusive_ptr<CapacityBroker> next;
  ASSERT_NO_THROW(next.reset(new CapacityBroker));
  ProbeTable(*next);
}

// A broker with subscribers, and the ERROR lines written while it lives.
class BrokerUnderFailureTest : public ::testing::Test {
 protected:
  BrokerUnderFailureTest() : m_broker(new CapacityBroker) { google::AddLogSink(&m_errors); }
  ~BrokerUnderFailureTest() override { google::RemoveLogSink(&m_errors); }

  void Subscribe(size_t count) {
    m_subscribers = count;
    for (size_t i = 0; i < count; ++i) {
      m_broker->GetEventPublisher().Subscribe(&m_recorders[i]);
    }
  }

  // What each subscriber heard before the probe of the table, which is
  // checked on the way.
  std::vector<std::vector<Event>> HeardBeforeProbe() {
    const Records probe = ProbeTable(*m_broker);
    std::vector<std::vector<Event>> heard;
    if (probe.empty()) {
      return heard;  // the probe failed, and posted nothing to wait for
    }
    for (size_t i = 0; i < m_subscribers; ++i) {
      std::vector<Event> events = m_recorders[i].Until(Freed(probe));
      if (events.size() < 2 || events[events.size() - 2] != Taken(probe)) {
        ADD_FAILURE() << "subscriber " << i << " heard " << ::testing::PrintToString(events);
        heard.emplace_back();
        continue;
      }
      events.resize(events.size() - 2);
      heard.push_back(std::move(events));
    }
    return heard;
  }

  ErrorSink m_errors;
  Recorder m_recorders[3];  // before the broker, whose destruction runs queued notifications
  size_t m_subscribers = 0;
  boost::intrusive_ptr<CapacityBroker> m_broker;
};

// Requests, subscribers, and glog's verbosity: at 30 the broker writes its
// log lines in the middle of the grant and of the return.
using TakeCase = std::tuple<size_t, size_t, int>;

class TakeUnderFailureTest : public BrokerUnderFailureTest, public ::testing::WithParamInterface<TakeCase> {
 protected:
  void SetUp() override { FLAGS_v = std::get<2>(GetParam()); }
  void TearDown() override { FLAGS_v = 0; }
};

// Counted on the calling thread only: the pool runs notification tasks
// meanwhile, at its own pace, and its allocations would make the count
// differ from try to try.
//
// A failure before the grant is complete is rolled back under the lock and
// posts nothing. A failure while OnTaken is posted leaves the tasks already
// posted in place: the first subscribers hear OnTaken, the failing one and
// those after it do not. Then the handle dies on its way out of Take and
// returns its units through Free like any released handle, so every
// subscriber hears OnFreed, those that never heard OnTaken included. No
// failure comes after the whole posting: a grant that every subscriber
// heard of is not taken back.
//
// A thread keeps the memory of the handles that it destroyed for its next
// grants, and every try but the first would find some there: the handle is
// made and dropped once before the tries, so that each try allocates the
// same. The handle's own allocation failing is tried on fresh threads below.
TEST_P(TakeUnderFailureTest, FailedTakeTakesNothing) {
  const size_t count = std::get<0>(GetParam());
  const Records requests = Requests(count);
  m_broker->Take(requests);
  Subscribe(std::get<1>(GetParam()));
  const Event taken = Taken(Granted(count));
  const Event freed = Freed(Granted(count));
  std::vector<int> outcomes;
  Handle handle;
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, Mode::kOnce, [&] { handle = m_broker->Take(requests); },
      [&](const std::exception_ptr& error) {
        EXPECT_NE(error, nullptr) << "Take hid an allocation failure";
        handle.reset();
        const std::vector<std::vector<Event>> heard = HeardBeforeProbe();
        for (const std::vector<Event>& events : heard) {
          EXPECT_THAT(events, AnyOf(IsEmpty(), ElementsAre(freed), ElementsAre(taken, freed)));
        }
        const size_t tookBy = HeardByFirst(heard, taken);
        const size_t freedBy = HeardByFirst(heard, freed);
        if (freedBy == 0) {
          EXPECT_EQ(tookBy, 0u);
          outcomes.push_back(-1);
        } else {
          EXPECT_EQ(freedBy, m_subscribers);
          EXPECT_LT(tookBy, m_subscribers);
          outcomes.push_back(static_cast<int>(tookBy));
        }
      });
  EXPECT_GT(failures, 0u);
  EXPECT_THAT(outcomes, Contains(-1)) << "no try failed before the posting";
  ExpectEveryPrefix(outcomes, m_subscribers);
  EXPECT_THAT(m_errors.TakeLines(), IsEmpty());

  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->GetRecords(), taken.records);
  handle.reset();
  for (const std::vector<Event>& events : HeardBeforeProbe()) {
    EXPECT_THAT(events, ElementsAre(taken, freed));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeUnderFailureTest,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Values(0, 1, 3),
                                            ::testing::Values(0, 30)),
                         [](const ::testing::TestParamInfo<TakeCase>& info) {
                           return "requests" + std::to_string(std::get<0>(info.param)) + "_subscribers" +
                                  std::to_string(std::get<1>(info.param)) + "_v" +
                                  std::to_string(std::get<2>(info.param));
                         });

// On a thread that has never destroyed a handle, the handle's memory comes
// from the heap first; its allocation failing, or the copy of the requests
// after it, takes nothing and posts nothing.
TEST_F(BrokerUnderFailureTest, FailedHandleAllocationOnAFreshThreadTakesNothing) {
  Subscribe(1);
  const Records requests = Requests(2);
  for (unsigned long n : {1ul, 2ul}) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
    RunOnOtherThread(kWait, [&] {
      std::exception_ptr error;
      alloc_failure::Arm(n, Scope::kThisThread, Mode::kOnce);
      try {
        m_broker->Take(requests);
      } catch (...) {
        error = std::current_exception();
      }
      EXPECT_TRUE(alloc_failure::Disarm());
      ExpectBadAlloc(error);
    });
    EXPECT_THAT(HeardBeforeProbe(), ElementsAre(IsEmpty()));
  }
}

// A refusal allocates too (the long kind name, the exception's details), with
// units of the earlier requests taken: whatever fails, they go back.
TEST_F(BrokerUnderFailureTest, RefusalThatRunsOutOfMemoryGivesBackWhatItTook) {
  Subscribe(1);
  const Records requests = {
      {IComputingResource::NVENC, 1}, {IComputingResource::IM, 2}, {"NoSuchKindWithALongName", 1}};
  bool refused = false;
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, Mode::kOnce,
      [&] {
        try {
          m_broker->Take(requests);
        } catch (const NotEnoughResource&) {
          refused = true;
        }
      },
      [&](const std::exception_ptr& error) {
        EXPECT_NE(error, nullptr);
        EXPECT_THAT(HeardBeforeProbe(), ElementsAre(IsEmpty()));
      });
  EXPECT_GT(failures, 0u);
  EXPECT_TRUE(refused);
  EXPECT_THAT(HeardBeforeProbe(), ElementsAre(IsEmpty()));
}

// A broker under failure whose case, a tuple, holds glog's verbosity second.
template <typename Case>
class VerbosityCaseTest : public BrokerUnderFailureTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override { FLAGS_v = std::get<1>(this->GetParam()); }
  void TearDown() override { FLAGS_v = 0; }
};

// Subscribers, verbosity, and whether the allocations after the failing one
// fail too, the ERROR report's own included.
using ReleaseCase = std::tuple<size_t, int, Mode>;
using ReleaseUnderFailureTest = VerbosityCaseTest<ReleaseCase>;

// Counted on the releasing thread, which runs Free. Nothing may leave the
// destructor (it would end the process); the units are back before anything
// that can fail; the failure is reported at ERROR; and, as for any posting
// that fails, the first subscribers may have heard OnFreed and the others
// will not. Without subscribers, the release must not allocate at all.
TEST_P(ReleaseUnderFailureTest, UnitsComeBackAndTheFailureIsLogged) {
  Subscribe(std::get<0>(GetParam()));
  const Event taken = Taken(Granted(3));
  const Event freed = Freed(Granted(3));
  std::vector<int> outcomes;
  Handle handle = m_broker->Take(Requests(3));
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, std::get<2>(GetParam()), [&] { handle.reset(); },
      [&](const std::exception_ptr& error) {
        EXPECT_EQ(error, nullptr);
        // Before InitGoogleLogging glog writes to stderr without allocating,
        // so the report is written even when every allocation fails.
        const std::vector<std::string> errors = m_errors.TakeLines();
        EXPECT_THAT(errors, ElementsAre(HasSubstr("std::bad_alloc")));
        const std::vector<std::vector<Event>> heard = HeardBeforeProbe();
        for (const std::vector<Event>& events : heard) {
          EXPECT_THAT(events, AnyOf(ElementsAre(taken), ElementsAre(taken, freed)));
        }
        const size_t freedBy = HeardByFirst(heard, freed);
        if (m_subscribers > 0) {
          EXPECT_LT(freedBy, m_subscribers);
        }
        outcomes.push_back(static_cast<int>(freedBy));
        handle = m_broker->Take(Requests(3));
      });
  if (m_subscribers == 0) {
    // Nothing to post: the release allocates nothing, so no try can fail.
    EXPECT_EQ(failures, 0u);
  } else {
    EXPECT_GT(failures, 0u);
  }
  ExpectEveryPrefix(outcomes, m_subscribers);
  EXPECT_EQ(handle, nullptr);
  EXPECT_THAT(m_errors.TakeLines(), IsEmpty());
  for (const std::vector<Event>& events : HeardBeforeProbe()) {
    EXPECT_THAT(events, ElementsAre(taken, freed));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReleaseUnderFailureTest,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Values(0, 30),
                                            ::testing::Values(Mode::kOnce, Mode::kPersistent)),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                           return "subscribers" + std::to_string(std::get<0>(info.param)) + "_v" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) == Mode::kOnce ? "_once" : "_persistent");
                         });

// Subscribers and glog's verbosity: at 30 a wait that has drawn its units
// writes the requested lines of Take before it grants. glog writes a line in
// memory of its own, without allocating, so no try fails in those lines
// today; should writing them ever allocate, the tries reach that too.
using WaitCase = std::tuple<size_t, int>;
using WaitUnderFailureTest = VerbosityCaseTest<WaitCase>;

// A TakeFor that waits until a return serves it, with each allocation of its
// thread failing in turn: before it waits, while it waits, after it has drawn
// its units, while its grant is posted. Each try runs on a fresh thread, whose
// allocations are the only ones counted, and the return comes only once the
// wait is counted as waiting, so that every try allocates the same. Whatever
// fails, nothing is lost: the wait has left the queue, every unit is back
// once the grant (if any) is gone, and the subscribers heard what a failed
// Take may post.
TEST_P(WaitUnderFailureTest, EveryUnitComesBackWhateverFails) {
  Subscribe(std::get<0>(GetParam()));
  const Records requests = {{IComputingResource::IM, 1}, {IComputingResource::NVENC, 1}};
  const Event blockingTaken = Taken({{IComputingResource::NVENC, 2, false, 1}});
  const Event blockingFreed = Freed({{IComputingResource::NVENC, 2, false, 1}});
  const Event taken = Taken({{IComputingResource::IM, 1, false, 2}, {IComputingResource::NVENC, 1, false, 1}});
  const Event freed = Freed(taken.records);
  unsigned long failures = 0;
  for (unsigned long n = 1; n <= kMaxTries; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
    Handle blocking = m_broker->Take(Request{IComputingResource::NVENC, 2});
    Handle grant;
    std::exception_ptr error;
    bool fired = false;
    Signal done;
    std::thread waiter([&] {
      alloc_failure::Arm(n, Scope::kThisThread, Mode::kOnce);
      try {
        grant = m_broker->TakeFor(requests, std::chrono::seconds(60));
      } catch (...) {
        error = std::current_exception();
      }
      fired = alloc_failure::Disarm();
      done.Set();
    });
    const auto waitingBound = std::chrono::steady_clock::now() + kWait;
    while (m_broker->GetUsage()[1].waiting == 0 && !done.WaitFor(std::chrono::seconds(0))) {
      if (std::chrono::steady_clock::now() > waitingBound) {
        ADD_FAILURE() << "TakeFor neither waited nor ended";
        break;
      }
      std::this_thread::yield();
    }
    blocking.reset();
    if (!done.WaitFor(kWait)) {
      ADD_FAILURE() << "TakeFor was not served";
      std::fflush(stdout);
      std::abort();
    }
    waiter.join();
    if (!fired) {
      EXPECT_EQ(error, nullptr) << "failed although no allocation failed";
      ASSERT_NE(grant, nullptr);
      EXPECT_EQ(grant->GetRecords(), taken.records);
      grant.reset();
      for (const std::vector<Event>& events : HeardBeforeProbe()) {
        EXPECT_THAT(events, ElementsAre(blockingTaken, blockingFreed, taken, freed));
      }
      break;
    }
    ++failures;
    if (error) {
      ExpectBadAlloc(error);
    }
    grant.reset();
    for (const ResourceUsage& usage : m_broker->GetUsage()) {
      EXPECT_EQ(usage.waiting, 0u) << usage.type;
    }
    std::vector<std::vector<Event>> heard = HeardBeforeProbe();
    for (std::vector<Event>& events : heard) {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[0], blockingTaken);
      EXPECT_EQ(events[1], blockingFreed);
      events.erase(events.begin(), events.begin() + 2);
      EXPECT_THAT(events, AnyOf(IsEmpty(), ElementsAre(freed), ElementsAre(taken, freed)));
    }
    // A grant whose posting failed is taken back, and every subscriber
    // hears its units go.
    const size_t tookBy = HeardByFirst(heard, taken);
    const size_t freedBy = HeardByFirst(heard, freed);
    if (freedBy == 0) {
      EXPECT_EQ(tookBy, 0u);
    } else {
      EXPECT_EQ(freedBy, m_subscribers);
    }
    EXPECT_THAT(m_errors.TakeLines(), IsEmpty());
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitUnderFailureTest,
                         ::testing::Combine(::testing::Values(0, 1, 3), ::testing::Values(0, 30)),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return "subscribers" + std::to_string(std::get<0>(info.param)) + "_v" +
                                  std::to_string(std::get<1>(info.param));
                         });

// An asynchronous wait served by a return, with each allocation of the
// returning thread failing in turn, with no subscriber and with one (whose
// OnTaken of the grant is posted before the completion). Whatever fails, the
// completion runs once and soon, not at the wait's deadline an hour away: on
// the notification thread, or, when its posting failed, on the broker's
// timing thread with that failure, its units back.
class AsyncUnderFailureTest : public ::testing::TestWithParam<bool> {};

TEST_P(AsyncUnderFailureTest, ACompletionWhosePostingFailedRunsAtOnce) {
  Recorder recorder;
  const boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  if (GetParam()) {
    broker->GetEventPublisher().Subscribe(&recorder);
  }
  unsigned long failures = 0;
  for (unsigned long n = 1; n <= kMaxTries; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " failed");
    Handle blocking = broker->Take(Request{IComputingResource::NVENC, 2});
    struct Ended {
      std::mutex mutex;
      int runs = 0;
      bool granted = false;
      bool outOfMemory = false;
      Signal done;
    } ended;
    broker->TakeAsync({{IComputingResource::NVENC, 1}}, std::chrono::hours(1),
                      [&ended](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                        bool outOfMemory = false;
                        try {
                          if (refusal) {
                            std::rethrow_exception(refusal);
                          }
                        } catch (const std::bad_alloc&) {
                          outOfMemory = true;
                        } catch (...) {
                        }
                        {
                          std::lock_guard<std::mutex> lock(ended.mutex);
                          ++ended.runs;
                          ended.granted = grant.handle != nullptr;
                          ended.outOfMemory = outOfMemory;
                        }
                        ended.done.Set();
                      });
    ASSERT_EQ(broker->GetUsage()[1].waiting, 1u);
    alloc_failure::Arm(n, Scope::kThisThread, Mode::kOnce);
    blocking.reset();
    const bool fired = alloc_failure::Disarm();
    ASSERT_TRUE(ended.done.WaitFor(kWait)) << "the completion did not run";
    {
      std::lock_guard<std::mutex> lock(ended.mutex);
      EXPECT_EQ(ended.runs, 1);
      EXPECT_NE(ended.granted, ended.outOfMemory);
      if (!fired) {
        EXPECT_TRUE(ended.granted);
      }
    }
    // The grant goes with the completion; whatever failed, every unit comes
    // back.
    const auto backBound = std::chrono::steady_clock::now() + kWait;
    while (broker->GetUsage()[1].inUse != 0 && std::chrono::steady_clock::now() < backBound) {
      std::this_thread::yield();
    }
    EXPECT_EQ(broker->GetUsage()[1].inUse, 0u);
    if (!fired || ::testing::Test::HasFailure()) {
      break;
    }
    ++failures;
  }
  EXPECT_GT(failures, 0u);
  broker->GetEventPublisher().Unsubscribe(&recorder);
}

INSTANTIATE_TEST_SUITE_P(Subscribers, AsyncUnderFailureTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OneSubscriber" : "NoSubscriber";
                         });

// Runs each task at once, on the posting thread, so that a handler list's
// contents show as soon as Notify returns.
struct InlinePolicy {
  void Execute(std::function<void()> task) { task(); }
};

// The list logs nothing, so only the default verbosity is run; counted on
// the calling thread, which makes every allocation of Subscribe.
TEST(SubscribeUnderFailureTest, FailedSubscribeLeavesTheListAsItWas) {
  Recorder recorders[5];
  EventHandlerList<ICapacityBrokerEvent, InlinePolicy> list;
  EventPublisher<ICapacityBrokerEvent>& publisher = list;
  const Records marker = Granted(1);
  unsigned long failures = 0;
  for (size_t added = 0; added < 5; ++added) {
    SCOPED_TRACE(added);
    failures += FailEachAllocation(
        Scope::kThisThread, Mode::kOnce, [&] { publisher.Subscribe(&recorders[added]); },
        [&](const std::exception_ptr& error) {
          EXPECT_NE(error, nullptr);
          // From another thread, which a lock left held would block: exactly
          // the handlers subscribed before hear it.
          RunOnOtherThread(
              kWait, [&] { list.Notify(std::bind(&ICapacityBrokerEvent::OnTaken, std::placeholders::_1, marker)); });
          for (size_t i = 0; i <= added; ++i) {
            SCOPED_TRACE(i);
            const std::vector<Event> expected = i < added ? std::vector<Event>{Taken(marker)} : std::vector<Event>{};
            EXPECT_EQ(recorders[i].Drain(), expected);
          }
        });
  }
  EXPECT_GT(failures, 0u);
  list.Notify(std::bind(&ICapacityBrokerEvent::OnFreed, std::placeholders::_1, marker));
  for (Recorder& recorder : recorders) {
    EXPECT_THAT(recorder.Drain(), ElementsAre(Freed(marker)));
  }
}

// A list of its own, with the broker's pool policy, so that the pool's copy
// of each task fails too. Counted on the posting thread: the pool runs the
// posted tasks meanwhile.
TEST(NotifyUnderFailureTest, PostedTasksStayAndLaterHandlersGetNone) {
  Recorder recorders[3];  // before the list, whose pool runs what is queued when it dies
  EventHandlerList<ICapacityBrokerEvent, ThreadPoolExecutePolicy<1>> list;
  for (Recorder& recorder : recorders) {
    list.Subscribe(&recorder);
  }
  const Event event = Taken(Granted(3));
  const Event marker = Freed(Granted(1));
  std::vector<int> outcomes;
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, Mode::kOnce,
      [&] { list.Notify(std::bind(&ICapacityBrokerEvent::OnTaken, std::placeholders::_1, event.records)); },
      [&](const std::exception_ptr& error) {
        EXPECT_NE(error, nullptr);
        // The pool runs tasks in posting order: once every handler has the
        // marker, whatever the failed try posted has run.
        RunOnOtherThread(kWait, [&] {
          list.Notify(std::bind(&ICapacityBrokerEvent::OnFreed, std::placeholders::_1, marker.records));
        });
        std::vector<std::vector<Event>> heard;
        for (Recorder& recorder : recorders) {
          std::vector<Event> events = recorder.Until(marker);
          EXPECT_THAT(events, AnyOf(ElementsAre(marker), ElementsAre(event, marker)));
          heard.push_back(std::move(events));
        }
        const size_t first = HeardByFirst(heard, event);
        EXPECT_LT(first, heard.size());
        outcomes.push_back(static_cast<int>(first));
      });
  EXPECT_GT(failures, 0u);
  ExpectEveryPrefix(outcomes, 3);
  for (Recorder& recorder : recorders) {
    EXPECT_THAT(recorder.Until(event), ElementsAre(event));
  }
}

// A pool whose second or later worker cannot be started stops the ones it
// started (the leak checker sees a thread left behind) and passes the failure on.
TEST(ThreadPoolUnderFailureTest, FailedConstructionLeavesNoWorker) {
  const unsigned long failures = FailEachAllocation(
      Scope::kThisThread, Mode::kOnce, [] { ThreadPool pool(4); },
      [](const std::exception_ptr& error) { EXPECT_NE(error, nullptr); });
  EXPECT_GE(failures, 4u);
}

// A host that logs what() while memory is short still gets a text.
TEST(ExceptionUnderFailureTest, WhatStillAnswers) {
  NotEnoughResource refusal;
  refusal << ComputingResourceException::TagResourceType(std::string(64, 'x'));
  alloc_failure::Arm(1, Scope::kThisThread, Mode::kPersistent);
  const char* text = refusal.what();
  EXPECT_TRUE(alloc_failure::Disarm());
  EXPECT_STREQ(text, "Quendix::Exception");
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
