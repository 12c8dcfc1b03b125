// The rules of waiting, case by case: which waits one return serves, which
// an earlier waiter holds back, what god mode ends, what TakeFor refuses at
// once or without waiting, and what a refusal at the deadline says.
//
// The blocking waits run on threads of their own (BackgroundTake, and
// BackgroundWait for the alternatives); the asynchronous ones hold none
// (AsyncTake). A wait is known to be waiting once the usage snapshot counts
// it. A wait that is meant to stay
// held back has a short timeout, and so ends by itself with a refusal: one
// that went ahead would end with a grant instead.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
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
#include "UsageOf.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::BackgroundTake;
using test_support::Form;
using test_support::PendingTake;
using test_support::SettleWithin;
using ::testing::ElementsAreArray;

using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;
using Records = std::vector<Request>;

// How long a step may take before the test calls it stuck.
constexpr std::chrono::seconds kBound(10);
// How long a call that must not wait may take before the test calls it
// waiting.
constexpr std::chrono::seconds kPromptly(3);
// A timeout that no case reaches.
constexpr std::chrono::seconds kLong(60);
// The timeout of a wait that is meant to end at its deadline: long enough for
// the case's other steps to happen meanwhile.
constexpr std::chrono::milliseconds kShort(200);

const std::string& kNvenc = IComputingResource::NVENC;
const std::string& kIm = IComputingResource::IM;
const std::string& kVtHw = IComputingResource::VT_HW;

unsigned int KindPosition(const std::string& kind) {
  const std::string* const kinds[] = {&IComputingResource::CPU, &kNvenc, &kIm, &kVtHw, &IComputingResource::AMFENC};
  return static_cast<unsigned int>(
      std::find_if(std::begin(kinds), std::end(kinds), [&](const std::string* name) { return *name == kind; }) -
      std::begin(kinds));
}

unsigned int InUse(const CapacityBroker& broker, const std::string& kind) {
  return test_support::UsageOf(broker, kind).inUse;
}

::testing::AssertionResult NothingWaits(const CapacityBroker& broker) {
  for (const ResourceUsage& usage : broker.GetUsage()) {
    if (usage.waiting != 0) {
      return ::testing::AssertionFailure() << usage.waiting << " still waiting for " << usage.type;
    }
  }
  return ::testing::AssertionSuccess();
}

// How a wait of a scenario ends.
enum class Outcome {
  kServed,        // granted (timeout kLong)
  kRefused,       // refused at its deadline (timeout kShort)
  kStillWaiting,  // still waiting when the scenario ends, then cancelled (timeout kLong)
};

// How a wait of a scenario waits: TakeFor, TakeAsync, TakeFirstFor or
// TakeFirstAsync.
enum class Via { kTakeFor, kAsync, kFirstFor, kFirstAsync };

void PrintTo(Outcome outcome, std::ostream* os) {
  *os << (outcome == Outcome::kServed ? "served" : outcome == Outcome::kRefused ? "refused" : "still waiting");
}

struct Wait {
  Records requests;
  Outcome outcome;
  Via via = Via::kTakeFor;
  // The alternatives after `requests`, for the forms that take them.
  std::vector<Records> more = {};
  // Which alternative is granted, when served.
  std::size_t alternative = 0;
};

// Handles are taken, then the waits begin one after the other, each waiting
// (or done) before the next begins; then the listed handles are released,
// one after the other, and god mode is switched on if asked.
struct Scenario {
  int line;
  std::vector<Records> held;
  std::vector<Wait> waits;
  std::vector<std::size_t> released;
  bool godMode;
  // NVENC, IM and VT_HW in use at the end, while the grants of the waits and
  // the handles not released are held.
  std::array<unsigned int, 3> inUse;
};

