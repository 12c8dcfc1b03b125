#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/ICapacityBrokerEvent.h"
#include "Core/CapacityBroker/Request.h"
#include "Core/Events/EventHandlerList.h"
#include "Core/Host/IComputingResource.h"
#include "OtherThread.h"
#include "RequestPrinter.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::RunOnOtherThread;
using test_support::Signal;
using ::testing::IsEmpty;

constexpr std::chrono::seconds kTimeout(30);

struct ExecuteFailed : std::runtime_error {
  ExecuteFailed() : std::runtime_error("Execute failed") {}
};

// What every RecordingPolicy of a test shares: the list builds its policy
// itself, so the test reaches it through g_policyState.
struct PolicyState {
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;  // guarded by mutex
  int executeCalls = 0;                      // guarded by mutex
  int failingCall = 0;                       // the Execute call, counted from 1, that throws; 0 for none
};

PolicyState* g_policyState = nullptr;

// Keeps the posted tasks instead of running them, so that a test decides when
// and whether they run.
class RecordingPolicy {
 public:
  void Execute(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(g_policyState->mutex);
    if (++g_policyState->executeCalls == g_policyState->failingCall) {
      throw ExecuteFailed();
    }
    g_policyState->tasks.push_back(std::move(task));
  }
};

using List = EventHandlerList<ICapacityBrokerEvent, RecordingPolicy>;

struct Call {
  char handler;
  bool freed;
  std::vector<Request> records;
  const std::vector<Request>* given;  // the vector that the call received
};

// Handlers are only called by tasks that the test runs on its own thread.
class RecordingHandler : public ICapacityBrokerEvent {
 public:
  RecordingHandler(char name, std::vector<Call>* calls) : m_name(name), m_calls(calls) {}

  void OnTaken(const std::vector<Request>& records) override { m_calls->push_back({m_name, false, records, &records}); }
  void OnFreed(const std::vector<Request>& records) override { m_calls->push_back({m_name, true, records, &records}); }

 private:
  char m_name;
  std::vector<Call>* m_calls;
};

// A call object whose records the caller can still change after posting it.
struct FreedCall {
  std::vector<Request> records;
  void operator()(ICapacityBrokerEvent* handler) const { handler->OnFreed(records); }
};

std::vector<Request> SomeRecords() {
  return {{IComputingResource::NVENC, 2, false, 1}, {IComputingResource::IM, 1, true, 2}};
}

auto Taken(const std::vector<Request>& records) {
  return std::bind(&ICapacityBrokerEvent::OnTaken, std::placeholders::_1, records);
}

class EventHandlerListTest : public ::testing::Test {
 protected:
  EventHandlerListTest() { g_policyState = &m_policy; }
  ~EventHandlerListTest() override { g_policyState = nullptr; }

  size_t PendingTasks() {
    std::lock_guard<std::mutex> lock(m_policy.mutex);
    return m_policy.tasks.size();
  }

  // Runs the tasks posted so far, in posting order, and drops them.
  void RunTasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(m_policy.mutex);
      tasks.swap(m_policy.tasks);
    }
    for (const auto& task : tasks) {
      task();
    }
  }

  // The handlers called since the last call of this, in call order.
  std::string TakeCalledHandlers() {
    std::string names;
    for (const Call& call : m_calls) {
      names += call.handler;
    }
    m_calls.clear();
    return names;
  }

  void SubscribeABC(List& list) {
    list.Subscribe(&m_a);
    list.Subscribe(&m_b);
    list.Subscribe(&m_c);
  }

  PolicyState m_policy;
  std::vector<Call> m_calls;
  RecordingHandler m_a{'A', &m_calls};
  RecordingHandler m_b{'B', &m_calls};
  RecordingHandler m_c{'C', &m_calls};
  RecordingHandler m_d{'D', &m_calls};
  List m_list;
};

