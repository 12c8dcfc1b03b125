// Capacities that change while the broker lives (SetCapacity) and a broker
// that closes (Close), in one process, with waits of every form: blocking
// and asynchronous, of one list and of alternatives.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdlib.h>  // mkdtemp
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/ICapacityChangeEvent.h"
#include "PendingTake.h"
#include "Signal.h"
#include "UsageOf.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::Form;
using test_support::PendingTake;
using test_support::SettleWithin;
using test_support::StartWait;
using Handle = boost::intrusive_ptr<CapacityBroker::BusyResource>;

constexpr std::chrono::seconds kBound(10);
constexpr std::chrono::seconds kLong(60);
const std::string& kIm = IComputingResource::IM;
const std::string& kNvenc = IComputingResource::NVENC;

struct WaitForm {
  bool async;
  Form form;
};
const WaitForm kForms[] = {{false, Form::kList}, {true, Form::kList}, {false, Form::kFirst}, {true, Form::kFirst}};

ResourceUsage Usage(const CapacityBroker& broker, const std::string& kind) {
  return test_support::UsageOf(broker, kind);
}

// Each case runs in one process, and in ledger mode, where the change goes
// through the machine's table and the waits sleep on the ledger.
class CapacityChangeTest : public ::testing::TestWithParam<bool> {
 protected:
  ~CapacityChangeTest() override {
    if (!m_folder.empty()) {
      std::filesystem::remove_all(m_folder);
    }
  }

  boost::intrusive_ptr<CapacityBroker> MakeBroker(const std::map<std::string, unsigned int>& capacities) {
    if (!GetParam()) {
      return boost::intrusive_ptr<CapacityBroker>(new CapacityBroker(capacities));
    }
    LedgerOptions ledger;
    ledger.name = "capacity-change-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
#if !defined(_WIN32)
    // A folder of its own, so that no earlier run's table is adopted.
    std::string folder = (std::filesystem::temp_directory_path() / "capacity-change-XXXXXX").string();
    m_folder = mkdtemp(folder.data()) != nullptr ? folder : std::string();
    ledger.folder = m_folder;
#endif
    ledger.capacities = capacities;
    return boost::intrusive_ptr<CapacityBroker>(new CapacityBroker(ledger));
  }

 private:
  std::string m_folder;
};

// Three waiters for one IM unit each, of mixed forms, behind a full table:
// each unit that a growth adds serves the earliest waiter still waiting, and
// no later one.
TEST_P(CapacityChangeTest, GrowingServesTheWaitersInQueueOrder) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker({{kIm, 2}});
  Handle held = broker->Take({{kIm, 2}});
  std::vector<std::unique_ptr<PendingTake>> waits;
  std::vector<const PendingTake*> started;
  for (std::size_t i = 0; i < 3; ++i) {
    waits.push_back(StartWait(*broker, {{{kIm, 1}}}, kLong, kForms[i].async, kForms[i].form));
    started.push_back(waits.back().get());
    // One at a time, so that they queue in this order.
    ASSERT_TRUE(SettleWithin(*broker, started, kBound));
  }
  std::vector<PendingTake::Grant> grants;
  for (unsigned int capacity = 3; capacity <= 5; ++capacity) {
    broker->SetCapacity({{kIm, capacity}});
    EXPECT_EQ(broker->GetMaxResource(kIm), capacity);
    grants.push_back(waits[capacity - 3]->Get(kBound));
    for (std::size_t later = capacity - 2; later < waits.size(); ++later) {
      EXPECT_FALSE(waits[later]->Done()) << "waiter " << later << " went ahead of waiter " << capacity - 3;
    }
  }
  EXPECT_EQ(Usage(*broker, kIm), (ResourceUsage{kIm, 5, 5, 0}));
}

// A lowered capacity takes nothing back: units stay in use above it, every
// grant of the kind is refused (with the new capacity) until enough came
// back, and a waiter queued before the change is served then.
TEST_P(CapacityChangeTest, ShrinkingTakesNothingBack) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker({{kNvenc, 3}});
  Handle first = broker->Take({{kNvenc, 2}});
  Handle second = broker->Take({{kNvenc, 1}});
  const std::unique_ptr<PendingTake> waiter = StartWait(*broker, {{{kNvenc, 1}}}, kLong, false, Form::kList);
  ASSERT_TRUE(SettleWithin(*broker, {waiter.get()}, kBound));
  broker->SetCapacity({{kNvenc, 1}});
  EXPECT_EQ(Usage(*broker, kNvenc), (ResourceUsage{kNvenc, 1, 3, 1}));
  try {
    broker->Take({{kNvenc, 1}});
    ADD_FAILURE() << "granted above a lowered capacity";
  } catch (const NotEnoughResource& refusal) {
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(refusal), 1u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal), 0u);
  }
  // More than the new capacity can never be met, so it waits for nothing.
  EXPECT_THROW(broker->TakeFor({{kNvenc, 2}}, kLong), NotEnoughResource);
  first.reset();
  EXPECT_FALSE(waiter->Done());  // one in use, of a capacity of one
  second.reset();
  const PendingTake::Grant served = waiter->Get(kBound);
  EXPECT_EQ(Usage(*broker, kNvenc), (ResourceUsage{kNvenc, 1, 1, 0}));
  // Down to 0 and up again, with the units still in use counted throughout.
  broker->SetCapacity({{kNvenc, 0}, {kIm, 4}});
  EXPECT_EQ(Usage(*broker, kNvenc), (ResourceUsage{kNvenc, 0, 1, 0}));
  EXPECT_EQ(Usage(*broker, kIm).capacity, 4u);
  broker->SetCapacity({{kNvenc, 2}});
  EXPECT_NO_THROW(broker->Take({{kNvenc, 1}}));
}