constexpr auto kServed = Outcome::kServed;
constexpr auto kRefused = Outcome::kRefused;
constexpr auto kStillWaiting = Outcome::kStillWaiting;
constexpr auto kAsync = Via::kAsync;
constexpr auto kFirstFor = Via::kFirstFor;
constexpr auto kFirstAsync = Via::kFirstAsync;

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      // One return serves every waiter whose kinds it gives back, on each of
      // the kinds of the handle.
      {__LINE__, {{{kNvenc, 2}, {kIm, 2}}}, {{{{kNvenc, 1}}, kServed}, {{{kIm, 1}}, kServed}}, {0}, false, {1, 1, 0}},
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}, {kVtHw, 1}}},
       {{{{kVtHw, 1}}, kServed}, {{{kIm, 2}}, kServed}, {{{kNvenc, 2}}, kServed}},
       {0},
       false,
       {2, 2, 1}},
      {__LINE__,
       {{{kNvenc, 1}, {kIm, 1}}, {{kNvenc, 1}, {kIm, 1}}},
       {{{{kIm, 1}}, kServed}, {{{kNvenc, 1}}, kServed}},
       {1},
       false,
       {2, 2, 0}},
      // A waiter served leaves the queue and lets the one it held back in,
      // when enough came back for both.
      {__LINE__, {{{kNvenc, 2}}}, {{{{kNvenc, 1}}, kServed}, {{{kNvenc, 1}}, kServed}}, {0}, false, {2, 0, 0}},
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}}},
       {{{{kNvenc, 1}, {kIm, 1}}, kServed}, {{{kIm, 1}}, kServed}, {{{kNvenc, 1}}, kServed}},
       {0},
       false,
       {2, 2, 0}},
      // A waiter is held back by any earlier waiter that asks units of one
      // of its kinds, not only by the one just ahead of it: woken by a return,
      // and when its units are free as it begins.
      {__LINE__,
       {{{kNvenc, 1}}, {{kNvenc, 1}}, {{kIm, 2}}},
       {{{{kNvenc, 2}}, kStillWaiting}, {{{kIm, 1}}, kStillWaiting}, {{{kNvenc, 1}}, kRefused}},
       {0},
       false,
       {1, 2, 0}},
      {__LINE__,
       {{{kNvenc, 1}}, {{kIm, 2}}},
       {{{{kNvenc, 2}}, kStillWaiting}, {{{kIm, 1}}, kStillWaiting}, {{{kNvenc, 1}}, kRefused}},
       {},
       false,
       {1, 2, 0}},
      {__LINE__,
       {{{kIm, 2}}, {{kNvenc, 1}}, {{kVtHw, 1}}},
       {{{{kIm, 1}}, kStillWaiting},
        {{{kNvenc, 2}}, kStillWaiting},
        {{{kVtHw, 1}}, kStillWaiting},
        {{{kNvenc, 1}}, kRefused}},
       {},
       false,
       {1, 2, 1}},
      // Held back through the last kind of its list.
      {__LINE__,
       {{{kNvenc, 1}}, {{kIm, 2}}},
       {{{{kNvenc, 2}}, kStillWaiting}, {{{kIm, 1}}, kStillWaiting}, {{{kIm, 0}, {kVtHw, 1}, {kNvenc, 1}}, kRefused}},
       {},
       false,
       {1, 2, 0}},
      // A request of no units asks for none: it holds back nobody and is held
      // back by nobody.
      {__LINE__,
       {{{kNvenc, 2}}},
       {{{{kNvenc, 1}}, kStillWaiting}, {{{kNvenc, 0}, {kIm, 1}}, kServed}},
       {},
       false,
       {2, 1, 0}},
      {__LINE__,
       {{{kNvenc, 2}}, {{kIm, 2}}},
       {{{{kIm, 0}, {kNvenc, 1}}, kStillWaiting}, {{{kIm, 1}}, kServed}},
       {1},
       false,
       {2, 1, 0}},
      // God mode grants every wait under way, also one held back behind a
      // waiter for the same kind, and takes nothing for them.
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}}},
       {{{{kNvenc, 2}}, kServed}, {{{kNvenc, 1}}, kServed}, {{{kIm, 1}}, kServed}, {{{kIm, 1}, {kNvenc, 1}}, kServed}},
       {},
       true,
       {2, 2, 0}},
      {__LINE__, {{{kNvenc, 1}}}, {{{{kNvenc, 2}}, kServed}, {{{kNvenc, 1}}, kServed}}, {}, true, {1, 0, 0}},
      // The same queue for every form: an asynchronous waiter holds back a
      // later blocking one and is held back by an earlier one, and so does a
      // waiter with alternatives.
      {__LINE__,
       {{{kNvenc, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting, kAsync}, {{{kNvenc, 1}}, kRefused}},
       {},
       false,
       {1, 0, 0}},
      {__LINE__,
       {{{kNvenc, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting}, {{{kNvenc, 1}}, kRefused, kAsync}},
       {},
       false,
       {1, 0, 0}},
      {__LINE__,
       {{{kNvenc, 1}}, {{kNvenc, 1}}, {{kIm, 2}}},
       {{{{kNvenc, 2}}, kStillWaiting, kFirstAsync},
        {{{kIm, 1}}, kStillWaiting, kAsync},
        {{{kNvenc, 1}}, kRefused, kFirstFor, {{{kIm, 1}}}}},
       {0},
       false,
       {1, 2, 0}},
      // Between two asynchronous waiters the same: the earlier holds back
      // the later on a kind they share, also when a return frees enough for
      // the later one only, and is served first.
      {__LINE__,
       {{{kNvenc, 1}}, {{kNvenc, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting, kAsync}, {{{kNvenc, 1}}, kRefused, kAsync}},
       {0},
       false,
       {1, 0, 0}},
      {__LINE__,
       {{{kIm, 1}}, {{kIm, 1}}},
       {{{{kIm, 2}}, kStillWaiting, kAsync}, {{{kNvenc, 1}, {kIm, 1}}, kRefused, kAsync}},
       {0},
       false,
       {0, 1, 0}},
      {__LINE__,
       {{{kVtHw, 1}}},
       {{{{kVtHw, 1}}, kServed, kAsync}, {{{kVtHw, 1}}, kStillWaiting, kAsync}},
       {0},
       false,
       {0, 0, 1}},
      // One return serves the waiters of every form in the order in which
      // they began to wait.
      {__LINE__,
       {{{kVtHw, 1}}},
       {{{{kVtHw, 1}}, kServed, kAsync}, {{{kVtHw, 1}}, kStillWaiting}},
       {0},
       false,
       {0, 0, 1}},
      {__LINE__,
       {{{kVtHw, 1}}},
       {{{{kVtHw, 1}}, kServed}, {{{kVtHw, 1}}, kStillWaiting, kFirstAsync}},
       {0},
       false,
       {0, 0, 1}},
      {__LINE__,
       {{{kNvenc, 2}}},
       {{{{kNvenc, 1}}, kServed, kFirstAsync}, {{{kNvenc, 1}}, kServed, kAsync}},
       {0},
       false,
       {2, 0, 0}},
      // A waiter with alternatives asks for the kinds of all of them: it
      // holds back a later waiter for the kind of its second one, lets one
      // for other kinds go ahead, and a return of its second one's kind
      // serves it before a later waiter for that kind.
      {__LINE__,
       {{{kNvenc, 1}}, {{kIm, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting, kFirstFor, {{{kIm, 2}}}},
        {{{kIm, 1}}, kRefused, kAsync},
        {{{kVtHw, 1}}, kServed, kAsync}},
       {},
       false,
       {1, 1, 1}},
      {__LINE__,
       {{{kNvenc, 2}}, {{kIm, 1}}, {{kIm, 1}}},
       {{{{kNvenc, 1}}, kServed, kFirstAsync, {{{kIm, 1}}}, 1}, {{{kIm, 1}}, kStillWaiting}},
       {1},
       false,
       {2, 2, 0}},
      {__LINE__,
       {{{kNvenc, 2}}, {{kIm, 2}}},
       {{{{kNvenc, 1}}, kServed, kFirstFor, {{{kIm, 1}}}, 1}, {{{kIm, 1}}, kServed, kAsync}},
       {1},
       false,
       {2, 2, 0}},
      // While an earlier waiter asks for one of its kinds, a waiter with
      // alternatives is held back on all of them: at once, when units of
      // another of its kinds come back, and at its deadline.
      {__LINE__,
       {{{kNvenc, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting, kAsync}, {{{kNvenc, 1}}, kRefused, kFirstAsync, {{{kVtHw, 1}}}}},
       {},
       false,
       {1, 0, 0}},
      {__LINE__,
       {{{kNvenc, 1}}, {{kVtHw, 1}}},
       {{{{kNvenc, 2}}, kStillWaiting, kAsync}, {{{kNvenc, 1}}, kRefused, kFirstFor, {{{kVtHw, 1}}}}},
       {1},
       false,
       {1, 0, 0}},
      // God mode grants the waits of every form, each its preferred list.
      {__LINE__,
       {{{kNvenc, 2}, {kIm, 2}}},
       {{{{kNvenc, 2}}, kServed, kAsync},
        {{{kIm, 1}}, kServed, kFirstFor, {{{kNvenc, 1}}}},
        {{{kVtHw, 0}, {kNvenc, 1}}, kServed, kFirstAsync, {{{kIm, 1}}}}},
       {},
       true,
       {2, 2, 0}},
  };
  return scenarios;
}

// Every rule holds whatever the broker grants from: each test runs on the
// process's own table and on a machine-wide ledger.
class WaitingRulesTest : public ::testing::TestWithParam<test_support::Budget> {
 protected:
  boost::intrusive_ptr<CapacityBroker> MakeBroker(const std::map<std::string, unsigned int>& capacities = {}) {
    return m_brokers.Make(capacities);
  }

 private:
  test_support::BrokerOn m_brokers{GetParam()};
};

TEST_P(WaitingRulesTest, ScenariosEndAsTheRulesSay) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(::testing::Message() << "scenario of line " << s.line);
    boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
    std::vector<Handle> held;
    for (const Records& requests : s.held) {
      held.push_back(broker->Take(requests));
    }
    std::vector<Handle> grants;
    {
      std::vector<std::unique_ptr<PendingTake>> waits;
      std::vector<const PendingTake*> started;
      for (const Wait& wait : s.waits) {
        test_support::Alternatives alternatives = {wait.requests};
        alternatives.insert(alternatives.end(), wait.more.begin(), wait.more.end());
        const bool async = wait.via == Via::kAsync || wait.via == Via::kFirstAsync;
        const Form form = wait.via == Via::kTakeFor || wait.via == Via::kAsync ? Form::kList : Form::kFirst;
        waits.push_back(test_support::StartWait(*broker, std::move(alternatives),
                                                wait.outcome == kRefused ? kShort : kLong, async, form));
        started.push_back(waits.back().get());
        ASSERT_TRUE(SettleWithin(*broker, started, kBound));
      }
      for (const std::size_t handle : s.released) {
        held[handle].reset();
      }
      if (s.godMode) {
        broker->SetGodMode();
      }
      // Those that end by themselves first: by the time the waits left
      // waiting are looked at, a return or a deadline that wrongly let one
      // of them in has had time to show.
      for (const Outcome outcome : {kServed, kRefused, kStillWaiting}) {
        for (std::size_t i = 0; i < s.waits.size(); ++i) {
          if (s.waits[i].outcome != outcome) {
            continue;
          }
          SCOPED_TRACE(::testing::Message() << "wait " << i);
          if (outcome == kStillWaiting) {
            EXPECT_FALSE(waits[i]->Done()) << "it ended";
            waits[i]->Cancel();
          }
          try {
            const CapacityBroker::Grant grant = waits[i]->Get(kBound);
            EXPECT_EQ(outcome, kServed) << "granted";
            EXPECT_EQ(grant.alternative, s.waits[i].alternative);
            ASSERT_LT(grant.alternative, waits[i]->Lists().size());
            EXPECT_EQ(grant.handle->GetRecords().size(), waits[i]->Lists()[grant.alternative].size());
            grants.push_back(grant.handle);
          } catch (const NotEnoughResource& e) {
            EXPECT_EQ(outcome, kRefused) << e.what();
          } catch (const TakeCancelled&) {
            EXPECT_EQ(outcome, kStillWaiting) << "cancelled";
          }
        }
      }
    }
    EXPECT_EQ(InUse(*broker, kNvenc), s.inUse[0]);
    EXPECT_EQ(InUse(*broker, kIm), s.inUse[1]);
    EXPECT_EQ(InUse(*broker, kVtHw), s.inUse[2]);
    EXPECT_TRUE(NothingWaits(*broker));
  }
}

// A wait for any one kind alone, the first and the last of the table
// included, is served by a return of that kind and by god mode, in both
// forms; each kind has a capacity of its own.
TEST_P(WaitingRulesTest, AWaitForAnyKindAloneIsServedByItsReturnAndByGodMode) {
  const std::map<std::string, unsigned int> capacities = {
      {IComputingResource::CPU, 2}, {kNvenc, 3}, {kIm, 4}, {kVtHw, 5}, {IComputingResource::AMFENC, 6}};
  for (const auto& kind : capacities) {
    for (const bool godMode : {false, true}) {
      SCOPED_TRACE(::testing::Message() << kind.first << (godMode ? ", god mode" : ", a return"));
      boost::intrusive_ptr<CapacityBroker> broker = MakeBroker(capacities);
      Handle all = broker->Take(Request{kind.first, kind.second});
      std::vector<std::unique_ptr<PendingTake>> waits;
      std::vector<const PendingTake*> started;
      for (const bool async : {false, true}) {
        waits.push_back(test_support::StartWait(*broker, {{{kind.first, 1}}}, kLong, async, Form::kList));
        started.push_back(waits.back().get());
      }
      ASSERT_TRUE(SettleWithin(*broker, started, kBound));
      if (godMode) {
        broker->SetGodMode();
      } else {
        all.reset();
      }
      std::vector<Handle> grants;
      for (const auto& wait : waits) {
        grants.push_back(wait->Get(kBound).handle);
        ASSERT_NE(grants.back(), nullptr);
        EXPECT_EQ(grants.back()->GetRecords(), (Records{{kind.first, 1, false, KindPosition(kind.first)}}));
      }
      // God mode took nothing beside the held units.
      EXPECT_EQ(InUse(*broker, kind.first), godMode ? kind.second : 2u);
    }
  }
}

// A timeout of zero or less makes TakeFor a Take, whatever waits: it takes
// units that an earlier waiter wants, and refuses at once what it cannot
// have, as Take does, without the held-back description.
TEST_P(WaitingRulesTest, ATimeoutOfZeroOrLessNeverWaits) {
  const struct {
    int line;
    Records requests;
    std::chrono::nanoseconds timeout;
    bool granted;
    unsigned int refusedAmount;  // of NVENC, when refused
    unsigned int refusedFree;
  } cases[] = {
      {__LINE__, {{kNvenc, 1}}, std::chrono::nanoseconds(0), true, 0, 0},
      {__LINE__, {{kNvenc, 1}}, std::chrono::nanoseconds(-1), true, 0, 0},
      {__LINE__, {{kIm, 1}, {kNvenc, 1}}, std::chrono::nanoseconds::min(), true, 0, 0},
      {__LINE__, {{kNvenc, 2}}, std::chrono::nanoseconds(0), false, 2, 1},
      {__LINE__, {{kNvenc, 1, true}, {kNvenc, 1}}, std::chrono::nanoseconds(0), false, 1, 0},
  };
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
  const Handle held = broker->Take(Request{kNvenc, 1});
  // Asks for both NVENC units, so it waits while the one above is held.
  BackgroundTake ahead(*broker, {{kNvenc, 2}}, kLong);
  ASSERT_TRUE(SettleWithin(*broker, {&ahead}, kBound));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    BackgroundTake now(*broker, c.requests, c.timeout);
    try {
      const Handle grant = now.Get(kPromptly);
      EXPECT_TRUE(c.granted) << "granted";
      EXPECT_EQ(InUse(*broker, kNvenc), 2u);
    } catch (const NotEnoughResource& e) {
      EXPECT_FALSE(c.granted) << e.what();
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), kNvenc);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), c.refusedAmount);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), c.refusedFree);
      EXPECT_EQ(boost::get_error_info<TagDescription>(e), nullptr) << e.what();
    }
    EXPECT_EQ(InUse(*broker, kNvenc), 1u);
    EXPECT_FALSE(ahead.Done());
  }
  ahead.Cancel();
  EXPECT_THROW(ahead.Get(kBound), TakeCancelled);
}

