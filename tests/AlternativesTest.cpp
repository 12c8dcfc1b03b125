// Grants of alternatives, lists in order of preference: which one is
// granted and with what records, what a refusal names, what can never be met
// and is refused at once, and how a waiter with alternatives counts and is
// served: in every form, TakeFirst, TakeFirstFor and TakeFirstAsync.
//
// A wait is known to be waiting once the usage snapshot counts it under each
// of its kinds.
#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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
#include "PendingTake.h"
#include "RequestPrinter.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Alternatives;
using test_support::AsyncTake;
using test_support::BackgroundTake;
using test_support::Form;
using test_support::PendingTake;
using test_support::SettleWithin;
using test_support::StartWait;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;
using Grant = CapacityBroker::Grant;

constexpr std::chrono::seconds kBound(10);
// How long a call that must not wait may take before the test calls it
// waiting.
constexpr std::chrono::seconds kPromptly(3);
constexpr std::chrono::seconds kLong(60);

const std::string& kNvenc = IComputingResource::NVENC;
const std::string& kIm = IComputingResource::IM;
const std::string& kVtHw = IComputingResource::VT_HW;

// NVENC, IM and VT_HW in use.
std::array<unsigned int, 3> InUse(const CapacityBroker& broker) {
  const std::array<const std::string*, 3> kinds = {&kNvenc, &kIm, &kVtHw};
  std::array<unsigned int, 3> inUse{};
  for (const ResourceUsage& usage : broker.GetUsage()) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      inUse[i] = usage.type == *kinds[i] ? usage.inUse : inUse[i];
    }
  }
  return inUse;
}

std::vector<Handle> TakeAll(CapacityBroker& broker, const std::vector<Records>& lists) {
  std::vector<Handle> handles;
  for (const Records& list : lists) {
    handles.push_back(broker.Take(list));
  }
  return handles;
}

// What a refusal names.
struct Named {
  std::string type;
  unsigned int amount;
  unsigned int free;
  unsigned int capacity;
};

void ExpectNamed(const NotEnoughResource& e, const Named& named) {
  EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), named.type) << e.what();
  EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), named.amount) << e.what();
  EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), named.free) << e.what();
  EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(e), named.capacity) << e.what();
}

// The forms that answer a list at once, whatever waits: TakeFirst, and the
// waiting forms given no time; and the waiting forms given time, which
// answer at once only when they grant.
enum class Call { kTakeFirst, kFirstForNoTime, kFirstAsyncNoTime, kFirstForLong, kFirstAsyncLong };

const char* NameOf(Call call) {
  switch (call) {
    case Call::kTakeFirst:
      return "TakeFirst";
    case Call::kFirstForNoTime:
      return "TakeFirstFor, no time";
    case Call::kFirstAsyncNoTime:
      return "TakeFirstAsync, no time";
    case Call::kFirstForLong:
      return "TakeFirstFor";
    case Call::kFirstAsyncLong:
      break;
  }
  return "TakeFirstAsync";
}

// Makes `call` of `alternatives` and returns its grant, or throws its
// refusal; fails the test if it does not answer promptly.
Grant CallNow(CapacityBroker& broker, Call call, const Alternatives& alternatives) {
  switch (call) {
    case Call::kTakeFirst:
      return broker.TakeFirst(alternatives);
    case Call::kFirstForNoTime:
      return broker.TakeFirstFor(alternatives, std::chrono::nanoseconds(0));
    case Call::kFirstForLong:
      return broker.TakeFirstFor(alternatives, kLong);
    case Call::kFirstAsyncNoTime:
    case Call::kFirstAsyncLong:
      break;
  }
  return AsyncTake(broker, alternatives, call == Call::kFirstAsyncLong ? kLong : std::chrono::seconds(0), Form::kFirst)
      .Get(kPromptly);
}

// The first alternative that can be met in full now is granted, each tried
// as Take tries a list (a failed one gives back what it drew), and the grant
// says which; its records are that alternative's. When none can be met, the
// refusal names the preferred alternative's first request that could not be
// met, as Take of it alone would.
// Each rule holds on the process's own table and on a machine-wide ledger.
class AlternativesTest : public ::testing::TestWithParam<test_support::Budget> {
 protected:
  boost::intrusive_ptr<CapacityBroker> MakeBroker(const std::map<std::string, unsigned int>& capacities = {}) {
    return m_brokers.Make(capacities);
  }

 private:
  test_support::BrokerOn m_brokers{GetParam()};
};

