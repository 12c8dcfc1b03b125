// Granting and returning units: all or nothing with rollback, partial grants,
// god mode, fake handles, and handles shared and released across threads.
//
// The broker's counts are seen only through its public interface: how many
// units a partial grant of everything obtains, and whether a kind's whole
// capacity can be taken at once with not one unit more.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "RequestPrinter.h"
#include "Signal.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Signal;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;

constexpr auto kWait = std::chrono::seconds(10);

// The table's kinds in table order.
const std::vector<std::string>& Kinds() {
  static const std::vector<std::string> kinds = {IComputingResource::CPU, IComputingResource::NVENC,
                                                 IComputingResource::IM, IComputingResource::VT_HW,
                                                 IComputingResource::AMFENC};
  return kinds;
}

unsigned int PositionOf(const std::string& kind) {
  for (unsigned int i = 0; i < Kinds().size(); ++i) {
    if (Kinds()[i] == kind) {
      return i;
    }
  }
  ADD_FAILURE() << "not a kind of the table: " << kind;
  return 0;
}

// Expects `take` to be refused for `type`, naming `amount` as asked.
template <typename Take>
void ExpectRefused(Take take, const std::string& type, unsigned int amount) {
  try {
    take();
    ADD_FAILURE() << "granted; expected a refusal for [" << type << "]";
  } catch (const NotEnoughResource& e) {
    const std::string* refusedType = boost::get_error_info<ComputingResourceException::TagResourceType>(e);
    const unsigned int* refusedAmount = boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e);
    ASSERT_NE(refusedType, nullptr);
    ASSERT_NE(refusedAmount, nullptr);
    EXPECT_EQ(*refusedType, type);
    EXPECT_EQ(*refusedAmount, amount);
    EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
  }
}

// Keeps the notifications, which come one at a time in the order posted.
class Recorder : public ICapacityBrokerEvent {
 public:
  void OnTaken(const Records& records) override { Add(&m_taken, records); }
  void OnFreed(const Records& records) override { Add(&m_freed, records); }

  // What has come once `n` lists have, or when the wait times out.
  std::vector<Records> WaitTaken(size_t n) { return Wait(&m_taken, n); }
  std::vector<Records> WaitFreed(size_t n) { return Wait(&m_freed, n); }

 private:
  void Add(std::vector<Records>* lists, const Records& records) {
    std::lock_guard<std::mutex> lock(m_mutex);
    lists->push_back(records);
    m_changed.notify_all();
  }

  std::vector<Records> Wait(const std::vector<Records>* lists, size_t n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, kWait, [&] { return lists->size() >= n; });
    return *lists;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Records> m_taken;
  std::vector<Records> m_freed;
};

class TakeTest : public ::testing::Test {
 protected:
  TakeTest() : m_broker(new CapacityBroker) {}

  CapacityBroker& Broker() { return *m_broker; }

  void Subscribe() { m_broker->GetEventPublisher().Subscribe(&m_recorder); }

  unsigned int Max(const std::string& kind) { return m_broker->GetMaxResource(kind); }

  // The free units of each kind, in table order, measured by a partial grant
  // of everything that is given back at once.
  std::vector<unsigned int> FreeTable() {
    std::vector<unsigned int> free;
    for (const std::string& kind : Kinds()) {
      try {
        free.push_back(m_broker->Take(Request{kind, Max(kind), true})->GetRecords().at(0).amount);
      } catch (const NotEnoughResource&) {
        free.push_back(0);
      }
    }
    return free;
  }

  // Every unit is free: each kind's whole capacity can be taken, then not one more.
  void ExpectAllFree() {
    for (const std::string& kind : Kinds()) {
      SCOPED_TRACE(kind);
      Handle all;
      ASSERT_NO_THROW(all = m_broker->Take(Request{kind, Max(kind)}));
      EXPECT_THROW(m_broker->Take(Request{kind, 1}), NotEnoughResource);
    }
  }

  Recorder m_recorder;  // declared first: the dying broker still runs queued notifications
  boost::intrusive_ptr<CapacityBroker> m_broker;
};