class CapacityEvents : public ICapacityBrokerEvent, public ICapacityChangeEvent {
 public:
  void OnTaken(const std::vector<Request>&) override { m_log.push_back("taken"); }
  void OnFreed(const std::vector<Request>&) override { m_log.push_back("freed"); }
  void OnCapacityChanged(const std::vector<Request>& capacities) override {
    std::string line = "capacity";
    for (const Request& kind : capacities) {
      line += " " + kind.type + "=" + std::to_string(kind.amount);
    }
    m_log.push_back(line);
    if (capacities.front().amount == 0) {
      m_done.Set();
    }
  }
  // The calls, once the change to 0 was heard: written on the notification
  // thread before the signal.
  const std::vector<std::string>& Log() {
    EXPECT_TRUE(m_done.WaitFor(kBound));
    return m_log;
  }

 private:
  std::vector<std::string> m_log;
  test_support::Signal m_done;
};

// Subscribers hear of a change in its place among the grants and returns,
// with the new capacities of the kinds set; a name that is no kind changes
// nothing.
TEST(CapacityEventsTest, SubscribersHearTheChangeInOrder) {
  CapacityEvents events;
  {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker());
    broker->GetEventPublisher().Subscribe(&events);
    EXPECT_THROW(broker->SetCapacity({{kNvenc, 5}, {"NVDEC", 1}}), std::invalid_argument);
    EXPECT_EQ(broker->GetMaxResource(kNvenc), 2u);
    Handle held = broker->Take({{kNvenc, 1}});
    broker->SetCapacity({{kNvenc, 5}, {kIm, 3}});
    held.reset();
    broker->SetCapacity({{kIm, 0}});
    EXPECT_EQ(events.Log(), (std::vector<std::string>{"taken", "capacity NVENC=5 IM=3", "freed", "capacity IM=0"}));
    broker->GetEventPublisher().Unsubscribe(&events);
  }
}

// Close ends every wait under way, of every form, with BrokerClosed and
// refuses every later grant so; what it granted before drains as ever.
TEST_P(CapacityChangeTest, CloseFailsEveryWaitAndLaterGrant) {
  boost::intrusive_ptr<CapacityBroker> broker = MakeBroker({{kNvenc, 1}});
  Handle held = broker->Take({{kNvenc, 1}});
  std::vector<std::unique_ptr<PendingTake>> waits;
  std::vector<const PendingTake*> started;
  for (const WaitForm& form : kForms) {
    waits.push_back(StartWait(*broker, {{{kNvenc, 1}}}, kLong, form.async, form.form));
    started.push_back(waits.back().get());
  }
  ASSERT_TRUE(SettleWithin(*broker, started, kBound));
  broker->Close();
  broker->Close();
  EXPECT_TRUE(broker->IsClosed());
  for (const auto& wait : waits) {
    EXPECT_THROW(wait->Get(kBound), BrokerClosed);
  }
  EXPECT_EQ(Usage(*broker, kNvenc), (ResourceUsage{kNvenc, 1, 1, 0}));
  held.reset();
  EXPECT_EQ(Usage(*broker, kNvenc).inUse, 0u);
  EXPECT_THROW(broker->Take({{kNvenc, 1}}), BrokerClosed);
  EXPECT_THROW(broker->TakeFor({{kNvenc, 1}}, kLong), BrokerClosed);
  for (const WaitForm& form : kForms) {
    EXPECT_THROW(StartWait(*broker, {{{kNvenc, 1}}}, kLong, form.async, form.form)->Get(kBound), BrokerClosed);
  }
}

// Waits of every form begun on other threads while Close runs: each ends,
// granted before the close or refused with BrokerClosed, and every unit
// comes back.
TEST(CloseRaceTest, CloseRacingWaitsLeavesNoneWaiting) {
  for (int round = 0; round < 20; ++round) {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker({{kNvenc, 2}}));
    Handle held = broker->Take({{kNvenc, 1}});
    std::vector<std::unique_ptr<PendingTake>> waits;
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      broker->Close();
    });
    for (int i = 0; i < 8; ++i) {
      const WaitForm& form = kForms[i % 4];
      if (i == 2) {
        go.store(true);
      }
      waits.push_back(StartWait(*broker, {{{kNvenc, 1}}}, kLong, form.async, form.form));
    }
    closer.join();
    for (const auto& wait : waits) {
      try {
        wait->Get(kBound);
      } catch (const BrokerClosed&) {
      }
    }
    waits.clear();
    held.reset();
    EXPECT_EQ(Usage(*broker, kNvenc), (ResourceUsage{kNvenc, 2, 0, 0})) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(InProcessAndLedger, CapacityChangeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Ledger" : "InProcess";
                         });

}  // namespace
}  // namespace Core
}  // namespace Quendix