TEST_P(AlternativesTest, TheFirstAlternativeThatCanBeMetInFullIsGranted) {
  const struct {
    int line;
    std::vector<Records> held;
    Alternatives alternatives;
    bool granted;
    std::size_t alternative;            // when granted
    Records records;                    // when granted
    Named named;                        // when refused
    std::array<unsigned int, 3> inUse;  // while the grant is held
  } cases[] = {
      {__LINE__, {}, {{{kNvenc, 2}}, {{kIm, 1}}}, true, 0, {{kNvenc, 2, false, 1}}, {}, {2, 0, 0}},
      {__LINE__, {{{kNvenc, 1}}}, {{{kNvenc, 2}}, {{kIm, 1}}}, true, 1, {{kIm, 1, false, 2}}, {}, {1, 1, 0}},
      // The preferred list draws NVENC before it fails on IM; the next one
      // needs that unit back.
      {__LINE__,
       {{{kIm, 2}}},
       {{{kNvenc, 1}, {kIm, 1}}, {{kNvenc, 2}, {kIm, 0}}},
       true,
       1,
       {{kNvenc, 2, false, 1}, {kIm, 0, false, 2}},
       {},
       {2, 2, 0}},
      // A partial request is met by fewer units: that alternative is met.
      {__LINE__, {{{kNvenc, 1}}}, {{{kNvenc, 2, true}}, {{kIm, 1}}}, true, 0, {{kNvenc, 1, true, 1}}, {}, {2, 0, 0}},
      {__LINE__, {}, {{{"NoSuchKind", 1}}, {{kVtHw, 1}}}, true, 1, {{kVtHw, 1, false, 3}}, {}, {0, 0, 1}},
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}}},
       {{{kNvenc, 1}}, {{kIm, 1}}, {{kVtHw, 1}}},
       true,
       2,
       {{kVtHw, 1, false, 3}},
       {},
       {2, 2, 1}},
      // An empty list is always met.
      {__LINE__, {}, {{{kNvenc, 3}}, {}}, true, 1, {}, {}, {0, 0, 0}},
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}}},
       {{{kVtHw, 0}, {kIm, 1}}, {{kNvenc, 1}}},
       false,
       0,
       {},
       {kIm, 1, 0, 2},
       {2, 2, 0}},
      // Named for the preferred list even where a later one fails earlier.
      {__LINE__, {{{kIm, 2}}}, {{{kNvenc, 3}}, {{kIm, 1}}}, false, 0, {}, {kNvenc, 3, 2, 2}, {0, 2, 0}},
      {__LINE__, {{{kVtHw, 1}}}, {{{"NoSuchKind", 1}}, {{kVtHw, 1}}}, false, 0, {}, {"NoSuchKind", 1, 0, 0}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    for (const Call call : {Call::kTakeFirst, Call::kFirstForNoTime, Call::kFirstAsyncNoTime, Call::kFirstForLong,
                            Call::kFirstAsyncLong}) {
      if (!c.granted && (call == Call::kFirstForLong || call == Call::kFirstAsyncLong)) {
        continue;
      }
      SCOPED_TRACE(::testing::Message() << "case of line " << c.line << ", " << NameOf(call));
      boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
      const std::vector<Handle> held = TakeAll(*broker, c.held);
      try {
        const Grant grant = CallNow(*broker, call, c.alternatives);
        EXPECT_TRUE(c.granted) << "granted";
        EXPECT_EQ(grant.alternative, c.alternative);
        ASSERT_NE(grant.handle, nullptr);
        EXPECT_EQ(grant.handle->GetRecords(), c.records);
        EXPECT_EQ(InUse(*broker), c.inUse);
      } catch (const NotEnoughResource& e) {
        EXPECT_FALSE(c.granted) << e.what();
        ExpectNamed(e, c.named);
        EXPECT_EQ(InUse(*broker), c.inUse);
      }
    }
  }
}