TEST_F(TakeTest, RecordsAnswerRequestsInOrderWithTablePositions) {
  const struct {
    int line;
    std::string kind;
    unsigned int position;
  } kCases[] = {
      {__LINE__, IComputingResource::CPU, 0},    {__LINE__, IComputingResource::NVENC, 1},
      {__LINE__, IComputingResource::IM, 2},     {__LINE__, IComputingResource::VT_HW, 3},
      {__LINE__, IComputingResource::AMFENC, 4},
  };
  Records requests;
  Records expected;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // The incoming position is garbage on purpose: only the table decides.
    const Request request{c.kind, 1, false, 1000 + static_cast<unsigned int>(c.line)};
    EXPECT_THAT(Broker().Take(request)->GetRecords(), ElementsAre(Request{c.kind, 1, false, c.position}));
    requests.insert(requests.begin(), request);
    expected.insert(expected.begin(), Request{c.kind, 1, false, c.position});
  }
  // All five in one list, back to front: records follow the list, not the table.
  Handle all = Broker().Take(requests);
  EXPECT_THAT(all->GetRecords(), ElementsAreArray(expected));
  EXPECT_EQ(all->GetRefCount(), 1u);
  EXPECT_EQ(FreeTable(), (std::vector<unsigned int>{Max(IComputingResource::CPU) - 1, 1, 1, 0,
                                                    Max(IComputingResource::AMFENC) - 1}));
  all.reset();
  ExpectAllFree();
}