// A list with a kind that the table lacks can never be met, wherever in the
// list that kind stands: TakeFor refuses it at once, as Take would refuse it
// now, however long its timeout.
TEST_P(WaitingRulesTest, AKindTheTableLacksIsRefusedAtOnceWhereverItIsListed) {
  const struct {
    int line;
    std::vector<Records> held;
    Records requests;
    std::string refusedType;
    unsigned int refusedAmount;
  } cases[] = {
      {__LINE__, {}, {{kNvenc, 1}, {"NoSuchKind", 1}}, "NoSuchKind", 1},
      {__LINE__, {}, {{kIm, 0}, {"NoSuchKind", 1}}, "NoSuchKind", 1},
      {__LINE__, {}, {{kNvenc, 1}, {kIm, 2}, {"NoSuchKind", 0}}, "NoSuchKind", 0},
      {__LINE__, {}, {{kNvenc, 2}, {"nvenc", 1}}, "nvenc", 1},
      // Take would refuse the known kind first, its units all held.
      {__LINE__, {{{kNvenc, 2}}}, {{kNvenc, 1}, {"NoSuchKind", 1}}, kNvenc, 1},
      {__LINE__, {{{kNvenc, 2}}}, {{kIm, 1}, {"NoSuchKind", 1}, {kNvenc, 1}}, "NoSuchKind", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
    std::vector<Handle> held;
    for (const Records& requests : c.held) {
      held.push_back(broker->Take(requests));
    }
    const std::vector<ResourceUsage> before = broker->GetUsage();
    BackgroundTake take(*broker, c.requests, kLong);
    try {
      take.Get(kPromptly);
      ADD_FAILURE() << "granted";
    } catch (const NotEnoughResource& e) {
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), c.refusedType);
      EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), c.refusedAmount);
    } catch (const TakeCancelled&) {
      ADD_FAILURE() << "it waited";
    }
    EXPECT_EQ(broker->GetUsage(), before);
  }
}