TEST_F(EventHandlerListTest, SubscriptionsDecideWhichHandlersOneEventReachesAndInWhatOrder) {
  struct Case {
    int line;
    // "+A" subscribes A, "-A" unsubscribes it; "0" stands for a null handler.
    const char* operations;
    const char* reached;
  };
  const Case kCases[] = {
      {__LINE__, "", ""},
      {__LINE__, "+A +B +C", "ABC"},
      {__LINE__, "+A +B +C -B +B", "ACB"},
      {__LINE__, "+A +B +C -A", "BC"},
      {__LINE__, "+A +B +C -C", "AB"},
      {__LINE__, "+A +A", "A"},
      {__LINE__, "+A +B +A", "AB"},
      {__LINE__, "+A +A -A", ""},
      {__LINE__, "+A +B -D", "AB"},
      {__LINE__, "-A", ""},
      {__LINE__, "+A -A -A +A", "A"},
      {__LINE__, "+0", ""},
      {__LINE__, "+A +0 +B", "AB"},
      {__LINE__, "+A -0", "A"},
  };
  const auto handler = [this](char name) -> ICapacityBrokerEvent* {
    switch (name) {
      case 'A':
        return &m_a;
      case 'B':
        return &m_b;
      case 'C':
        return &m_c;
      case 'D':
        return &m_d;
      default:
        return nullptr;
    }
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line << ": " << c.operations);
    List list;
    std::istringstream operations(c.operations);
    std::string operation;
    while (operations >> operation) {
      if (operation[0] == '+') {
        list.Subscribe(handler(operation[1]));
      } else {
        list.Unsubscribe(handler(operation[1]));
      }
    }
    list.Notify(Taken(SomeRecords()));
    EXPECT_EQ(PendingTasks(), std::string(c.reached).size());
    RunTasks();
    EXPECT_EQ(TakeCalledHandlers(), c.reached);
  }
}

TEST_F(EventHandlerListTest, NotifyWithoutHandlersPostsNothingAndLeavesTheListUsable) {
  m_list.Notify(Taken(SomeRecords()));
  EXPECT_EQ(PendingTasks(), 0u);
  EXPECT_EQ(m_policy.executeCalls, 0);

  RunOnOtherThread(kTimeout, [this] {
    m_list.Subscribe(&m_a);
    m_list.Notify(Taken(SomeRecords()));
  });
  RunTasks();
  EXPECT_EQ(TakeCalledHandlers(), "A");
}

TEST_F(EventHandlerListTest, EachTaskCallsTheBoundOperationWithRecordsOfItsOwn) {
  SubscribeABC(m_list);
  auto call = std::make_unique<FreedCall>(FreedCall{SomeRecords()});
  m_list.Notify(*call);
  call->records[0].amount = 99;
  call->records.pop_back();
  call.reset();

  RunTasks();
  ASSERT_EQ(m_calls.size(), 3u);
  std::set<const std::vector<Request>*> given;
  for (const Call& c : m_calls) {
    SCOPED_TRACE(::testing::Message() << "handler " << c.handler);
    EXPECT_TRUE(c.freed);
    EXPECT_EQ(c.records, SomeRecords());
    given.insert(c.given);
  }
  // All three tasks were alive while they ran, so one shared vector would
  // have shown as one address.
  EXPECT_EQ(given.size(), 3u);
}

TEST_F(EventHandlerListTest, HandlerUnsubscribedAfterPostingIsStillCalledForThatEvent) {
  m_list.Subscribe(&m_a);
  m_list.Subscribe(&m_b);
  m_list.Notify(Taken(SomeRecords()));
  m_list.Unsubscribe(&m_a);

  RunTasks();
  EXPECT_EQ(TakeCalledHandlers(), "AB");

  m_list.Notify(Taken(SomeRecords()));
  RunTasks();
  EXPECT_EQ(TakeCalledHandlers(), "B");
}

TEST_F(EventHandlerListTest, FailingExecuteStopsThePostingAndReleasesTheLocks) {
  struct Case {
    int line;
    int failingCall;
    const char* postedBeforeFailure;
  };
  const Case kCases[] = {
      {__LINE__, 1, ""},
      {__LINE__, 2, "A"},
      {__LINE__, 3, "AB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case at line " << c.line);
    List list;
    SubscribeABC(list);
    m_policy.executeCalls = 0;
    m_policy.failingCall = c.failingCall;
    EXPECT_THROW(list.Notify(Taken(SomeRecords())), ExecuteFailed);
    RunTasks();
    EXPECT_EQ(TakeCalledHandlers(), c.postedBeforeFailure);

    m_policy.failingCall = 0;
    RunOnOtherThread(kTimeout, [&] {
      list.Unsubscribe(&m_a);
      list.Subscribe(&m_a);
      list.Notify(Taken(SomeRecords()));
    });
    RunTasks();
    EXPECT_EQ(TakeCalledHandlers(), "BCA");
  }
}

TEST_F(EventHandlerListTest, DestructorLeavesTheRegisteredHandlersAlone) {
  auto list = std::make_unique<List>();
  list->Subscribe(&m_a);
  list->Notify(Taken(SomeRecords()));
  // Freed before the list goes: the destructor must not even look at it.
  auto gone = std::make_unique<RecordingHandler>('X', &m_calls);
  list->Subscribe(gone.get());
  gone.reset();

  list.reset();
  EXPECT_THAT(m_calls, IsEmpty());

  // A task needs nothing of the list that posted it.
  RunTasks();
  ASSERT_EQ(m_calls.size(), 1u);
  EXPECT_EQ(m_calls[0].handler, 'A');
  EXPECT_EQ(m_calls[0].records, SomeRecords());
}