TEST_F(TakeTest, OneRequestIsGrantedOrRefused) {
  const std::string& kNvenc = IComputingResource::NVENC;
  const std::string& kIm = IComputingResource::IM;
  const std::string& kVtHw = IComputingResource::VT_HW;
  const struct {
    int line;
    std::string kind;
    unsigned int held;  // units of `kind` taken beforehand and kept
    unsigned int asked;
    bool partial;
    std::optional<unsigned int> granted;  // none: refused
  } kCases[] = {
      {__LINE__, kNvenc, 0, 2, false, 2},  // the whole capacity
      {__LINE__, kNvenc, 1, 1, false, 1},  // exactly what is free
      {__LINE__, kNvenc, 1, 2, false, std::nullopt},
      {__LINE__, kNvenc, 0, 3, false, std::nullopt},
      {__LINE__, kNvenc, 1, 2, true, 1},  // partial: all that is free
      {__LINE__, kNvenc, 0, 9, true, 2},
      {__LINE__, kIm, 0, 1, true, 1},             // partial, fewer asked than free
      {__LINE__, kIm, 2, 1, true, std::nullopt},  // partial with no unit free
      {__LINE__, kVtHw, 1, 0, false, 0},          // nothing asked of a full kind
      {__LINE__, kVtHw, 1, 0, true, 0},
      {__LINE__, kVtHw, 0, 0, false, 0},
      {__LINE__, "nvenc", 0, 1, false, std::nullopt},  // kinds match case and all
      {__LINE__, kNvenc + " ", 0, 1, true, std::nullopt},
      {__LINE__, "", 0, 0, false, std::nullopt},
      {__LINE__, "Bogus", 0, 7, true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Handle held;
    if (c.held > 0) {
      held = Broker().Take(Request{c.kind, c.held});
    }
    const std::vector<unsigned int> before = FreeTable();
    if (!c.granted) {
      ExpectRefused([&] { Broker().Take(Request{c.kind, c.asked, c.partial}); }, c.kind, c.asked);
      EXPECT_EQ(FreeTable(), before);
      continue;
    }
    Handle grant = Broker().Take(Request{c.kind, c.asked, c.partial, 77});
    EXPECT_THAT(grant->GetRecords(), ElementsAre(Request{c.kind, *c.granted, c.partial, PositionOf(c.kind)}));
    std::vector<unsigned int> during = before;
    during[PositionOf(c.kind)] -= *c.granted;
    EXPECT_EQ(FreeTable(), during);
    grant.reset();
    EXPECT_EQ(FreeTable(), before);
  }
  ExpectAllFree();
}

TEST_F(TakeTest, FailedListGivesBackWhatItTook) {
  const std::string& kCpu = IComputingResource::CPU;
  const std::string& kNvenc = IComputingResource::NVENC;
  const std::string& kIm = IComputingResource::IM;
  const std::string& kVtHw = IComputingResource::VT_HW;
  const std::string& kAmfenc = IComputingResource::AMFENC;
  const struct {
    int line;
    Records held;  // taken beforehand and kept
    Records requests;
    std::string refusedType;
    unsigned int refusedAmount;
  } kCases[] = {
      {__LINE__, {}, {{kNvenc, 1}, {kNvenc, 2}}, kNvenc, 2},
      {__LINE__, {}, {{kCpu, 1}, {kVtHw, 2}}, kVtHw, 2},
      {__LINE__, {}, {{kIm, 1}, {kNvenc, 2}, {kVtHw, 2}}, kVtHw, 2},
      {__LINE__, {}, {{kIm, 1}, {kIm, 1}, {kIm, 1}}, kIm, 1},
      // The partial grant got 1 of the 2 asked: exactly 1 must come back.
      {__LINE__, {{kNvenc, 1}}, {{kNvenc, 2, true}, {kIm, 2}, {kNvenc, 1, true}}, kNvenc, 1},
      {__LINE__, {{kVtHw, 1}}, {{kVtHw, 0}, {kAmfenc, 1}, {"Bogus", 3}}, "Bogus", 3},
      {__LINE__, {}, {{"Bogus", 1}, {kNvenc, 1}}, "Bogus", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const Handle held = Broker().Take(c.held);
    const std::vector<unsigned int> before = FreeTable();
    ExpectRefused([&] { Broker().Take(c.requests); }, c.refusedType, c.refusedAmount);
    EXPECT_EQ(FreeTable(), before);
  }
  ExpectAllFree();
}

TEST_F(TakeTest, FailedListPostsNothing) {
  Subscribe();
  EXPECT_THROW(Broker().Take({{IComputingResource::IM, 1}, {IComputingResource::IM, 1}, {IComputingResource::IM, 1}}),
               NotEnoughResource);
  // Notifications come in order: had the refusal posted anything, it would
  // come before those of this grant.
  const Records marker = Broker().Take(Request{IComputingResource::VT_HW, 1})->GetRecords();
  EXPECT_THAT(m_recorder.WaitTaken(1), ElementsAre(marker));
  EXPECT_THAT(m_recorder.WaitFreed(1), ElementsAre(marker));
}

TEST_F(TakeTest, EmptyListGivesHandleWithoutRecords) {
  Subscribe();
  Handle empty = Broker().Take(Records{});
  ASSERT_NE(empty, nullptr);
  EXPECT_THAT(empty->GetRecords(), IsEmpty());
  EXPECT_EQ(empty->GetRefCount(), 1u);
  empty.reset();
  // It gave nothing back, so the first return is this marker's.
  const Records marker = Broker().Take(Request{IComputingResource::VT_HW, 1})->GetRecords();
  EXPECT_THAT(m_recorder.WaitFreed(1), ElementsAre(marker));
  ExpectAllFree();
}

TEST_F(TakeTest, SingleRequestIsOneElementList) {
  struct Outcome {
    Records records;
    std::vector<unsigned int> freeWhileHeld;
    std::string refusedType;
    std::optional<unsigned int> refusedAmount;
  };
  const auto run = [&](const auto& take) {
    Outcome outcome;
    try {
      const Handle grant = take();
      outcome.records = grant->GetRecords();
      outcome.freeWhileHeld = FreeTable();
    } catch (const NotEnoughResource& e) {
      outcome.refusedType = *boost::get_error_info<ComputingResourceException::TagResourceType>(e);
      outcome.refusedAmount = *boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e);
    }
    return outcome;
  };
  const struct {
    int line;
    Request request;
  } kCases[] = {
      {__LINE__, {IComputingResource::NVENC, 5, true, 9}},
      {__LINE__, {IComputingResource::IM, 1}},
      {__LINE__, {IComputingResource::VT_HW, 0}},
      {__LINE__, {IComputingResource::IM, 3}},
      {__LINE__, {"Bogus", 2, true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    const Outcome single = run([&] { return Broker().Take(c.request); });
    const Outcome list = run([&] { return Broker().Take(Records{c.request}); });
    EXPECT_EQ(single.records, list.records);
    EXPECT_EQ(single.freeWhileHeld, list.freeWhileHeld);
    EXPECT_EQ(single.refusedType, list.refusedType);
    EXPECT_EQ(single.refusedAmount, list.refusedAmount);
  }
  ExpectAllFree();
}

TEST_F(TakeTest, GodModeGrantsKnownKindsWhateverTheCounts) {
  Subscribe();
  // Taken before god mode: fills NVENC and VT_HW, and is given back as usual.
  Handle normal = Broker().Take({{IComputingResource::NVENC, 2}, {IComputingResource::VT_HW, 1}});
  Broker().SetGodMode();
  const unsigned int cpus = Max(IComputingResource::CPU);
  const Records requests = {{IComputingResource::NVENC, 2, false, 9},
                            {IComputingResource::VT_HW, 5},
                            {IComputingResource::CPU, cpus + 1},
                            {IComputingResource::IM, 0, true},
                            {IComputingResource::AMFENC, 40, true}};
  const Records expected = {{IComputingResource::NVENC, 2, false, 1},
                            {IComputingResource::VT_HW, 5, false, 3},
                            {IComputingResource::CPU, cpus + 1, false, 0},
                            {IComputingResource::IM, 0, true, 2},
                            {IComputingResource::AMFENC, 40, true, 4}};
  Handle god = Broker().Take(requests);
  EXPECT_EQ(god->GetRecords(), expected);
  // Nothing was taken, so the same grant is made again.
  Handle again = Broker().Take(requests);
  EXPECT_EQ(again->GetRecords(), expected);
  const Records normalRecords = normal->GetRecords();
  god.reset();
  again.reset();
  normal.reset();
  EXPECT_THAT(m_recorder.WaitTaken(3), ElementsAre(normalRecords, expected, expected));
  // The god-mode handles give nothing back, so the first return is the normal one.
  EXPECT_THAT(m_recorder.WaitFreed(1), ElementsAre(normalRecords));
}

TEST_F(TakeTest, GodModeRefusesUnknownKindNamingZeroUnits) {
  Broker().SetGodMode();
  ExpectRefused([&] { Broker().Take({{IComputingResource::NVENC, 1}, {"Bogus", 6}}); }, "Bogus", 0);
  ExpectRefused([&] { Broker().Take(Request{"cpu", 3, true}); }, "cpu", 0);
}

// A name matches only byte for byte: every kind's name with one byte
// changed, with a byte more or less, or long, matches nothing, whatever its
// length.
TEST_F(TakeTest, OnlyTheExactNameMatches) {
  std::vector<std::string> nearMisses = {"", std::string(17, 'C'), IComputingResource::NVENC + std::string(12, 'X')};
  for (const std::string& kind : Kinds()) {
    for (size_t i = 0; i < kind.size(); ++i) {
      std::string changed = kind;
      changed[i] = static_cast<char>(changed[i] ^ 0x20);
      nearMisses.push_back(changed);
    }
    nearMisses.push_back(kind + kind.back());
    nearMisses.push_back(kind.substr(0, kind.size() - 1));
  }
  for (const std::string& name : nearMisses) {
    SCOPED_TRACE("\"" + name + "\"");
    EXPECT_THROW(Broker().Take(Request{name, 0}), NotEnoughResource);
  }
  for (size_t position = 0; position < Kinds().size(); ++position) {
    SCOPED_TRACE(Kinds()[position]);
    EXPECT_EQ(Broker().Take(Request{Kinds()[position], 0})->GetRecords().at(0).resourceIndex, position);
  }
}

TEST(TakeFakeResourceTest, BelongsToNoBroker) {
  Handle fake = CapacityBroker::TakeFakeResource();
  ASSERT_NE(fake, nullptr);
  EXPECT_THAT(fake->GetRecords(), IsEmpty());
  EXPECT_EQ(fake->GetRefCount(), 1u);
  fake.reset();

  // One made while a broker lives may outlive it, and keeps nothing alive.
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker);
  fake = CapacityBroker::TakeFakeResource();
  broker.reset();
  fake.reset();
  broker.reset(new CapacityBroker);
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::NVENC), 2u);
}