// In god mode TakeFor grants what is asked at once, whatever is in use or
// waited for, and takes nothing: the units in use stay what they were, and
// go to 0 once the real grants are back.
TEST_P(WaitingRulesTest, InGodModeTakeForTakesNothing) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
  Handle real = broker->Take({{kNvenc, 1}, {kIm, 2}});
  broker->SetGodMode();
  const struct {
    int line;
    Records requests;
    std::chrono::nanoseconds timeout;
  } cases[] = {
      {__LINE__, {{kNvenc, 2}, {kIm, 1}}, kLong},
      {__LINE__, {{kNvenc, 1}}, std::chrono::nanoseconds(0)},
      {__LINE__, {{kVtHw, 1}, {kNvenc, 5}}, std::chrono::milliseconds(1)},
      {__LINE__, {{kIm, 2, true}}, kLong},
  };
  std::vector<Handle> grants;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case of line " << c.line);
    BackgroundTake take(*broker, c.requests, c.timeout);
    grants.push_back(take.Get(kBound));
    ASSERT_EQ(grants.back()->GetRecords().size(), c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(grants.back()->GetRecords()[i].amount, c.requests[i].amount);
    }
    EXPECT_EQ(InUse(*broker, kNvenc), 1u);
    EXPECT_EQ(InUse(*broker, kIm), 2u);
    EXPECT_EQ(InUse(*broker, kVtHw), 0u);
  }
  real.reset();
  EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
  grants.clear();
  EXPECT_THAT(broker->GetUsage(), ::testing::Each(::testing::Field(&ResourceUsage::inUse, 0u)));
}