// A handle to records that many tasks share, whose moved-from state shows no
// records: a task given a handle that was moved from hears an empty list.
struct SharedRecords {
  const std::vector<Request>& operator*() const {
    static const std::vector<Request> none;
    return records ? *records : none;
  }
  std::shared_ptr<const std::vector<Request>> records;
};

// NotifyShared hands every task the one argument: each handler reads the same
// records, whether the argument came as an rvalue (which only the last task
// may take over) or as an lvalue (which stays the caller's).
TEST_F(EventHandlerListTest, NotifySharedGivesEveryHandlerTheOneSharedArgument) {
  using Operation = void (ICapacityBrokerEvent::*)(const std::vector<Request>&);
  const struct {
    int line;
    Operation operation;
    bool freed;
    bool rvalue;
  } kCases[] = {
      {__LINE__, &ICapacityBrokerEvent::OnTaken, false, true},
      {__LINE__, &ICapacityBrokerEvent::OnFreed, true, true},
      {__LINE__, &ICapacityBrokerEvent::OnTaken, false, false},
      {__LINE__, &ICapacityBrokerEvent::OnFreed, true, false},
  };
  RecordingHandler* const handlers[] = {&m_a, &m_b, &m_c};
  for (const auto& c : kCases) {
    for (size_t count = 1; count <= 3; ++count) {
      SCOPED_TRACE(::testing::Message() << "case at line " << c.line << " with " << count << " handlers");
      List list;
      for (size_t i = 0; i < count; ++i) {
        list.Subscribe(handlers[i]);
      }
      SharedRecords shared{std::make_shared<const std::vector<Request>>(SomeRecords())};
      const std::vector<Request>* const sharedRecords = shared.records.get();
      if (c.rvalue) {
        list.NotifyShared(c.operation, std::move(shared));
      } else {
        list.NotifyShared(c.operation, shared);
        EXPECT_EQ(shared.records.get(), sharedRecords) << "the caller's argument was taken";
      }
      RunTasks();
      ASSERT_EQ(m_calls.size(), count);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_EQ(m_calls[i].handler, "ABC"[i]);
        EXPECT_EQ(m_calls[i].freed, c.freed);
        EXPECT_EQ(m_calls[i].records, SomeRecords());
        EXPECT_EQ(m_calls[i].given, sharedRecords) << "handler " << m_calls[i].handler << " read a copy";
      }
      m_calls.clear();
    }
  }
}

class EventHandlerListThreadsTest : public EventHandlerListTest, public ::testing::WithParamInterface<int> {};

TEST_P(EventHandlerListThreadsTest, TasksOfOneNotifyReachThePolicyTogether) {
  constexpr unsigned int kEventsPerThread = 200;
  const unsigned int threadCount = GetParam();
  SubscribeABC(m_list);
  Signal start;
  std::vector<std::thread> threads;
  for (unsigned int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_TRUE(start.WaitFor(kTimeout));
      for (unsigned int i = 0; i < kEventsPerThread; ++i) {
        m_list.Notify(Taken({{IComputingResource::IM, t * kEventsPerThread + i}}));
      }
    });
  }
  start.Set();
  for (std::thread& thread : threads) {
    thread.join();
  }

  RunTasks();
  ASSERT_EQ(m_calls.size(), 3u * threadCount * kEventsPerThread);
  std::set<unsigned int> events;
  std::vector<unsigned int> lastOfThread(threadCount, 0);
  for (size_t k = 0; k < m_calls.size(); k += 3) {
    SCOPED_TRACE(::testing::Message() << "tasks from " << k);
    ASSERT_EQ(m_calls[k].handler, 'A');
    ASSERT_EQ(m_calls[k + 1].handler, 'B');
    ASSERT_EQ(m_calls[k + 2].handler, 'C');
    const unsigned int event = m_calls[k].records.at(0).amount;
    ASSERT_EQ(m_calls[k + 1].records, m_calls[k].records);
    ASSERT_EQ(m_calls[k + 2].records, m_calls[k].records);
    EXPECT_TRUE(events.insert(event).second);
    // One thread's events keep their order.
    const unsigned int thread = event / kEventsPerThread;
    EXPECT_GE(event, lastOfThread[thread]);
    lastOfThread[thread] = event;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, EventHandlerListThreadsTest, ::testing::Values(2, 8));

}  // namespace
}  // namespace Core
}  // namespace Quendix