class SharedHandleTest : public TakeTest, public ::testing::WithParamInterface<int> {};

TEST_P(SharedHandleTest, LastOwnerFreesOnce) {
  Subscribe();
  const int threads = GetParam();
  Handle grant = Broker().Take({{IComputingResource::NVENC, 2}, {IComputingResource::IM, 1}});
  const Records records = grant->GetRecords();
  std::vector<Handle> copies(threads, grant);
  EXPECT_EQ(grant->GetRefCount(), static_cast<unsigned int>(threads) + 1);
  grant.reset();
  Signal gate;
  std::vector<std::thread> owners;
  for (Handle& copy : copies) {
    owners.emplace_back([&gate, copy = std::move(copy)]() mutable {
      EXPECT_TRUE(gate.WaitFor(kWait));
      copy.reset();
    });
  }
  gate.Set();
  for (std::thread& owner : owners) {
    owner.join();
  }
  // A second return would show before this marker's.
  const Records marker = Broker().Take(Request{IComputingResource::VT_HW, 1})->GetRecords();
  EXPECT_THAT(m_recorder.WaitFreed(2), ElementsAre(records, marker));
  ExpectAllFree();
}

INSTANTIATE_TEST_SUITE_P(Threads, SharedHandleTest, ::testing::Values(1, 2, 8, 32));