// At its deadline a wait is refused for the first request of its list, front
// to back, that could not be met then:
//  - one of a kind that an earlier waiter asks units of: it is held back,
//    even with units free, and the refusal says so in its description;
//  - or one with too few units free, counting what the list's requests before
//    it would take.
// A request of no units asks for none: it is always met and never held back.
// The free count is that of the refused request's kind, so counted; the lines
// written are those of a Take refused at that request.
struct DeadlineRefusal {
  int line;
  std::vector<Records> held;
  std::vector<Records> ahead;  // earlier waiters, which wait throughout
  Records requests;
  std::size_t refused;  // the position of the request named
  unsigned int free;
  unsigned int capacity;
  bool heldBack;
};

class DeadlineRefusalTest : public ::testing::TestWithParam<test_support::Budget> {
 protected:
  // Set before any thread of the test logs, and put back once they are gone.
  DeadlineRefusalTest() { FLAGS_v = 30; }
  ~DeadlineRefusalTest() override { FLAGS_v = m_savedVerbosity; }

  // Runs the case on a broker of its own.
  void ExpectRefusal(const DeadlineRefusal& r);

  boost::intrusive_ptr<CapacityBroker> MakeBroker() { return m_brokers.Make(); }

  const int m_savedVerbosity = FLAGS_v;
  test_support::CapturingSink m_sink;
  test_support::BrokerOn m_brokers{GetParam()};
};