// Each alternative tried writes the lines of a Take of it, the refused ones
// their "Not enough resources." too; the one granted then writes its
// "locked" lines. An answer given no time writes the same in every form.
TEST_P(AlternativesTest, EachAlternativeTriedWritesTheLinesOfATake) {
  const int savedVerbosity = FLAGS_v;
  FLAGS_v = 30;
  const Alternatives alternatives = {{{kNvenc, 1}, {kIm, 3}}, {{kNvenc, 2}}, {{kVtHw, 1}}};
  const auto line = [](unsigned int amount, const std::string& kind, const char* ending) {
    return std::to_string(amount) + " units of resource [" + kind + "] are " + ending + ".";
  };
  const std::vector<std::string> expected = {
      line(1, kNvenc, "requested"), line(3, kIm, "requested"),   "Not enough resources.", line(2, kNvenc, "requested"),
      "Not enough resources.",      line(1, kVtHw, "requested"), line(1, kVtHw, "locked")};
  for (const Call call : {Call::kTakeFirst, Call::kFirstForNoTime, Call::kFirstAsyncNoTime}) {
    SCOPED_TRACE(NameOf(call));
    boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
    const Handle held = broker->Take(Request{kNvenc, 1});
    test_support::CapturingSink sink;
    const Grant grant = CallNow(*broker, call, alternatives);
    EXPECT_EQ(grant.alternative, 2u);
    EXPECT_THAT(sink.TakeTexts(), ::testing::ElementsAreArray(expected));
  }
  FLAGS_v = savedVerbosity;
}

// No alternatives at all is an argument error in every form, and an
// asynchronous wait then never completes.
TEST_P(AlternativesTest, NoAlternativesAreRefusedAsAnInvalidArgument) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
  EXPECT_THROW(broker->TakeFirst({}), std::invalid_argument);
  EXPECT_THROW(broker->TakeFirstFor({}, kLong), std::invalid_argument);
  int completions = 0;
  EXPECT_THROW(broker->TakeFirstAsync({}, kLong, [&](Grant, std::exception_ptr) { ++completions; }),
               std::invalid_argument);
  EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::waiting, 0u)));
  broker.reset();
  EXPECT_EQ(completions, 0);
}

// A waiting form refuses at once only when none of the alternatives could
// be met even with every unit free, naming the preferred one as Take would
// now; while one of them could, it waits, and a return serves it.
TEST_P(AlternativesTest, OnlyAlternativesNoneOfWhichCouldEverBeMetAreRefusedAtOnce) {
  const struct {
    int line;
    Alternatives alternatives;
    Named named;
  } never[] = {
      {__LINE__, {{{"NoSuchKind", 1}}, {{kNvenc, 3}}}, {"NoSuchKind", 1, 0, 0}},
      {__LINE__, {{{kNvenc, 3}}, {{kIm, 1}, {kIm, 2}}}, {kNvenc, 3, 1, 2}},
      {__LINE__, {{{kIm, 1}, {kNvenc, 1, true, 0, 3}}}, {kNvenc, 1, 1, 2}},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : never) {
      SCOPED_TRACE(::testing::Message() << "case of line " << c.line << (async ? ", async" : ", blocking"));
      boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
      const Handle held = broker->Take(Request{kNvenc, 1});
      const std::unique_ptr<PendingTake> wait = StartWait(*broker, c.alternatives, kLong, async, Form::kFirst);
      try {
        wait->Get(kPromptly);
        ADD_FAILURE() << "granted";
      } catch (const NotEnoughResource& e) {
        ExpectNamed(e, c.named);
      } catch (const TakeCancelled&) {
        ADD_FAILURE() << "it waited";
      }
      EXPECT_EQ(InUse(*broker), (std::array<unsigned int, 3>{1, 0, 0}));
    }
    SCOPED_TRACE(async ? "async" : "blocking");
    boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
    Handle held = broker->Take(Request{kNvenc, 2});
    const std::unique_ptr<PendingTake> wait =
        StartWait(*broker, {{{"NoSuchKind", 1}}, {{kNvenc, 3}}, {{kNvenc, 1}}}, kLong, async, Form::kFirst);
    ASSERT_TRUE(SettleWithin(*broker, {wait.get()}, kBound));
    EXPECT_FALSE(wait->Done());
    held.reset();
    const Grant grant = wait->Get(kBound);
    EXPECT_EQ(grant.alternative, 2u);
  }
}