// A thread keeps the memory of handles it destroyed for its next grants and
// gives it back when it ends. Handles that die in the thread's end, before
// and after that (held by thread_local objects made before and after the
// first handle died there), still give their units back, and the sanitizer
// builds see no block lost or used after it went.
TEST_F(TakeTest, HandlesDyingAsTheirThreadEndsGiveTheirUnitsBack) {
  struct Holder {
    Handle handle;
  };
  std::thread([&] {
    thread_local Holder diesAfterTheCache;
    diesAfterTheCache.handle = Broker().Take(Request{IComputingResource::NVENC, 1});
    Broker().Take(Request{IComputingResource::IM, 1});  // dies at once: its memory is kept
    thread_local Holder diesBeforeTheCache;
    diesBeforeTheCache.handle = Broker().Take(Request{IComputingResource::IM, 2});
  }).join();
  ExpectAllFree();
}

class ConcurrentTakeTest : public TakeTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentTakeTest, NeverGrantsMoreThanCapacity) {
  constexpr int kRounds = 300;
  const int threads = GetParam();
  const std::vector<Records> lists = {
      {{IComputingResource::NVENC, 1}},
      {{IComputingResource::NVENC, 1}, {IComputingResource::VT_HW, 1}},
      {{IComputingResource::IM, 2, true}, {IComputingResource::NVENC, 1}},
      {{IComputingResource::VT_HW, 1}, {IComputingResource::IM, 1}, {IComputingResource::AMFENC, 1}},
  };
  std::vector<unsigned int> capacity;
  for (const std::string& kind : Kinds()) {
    capacity.push_back(Max(kind));
  }
  // Raised after a grant returns and lowered before its release, so it never
  // counts more than is truly held.
  std::vector<std::atomic<unsigned int>> inUse(Kinds().size());
  std::atomic<int> overGrants{0};
  std::atomic<int> grants{0};
  Signal gate;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      EXPECT_TRUE(gate.WaitFor(kWait));
      for (int round = 0; round < kRounds; ++round) {
        Handle grant;
        try {
          grant = Broker().Take(lists[(t + round) % lists.size()]);
        } catch (const NotEnoughResource&) {
          continue;
        }
        ++grants;
        for (const Request& r : grant->GetRecords()) {
          if (inUse[r.resourceIndex].fetch_add(r.amount) + r.amount > capacity[r.resourceIndex]) {
            ++overGrants;
          }
        }
        std::this_thread::yield();
        for (const Request& r : grant->GetRecords()) {
          inUse[r.resourceIndex] -= r.amount;
        }
      }
    });
  }
  gate.Set();
  for (std::thread& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(overGrants.load(), 0);
  EXPECT_GT(grants.load(), 0);
  ExpectAllFree();
}

INSTANTIATE_TEST_SUITE_P(Threads, ConcurrentTakeTest, ::testing::Values(1, 2, 8));

}  // namespace
}  // namespace Core
}  // namespace Quendix