void DeadlineRefusalTest::ExpectRefusal(const DeadlineRefusal& r) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker();
  std::vector<Handle> held;
  for (const Records& requests : r.held) {
    held.push_back(broker->Take(requests));
  }
  std::vector<std::unique_ptr<BackgroundTake>> ahead;
  std::vector<const BackgroundTake*> started;
  for (const Records& requests : r.ahead) {
    ahead.push_back(std::make_unique<BackgroundTake>(*broker, requests, kLong));
    started.push_back(ahead.back().get());
    ASSERT_TRUE(SettleWithin(*broker, started, kBound));
  }
  const std::vector<ResourceUsage> before = broker->GetUsage();
  m_sink.TakeLines();
  try {
    broker->TakeFor(r.requests, std::chrono::milliseconds(100));
    ADD_FAILURE() << "granted";
  } catch (const NotEnoughResource& e) {
    const Request& named = r.requests[r.refused];
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagResourceType>(e), named.type);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagRequestedAmount>(e), named.amount);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(e), r.free);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(e), r.capacity);
    const std::string* description = boost::get_error_info<TagDescription>(e);
    if (r.heldBack) {
      ASSERT_NE(description, nullptr) << e.what();
      EXPECT_EQ(*description, "earlier waiters for the kind come first");
    } else {
      EXPECT_EQ(description, nullptr) << *description;
    }
    EXPECT_EQ(std::string(e.what()), "Not enough units of resource [" + named.type +
                                         "]: " + std::to_string(named.amount) + " requested, " +
                                         std::to_string(r.free) + " free of " + std::to_string(r.capacity) +
                                         (r.heldBack ? " (earlier waiters for the kind come first)" : ""));
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i <= r.refused; ++i) {
    lines.push_back(std::to_string(r.requests[i].amount) + " units of resource [" + r.requests[i].type +
                    "] are requested.");
  }
  lines.push_back("Not enough resources.");
  EXPECT_THAT(m_sink.TakeTexts(), ElementsAreArray(lines));
  EXPECT_EQ(broker->GetUsage(), before);
  for (const std::unique_ptr<BackgroundTake>& wait : ahead) {
    EXPECT_FALSE(wait->Done());
    wait->Cancel();
    EXPECT_THROW(wait->Get(kBound), TakeCancelled);
  }
}