// At its deadline a wait of alternatives is refused for the preferred list's
// first request that could not be met then, also when a later alternative
// failed for another reason; a request held back by an earlier waiter says
// so.
TEST_P(AlternativesTest, TheDeadlineRefusalNamesThePreferredList) {
  const struct {
    int line;
    std::vector<Records> held;
    std::vector<Records> ahead;  // earlier waiters, which wait throughout
    Alternatives alternatives;
    Named named;
    bool heldBack;
  } cases[] = {
      {__LINE__, {{{kNvenc, 2}, {kIm, 2}}}, {}, {{{kNvenc, 1}}, {{kIm, 1}}}, {kNvenc, 1, 0, 2}, false},
      // An earlier waiter asks for NVENC, one of the kinds of the waiter's
      // alternatives: every request of them is held back, the preferred
      // list's first one named with what its kind has free, free units or
      // none.
      {__LINE__,
       {{{kNvenc, 1}, {kVtHw, 1}}},
       {{{kNvenc, 2}}},
       {{{kIm, 1}, {kNvenc, 1}}, {{kVtHw, 1}}},
       {kIm, 1, 2, 2},
       true},
      {__LINE__, {{{kNvenc, 1}, {kVtHw, 1}}}, {{{kNvenc, 2}}}, {{{kVtHw, 1}}, {{kNvenc, 1}}}, {kVtHw, 1, 0, 1}, true},
      // The earlier waiter asks for none of its kinds: nothing is held back.
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}, {kVtHw, 1}}},
       {{{kIm, 1}}},
       {{{kVtHw, 1}}, {{kNvenc, 1}}},
       {kVtHw, 1, 0, 1},
       false},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "case of line " << c.line << (async ? ", async" : ", blocking"));
      boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
      const std::vector<Handle> held = TakeAll(*broker, c.held);
      std::vector<std::unique_ptr<BackgroundTake>> ahead;
      std::vector<const BackgroundTake*> started;
      for (const Records& requests : c.ahead) {
        ahead.push_back(std::make_unique<BackgroundTake>(*broker, requests, kLong));
        started.push_back(ahead.back().get());
        ASSERT_TRUE(SettleWithin(*broker, started, kBound));
      }
      const std::vector<ResourceUsage> before = broker->GetUsage();
      const std::unique_ptr<PendingTake> wait =
          StartWait(*broker, c.alternatives, std::chrono::milliseconds(100), async, Form::kFirst);
      try {
        wait->Get(kBound);
        ADD_FAILURE() << "granted";
      } catch (const NotEnoughResource& e) {
        ExpectNamed(e, c.named);
        const std::string* description = boost::get_error_info<TagDescription>(e);
        if (c.heldBack) {
          ASSERT_NE(description, nullptr) << e.what();
          EXPECT_EQ(*description, "earlier waiters for the kind come first");
        } else {
          EXPECT_EQ(description, nullptr) << e.what();
        }
      }
      EXPECT_EQ(broker->GetUsage(), before);
      for (const std::unique_ptr<BackgroundTake>& earlier : ahead) {
        EXPECT_FALSE(earlier->Done());
      }
    }
  }
}

// A waiter with alternatives asks for the kinds of all of them: the snapshot
// counts it once under each kind that one of them asks units of, and a
// return of any of those kinds can serve it, with the alternative that the
// return lets it meet.
TEST_P(AlternativesTest, AWaiterCountsUnderTheKindsOfAllItsAlternativesAndAnyOfThemServesIt) {
  const struct {
    int line;
    std::size_t released;  // 0: the NVENC handle, 1: the IM handle
    std::size_t alternative;
    Records records;
  } cases[] = {
      {__LINE__, 0, 0, {{kNvenc, 2, false, 1}, {kVtHw, 0, false, 3}}},
      {__LINE__, 1, 1, {{kIm, 1, false, 2}}},
  };
  for (const bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "case of line " << c.line << (async ? ", async" : ", blocking"));
      boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
      std::vector<Handle> held = TakeAll(*broker, {{{kNvenc, 2}}, {{kIm, 2}}});
      const std::unique_ptr<PendingTake> wait =
          StartWait(*broker, {{{kNvenc, 2}, {kVtHw, 0}}, {{kIm, 1}}}, kLong, async, Form::kFirst);
      ASSERT_TRUE(SettleWithin(*broker, {wait.get()}, kBound));
      std::vector<unsigned int> waiting;
      for (const ResourceUsage& usage : broker->GetUsage()) {
        waiting.push_back(usage.waiting);
      }
      // CPU, NVENC, IM, VT_HW (asked no units), AMFENC.
      EXPECT_THAT(waiting, ::testing::ElementsAre(0u, 1u, 1u, 0u, 0u));
      held[c.released].reset();
      const Grant grant = wait->Get(kBound);
      EXPECT_EQ(grant.alternative, c.alternative);
      ASSERT_NE(grant.handle, nullptr);
      EXPECT_EQ(grant.handle->GetRecords(), c.records);
      EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::waiting, 0u)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, AlternativesTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);

}  // namespace
}  // namespace Core
}  // namespace Quendix