TEST_P(DeadlineRefusalTest, AHeldBackRequestIsNamedWithWhatItsKindHadFree) {
  const DeadlineRefusal refusals[] = {
      // With units free.
      {__LINE__, {{{kNvenc, 1}, {kIm, 1}}}, {{{kNvenc, 2}}}, {{kNvenc, 1}, {kIm, 2}}, 0, 1, 2, true},
      {__LINE__, {{{kVtHw, 1}}}, {{{kIm, 1}, {kVtHw, 1}}}, {{kNvenc, 2}, {kIm, 2}}, 1, 2, 2, true},
      // Requests of no units in front, of the held-back kind too.
      {__LINE__, {{{kNvenc, 1}, {kIm, 1}}}, {{{kNvenc, 2}}}, {{kIm, 0}, {kNvenc, 1}, {kIm, 2}}, 1, 1, 2, true},
      {__LINE__, {{{kNvenc, 1}, {kIm, 1}}}, {{{kNvenc, 2}}}, {{kNvenc, 0}, {kNvenc, 1}, {kIm, 1}}, 1, 1, 2, true},
      // Held back and short of units at once: held back.
      {__LINE__, {{{kIm, 2}}}, {{{kIm, 1}}}, {{kVtHw, 0}, {kIm, 1}}, 1, 0, 2, true},
      // No earlier waiter: short of units, counting the unit that the list's
      // own earlier request takes.
      {__LINE__, {{{kIm, 1}}}, {}, {{kIm, 1}, {kIm, 1}}, 1, 0, 2, false},
  };
  for (const DeadlineRefusal& r : refusals) {
    SCOPED_TRACE(::testing::Message() << "case of line " << r.line);
    ExpectRefusal(r);
  }
}

TEST_P(DeadlineRefusalTest, ARequestShortOfUnitsIsNamedBeforeALaterHeldBackOne) {
  const DeadlineRefusal refusals[] = {
      {__LINE__, {{{kNvenc, 1}, {kIm, 1}}}, {{{kNvenc, 2}}}, {{kIm, 2}, {kNvenc, 1}}, 0, 1, 2, false},
      {__LINE__, {{{kNvenc, 1}, {kIm, 1}}}, {{{kNvenc, 2}}}, {{kNvenc, 0}, {kIm, 2}, {kNvenc, 1}}, 1, 1, 2, false},
      {__LINE__, {{{kVtHw, 1}}, {{kNvenc, 1}}}, {{{kNvenc, 2}}}, {{kVtHw, 1}, {kNvenc, 1}}, 0, 0, 1, false},
      {__LINE__, {{{kIm, 2}}, {{kNvenc, 1}}}, {{{kNvenc, 2}}}, {{kIm, 1, true}, {kNvenc, 1}}, 0, 0, 2, false},
      // The list's own earlier request takes the unit.
      {__LINE__,
       {{{kNvenc, 1}}, {{kVtHw, 1}}},
       {{{kIm, 1}, {kVtHw, 1}}},
       {{kNvenc, 1}, {kNvenc, 1}, {kIm, 1}},
       1,
       0,
       2,
       false},
  };
  for (const DeadlineRefusal& r : refusals) {
    SCOPED_TRACE(::testing::Message() << "case of line " << r.line);
    ExpectRefusal(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, WaitingRulesTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);
INSTANTIATE_TEST_SUITE_P(Budgets, DeadlineRefusalTest,
                         ::testing::Values(test_support::Budget::kProcess, test_support::Budget::kLedger),
                         test_support::BudgetName);

}  // namespace
}  // namespace Core
}  // namespace Quendix
