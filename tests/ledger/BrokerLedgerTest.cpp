// The broker in ledger mode, beside helper processes of the same ledger: the
// machine's table decides grants and refusals, the process's own snapshot
// and the machine's view tell apart what each holds, a wait is served by
// another process's return, and (Linux) a broker built as before opens
// nothing and an unsafe ledger file fails the construction.
#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../LogCapture.h"
#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "HelperProcess.h"

namespace Quendix {
namespace Core {
namespace {

using test_support::HelperProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The longest wait these tests allow for something that should happen. It is reached only when a
// test is already failing, so a lost wakeup ends in a failed check instead of a hang.
constexpr auto kBound = std::chrono::seconds(10);

// Each test builds its broker from m_options and starts helpers with the same folder and name, so
// both sides open one ledger. Usage arrays follow the ledger's table order, in which CPU is index
// 0 and NVENC is index 1.
class BrokerLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_options.capacities = {{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 2}};
#if defined(_WIN32)
    // One ledger per test process: ctest runs the tests side by side.
    m_options.name = "farm-node-" + std::to_string(GetCurrentProcessId());
#else
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/broker-ledger-XXXXXX";
    // mkdtemp replaces the X's inside m_folder itself, so the options may copy the path only after
    // this call. The fresh folder gives each test an empty ledger although the name stays the
    // same.
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    m_options.folder = m_folder;
    m_options.name = "farm-node";
#endif
  }
#if !defined(_WIN32)
  // Runs after the test body, whose local broker and helpers are gone by then, so the ledger is no
  // longer in use when its folder is deleted.
  void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }
#endif

  std::unique_ptr<HelperProcess> StartHelper(const char* capacities = "CPU=4,NVENC=2,IM=2,VT_HW=1,AMFENC=1") {
    auto helper = std::make_unique<HelperProcess>(std::vector<std::string>{m_folder, m_options.name, "64", capacities});
    // The greeting has to be consumed here: Ask returns the next line of output, so an unread
    // "ready" would be taken for the answer to the first command. ASSERT_THAT cannot be used in a
    // function that returns a value.
    EXPECT_THAT(helper->ReadLine(), StartsWith("ready"));
    return helper;
  }

  std::string m_folder;
  LedgerOptions m_options;
};

// Waits, with a bound, until the machine counts `waiting` waits for NVENC.
bool MachineWaitersBecome(const CapacityBroker& broker, unsigned int waiting) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  // Reads the machine's view afresh on each pass and compares for equality, so a count above
  // `waiting` does not end the loop either.
  while (broker.GetMachineUsage().kinds[1].waiting != waiting) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

TEST_F(BrokerLedgerTest, GrantsAndRefusalsAreTheMachines) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::NVENC), 2u);
  auto helper = StartHelper();
  // The answer lists the units of this grant in table order: CPU, NVENC, IM, VT_HW, AMFENC. Here
  // that is one NVENC, held by the helper and not by this process.
  ASSERT_EQ(helper->Ask("take NVENC 1"), "granted 0 1 0 0 0");

  try {
    // One of the two units is with the helper, so 2 cannot be met and the refusal reports 1 free
    // of 2. A broker counting only its own units would have granted it.
    broker->Take({{IComputingResource::NVENC, 2}});
    ADD_FAILURE() << "granted";
  } catch (const NotEnoughResource& refusal) {
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagFreeAmount>(refusal), 1u);
    EXPECT_EQ(*boost::get_error_info<ComputingResourceException::TagCapacity>(refusal), 2u);
  }
  // With the third field set, the request for 2 NVENC is met with the 1 that is left; the CPU
  // request gets its full 3.
  auto handle = broker->Take({{IComputingResource::NVENC, 2, true}, {IComputingResource::CPU, 3}});
  EXPECT_EQ(handle->GetRecords()[0].amount, 1u);

  // This process's snapshot counts its own units, the machine's view all.
  EXPECT_EQ(broker->GetUsage()[1].inUse, 1u);
  const MachineUsage machine = broker->GetMachineUsage();
  // NVENC is 1 here plus 1 in the helper; CPU is 3, all from this process. The two processes are
  // the test and the helper.
  EXPECT_EQ(machine.kinds[1].inUse, 2u);
  EXPECT_EQ(machine.kinds[0].inUse, 3u);
  ASSERT_EQ(machine.processes.size(), 2u);

  // Frees 3 CPU and 1 NVENC. The helper can then take all 4 CPU and the second NVENC; its answer
  // says 1 NVENC because it counts this grant, not the unit it already held.
  handle.reset();
  EXPECT_EQ(helper->Ask("take NVENC 1 CPU 4"), "granted 4 1 0 0 0");
}

TEST_F(BrokerLedgerTest, AWaitIsServedByAnotherProcesssReturn) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto helper = StartHelper();
  ASSERT_EQ(helper->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  // TakeFor blocks the main thread, so the return has to come from another one. Until the join
  // only this thread talks to the helper.
  std::thread returner([&] {
    // The return must not come before the wait is counted, or the take could be granted at once
    // and the test would prove nothing about waking.
    EXPECT_TRUE(MachineWaitersBecome(*broker, 1));
    EXPECT_EQ(broker->GetUsage()[1].waiting, 1u);
    EXPECT_EQ(helper->Ask("return"), "returned");
  });
  auto handle = broker->TakeFor({{IComputingResource::NVENC, 2}}, kBound);
  returner.join();
  EXPECT_EQ(handle->GetRecords()[0].amount, 2u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].waiting, 0u);
}

// A wait under way is granted by a capacity that another process raised,
// and this process's own table counts the grant by the new capacity too: no
// call of this process read the change before the wait's own grant did, and
// this process holds the whole of the old capacity already.
TEST_F(BrokerLedgerTest, AWaitIsGrantedByACapacityAnotherProcessRaised) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto helper = StartHelper();
  auto held = broker->Take({{IComputingResource::NVENC, 2}});
  std::thread raiser([&] {
    EXPECT_TRUE(MachineWaitersBecome(*broker, 1));
    EXPECT_EQ(helper->Ask("capacity NVENC 3"), "set");
  });
  auto handle = broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound);
  raiser.join();
  EXPECT_EQ(broker->GetUsage()[1].capacity, 3u);
  EXPECT_EQ(broker->GetUsage()[1].inUse, 3u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].inUse, 3u);
  handle.reset();
  held.reset();
  EXPECT_EQ(broker->GetUsage()[1].inUse, 0u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].inUse, 0u);
}

TEST_F(BrokerLedgerTest, AWaitInTheLedgerCanBeCancelled) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto helper = StartHelper();
  ASSERT_EQ(helper->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  TakeCancellation cancellation;
  std::thread canceller([&] {
    EXPECT_TRUE(MachineWaitersBecome(*broker, 1));
    cancellation.Cancel();
  });
  // The helper keeps both units throughout, so no return can serve this wait and only the
  // cancellation can end it before the bound.
  EXPECT_THROW(broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound, &cancellation), TakeCancelled);
  canceller.join();
  // A cancelled wait has to leave both the machine's count and this process's own.
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].waiting, 0u);
  EXPECT_EQ(broker->GetUsage()[1].waiting, 0u);
}

// God mode ends the waits under way in ledger mode too, a TakeFor and an
// asynchronous one, granting them without taking anything of the machine's.
TEST_F(BrokerLedgerTest, GodModeGrantsTheLedgerWaitsUnderWay) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto helper = StartHelper();
  ASSERT_EQ(helper->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  std::promise<void> asyncGranted;
  broker->TakeAsync({{IComputingResource::NVENC, 1}}, std::chrono::seconds(60),
                    [&asyncGranted](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                      EXPECT_EQ(refusal, nullptr);
                      grant.handle.reset();
                      asyncGranted.set_value();
                    });
  std::thread godMode([&] {
    EXPECT_TRUE(MachineWaitersBecome(*broker, 2));
    broker->SetGodMode();
  });
  auto handle = broker->TakeFor({{IComputingResource::NVENC, 1}}, std::chrono::seconds(60));
  godMode.join();
  EXPECT_EQ(asyncGranted.get_future().wait_for(kBound), std::future_status::ready);
  // The records say what was asked; the machine counts only the helper's.
  EXPECT_EQ(handle->GetRecords()[0].amount, 1u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].inUse, 2u);
  // A kind of no table is refused even so, whichever of the list it is, as
  // by a broker of the process's own table.
  const std::vector<Request> unknown{{IComputingResource::CPU, 1}, {"NO_SUCH_KIND", 1}};
  EXPECT_THROW(broker->Take(unknown), NotEnoughResource);
  handle.reset();
  broker.reset();
  boost::intrusive_ptr<CapacityBroker> inProcess(new CapacityBroker(m_options.capacities));
  inProcess->SetGodMode();
  EXPECT_THROW(inProcess->Take(unknown), NotEnoughResource);
}

// Alternatives are tried in the machine's table, and a wait for them is
// served by another process's return; so is an asynchronous wait, which no
// thread holds.
TEST_F(BrokerLedgerTest, AlternativesAndAsynchronousWaitsGoThroughTheLedger) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto helper = StartHelper();
  ASSERT_EQ(helper->Ask("take NVENC 2 CPU 3"), "granted 3 2 0 0 0");
  const std::vector<std::vector<Request>> alternatives = {{{IComputingResource::NVENC, 1}},
                                                          {{IComputingResource::CPU, 1}}};
  // No NVENC is free and one CPU is, so the first list fails and the second is granted, bringing
  // CPU to 3 + 1 = 4.
  CapacityBroker::Grant grant = broker->TakeFirst(alternatives);
  EXPECT_EQ(grant.alternative, 1u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[0].inUse, 4u);

  std::thread returner([&] {
    EXPECT_TRUE(MachineWaitersBecome(*broker, 1));
    EXPECT_EQ(helper->Ask("return"), "returned");
  });
  // `grant` still holds one CPU, so even after the helper's return only 3 are free and the CPU
  // list cannot be met. That makes alternative 0 the only possible result.
  CapacityBroker::Grant waited =
      broker->TakeFirstFor({{{IComputingResource::NVENC, 2}}, {{IComputingResource::CPU, 4}}}, kBound);
  returner.join();
  EXPECT_EQ(waited.alternative, 0u);

  // Gives back the two NVENC units, which the helper needs for its next take.
  waited = CapacityBroker::Grant();
  ASSERT_EQ(helper->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  std::promise<CapacityBroker::Grant> served;
  // CPU 9 exceeds the capacity of 4, so only the NVENC list can be served. The callback captures
  // `served` by reference, so the promise must outlive the wait.
  broker->TakeFirstAsync({{{IComputingResource::NVENC, 1}}, {{IComputingResource::CPU, 9}}}, kBound,
                         [&](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                           if (refusal != nullptr) {
                             served.set_exception(refusal);
                           } else {
                             served.set_value(std::move(grant));
                           }
                         });
  std::future<CapacityBroker::Grant> result = served.get_future();
  // A zero wait only looks: the call has returned while its callback has not run yet.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(broker->GetUsage()[1].waiting, 1u);
  EXPECT_EQ(helper->Ask("return"), "returned");
  // Checked with a bound first, because get() alone would block forever if the callback never
  // came.
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  CapacityBroker::Grant asynchronous = result.get();
  EXPECT_EQ(asynchronous.alternative, 0u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].inUse, 1u);
}

// As in one process, a wait with alternatives is held back whole while an
// earlier waiter, here in another process, asks for one of its kinds, even
// if another of its lists could be met.
TEST_F(BrokerLedgerTest, AWaitWithAlternativesIsHeldBackWholeByAnotherProcesssWaiter) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto holder = StartHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  auto earlier = StartHelper();
  earlier->Send("wait 10000 NVENC 2");
  // Reading "queued" makes sure this helper is in the queue ahead of the broker's wait below. Its
  // grant arrives later as a second line.
  ASSERT_EQ(earlier->ReadLine(), "queued");

  const std::vector<std::vector<Request>> alternatives = {{{IComputingResource::NVENC, 1}},
                                                          {{IComputingResource::CPU, 1}}};
  try {
    // All 4 CPU are free, so the CPU list alone could be met. The wait is expected to run out,
    // hence the short timeout instead of kBound.
    broker->TakeFirstFor(alternatives, std::chrono::milliseconds(200));
    ADD_FAILURE() << "granted past an earlier waiter";
  } catch (const NotEnoughResource& refusal) {
    EXPECT_THAT(refusal.what(), HasSubstr("earlier waiters for the kind come first"));
  }
  EXPECT_EQ(holder->Ask("return"), "returned");
  EXPECT_EQ(earlier->ReadLine(), "granted 0 2 0 0 0");
  // The earlier waiter has left the queue and now holds both NVENC units, so the same lists are no
  // longer held back and the CPU one is granted.
  EXPECT_EQ(broker->TakeFirst(alternatives).alternative, 1u);
}

// Partial grants and their floors count the machine's free units.
TEST_F(BrokerLedgerTest, PartialGrantsAndFloorsCountTheMachinesFreeUnits) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto other = StartHelper();
  ASSERT_EQ(other->Ask("take CPU 3"), "granted 3 0 0 0 0");
  const Request atLeastTwo{IComputingResource::CPU, 4, true, 0, 2};
  EXPECT_THROW(broker->Take(atLeastTwo), NotEnoughResource);
  ASSERT_EQ(other->Ask("return"), "returned");
  ASSERT_EQ(other->Ask("take CPU 2"), "granted 2 0 0 0 0");
  auto two = broker->Take(atLeastTwo);
  EXPECT_EQ(two->GetRecords().front().amount, 2u);
  // Nothing free: a partial request is refused, not granted 0 units.
  EXPECT_THROW(broker->Take(Request{IComputingResource::CPU, 2, true}), NotEnoughResource);
  EXPECT_EQ(broker->GetMachineUsage().kinds[0].inUse, 4u);
}

// The completion of one asynchronous wait, as a future.
struct AsyncResult {
  std::promise<CapacityBroker::Grant> promise;
  std::future<CapacityBroker::Grant> future = promise.get_future();

  CapacityBroker::Completion Completion() {
    return [this](CapacityBroker::Grant grant, std::exception_ptr refusal) {
      if (refusal != nullptr) {
        promise.set_exception(refusal);
      } else {
        promise.set_value(std::move(grant));
      }
    };
  }
  bool Ready(std::chrono::nanoseconds within) { return future.wait_for(within) == std::future_status::ready; }
};

// A process's waiters keep their places in the machine's queue as they are
// served one by one: once its first TakeFor got a unit, its second, queued
// before another process's, gets the next unit that comes back.
TEST_F(BrokerLedgerTest, AProcesssNextWaiterKeepsItsPlaceOnceItsFirstIsServed) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto firstHolder = StartHelper();
  ASSERT_EQ(firstHolder->Ask("take NVENC 1"), "granted 0 1 0 0 0");
  auto secondHolder = StartHelper();
  ASSERT_EQ(secondHolder->Ask("take NVENC 1"), "granted 0 1 0 0 0");
  const auto takeFor = [&] { return broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound); };
  auto first = std::async(std::launch::async, takeFor);
  ASSERT_TRUE(MachineWaitersBecome(*broker, 1));
  auto second = std::async(std::launch::async, takeFor);
  ASSERT_TRUE(MachineWaitersBecome(*broker, 2));
  auto later = StartHelper();
  later->Send("wait 10000 NVENC 1");
  ASSERT_EQ(later->ReadLine(), "queued");

  EXPECT_EQ(firstHolder->Ask("return"), "returned");
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(secondHolder->Ask("return"), "returned");
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  const auto secondHandle = second.get();
  EXPECT_EQ(secondHandle->GetRecords()[0].amount, 1u);
  EXPECT_EQ(broker->GetMachineUsage().kinds[1].waiting, 1u);  // the later one's
  first.get().reset();
  EXPECT_EQ(later->ReadLine(), "granted 0 1 0 0 0");
}

// An asynchronous wait keeps its place in the machine's queue: behind
// another process's earlier TakeFor of its kind, and ahead of nothing; a
// wait for a kind that nobody waits for is served at once.
TEST_F(BrokerLedgerTest, AnAsynchronousWaitKeepsItsTurnBehindAnotherProcesssTakeFor) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto holder = StartHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2 CPU 4"), "granted 4 2 0 0 0");
  auto earlier = StartHelper();
  earlier->Send("wait 10000 NVENC 2");
  ASSERT_EQ(earlier->ReadLine(), "queued");

  AsyncResult nvenc;
  broker->TakeAsync({{IComputingResource::NVENC, 1}}, kBound, nvenc.Completion());
  AsyncResult cpu;
  broker->TakeAsync({{IComputingResource::CPU, 1}}, kBound, cpu.Completion());
  ASSERT_TRUE(MachineWaitersBecome(*broker, 2));
  EXPECT_EQ(holder->Ask("return"), "returned");
  // The earlier waiter gets both units; the wait after it, none.
  EXPECT_EQ(earlier->ReadLine(), "granted 0 2 0 0 0");
  ASSERT_TRUE(cpu.Ready(kBound));
  EXPECT_EQ(cpu.future.get().handle->GetRecords()[0].amount, 1u);
  EXPECT_FALSE(nvenc.Ready(std::chrono::milliseconds(0)));
  EXPECT_EQ(earlier->Ask("return"), "returned");
  ASSERT_TRUE(nvenc.Ready(kBound));
  EXPECT_EQ(nvenc.future.get().handle->GetRecords()[0].amount, 1u);
}

#if !defined(_WIN32)
// The count of this process's sleeps for a return that ended at their
// timeout (LedgerSlot::sleepsTimedOut), read from the table's mapping.
class TimedOutSleeps {
 public:
  explicit TimedOutSleeps(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && fstat(fd, &status) == 0) {
      m_bytes = static_cast<std::size_t>(status.st_size);
      m_table = mmap(nullptr, m_bytes, PROT_READ, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  TimedOutSleeps(const TimedOutSleeps&) = delete;
  TimedOutSleeps& operator=(const TimedOutSleeps&) = delete;
  ~TimedOutSleeps() {
    if (m_table != MAP_FAILED) {
      munmap(m_table, m_bytes);
    }
  }
  bool Mapped() const { return m_table != MAP_FAILED && m_bytes >= kLedgerHeaderBytes; }
  // Of the live slot of this process; UINT32_MAX when none is found.
  std::uint32_t Count() const {
    const auto* const slots =
        reinterpret_cast<const LedgerSlot*>(static_cast<const char*>(m_table) + kLedgerHeaderBytes);
    for (std::size_t slot = 0; (slot + 1) * sizeof(LedgerSlot) <= m_bytes - kLedgerHeaderBytes; ++slot) {
      if (slots[slot].state == kSlotLive && slots[slot].pid == static_cast<std::uint32_t>(getpid())) {
        return slots[slot].sleepsTimedOut.load();
      }
    }
    return UINT32_MAX;
  }

 private:
  void* m_table = MAP_FAILED;
  std::size_t m_bytes = 0;
};
#endif

// Another process's return wakes a waiting call, asynchronous or TakeFor:
// it is served in every round, and (Linux) in most rounds with no sleep of
// the process's waiters ended at its slice between the return and the
// grant. A wake that never comes leaves every round to a slice's end,
// whatever the machine's speed; a slice that ends by chance while the
// holder returns spoils a round now and then.
TEST_F(BrokerLedgerTest, AnotherProcesssReturnWakesAnAsynchronousWaitAndATakeFor) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto holder = StartHelper();
#if !defined(_WIN32)
  const TimedOutSleeps sleeps(m_folder + "/" + m_options.name + ".ledger");
  ASSERT_TRUE(sleeps.Mapped());
#endif
  for (const bool async : {true, false}) {
    SCOPED_TRACE(async ? "TakeAsync" : "TakeFor");
    constexpr int kRounds = 10;
    int woken = 0;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
      AsyncResult waited;
      std::future<boost::intrusive_ptr<CapacityBroker::BusyResource>> taken;
      if (async) {
        broker->TakeAsync({{IComputingResource::NVENC, 2}}, kBound, waited.Completion());
      } else {
        taken = std::async(std::launch::async, [&] {
          return broker->TakeFor({{IComputingResource::NVENC, 2}}, kBound);
        });
      }
      ASSERT_TRUE(MachineWaitersBecome(*broker, 1));
#if !defined(_WIN32)
      // Once a sleep of the waiter has ended at its slice, the next is under
      // way: the return comes to a waiter asleep on the wake word.
      const std::uint32_t settled = sleeps.Count();
      const auto bound = std::chrono::steady_clock::now() + kBound;
      while (sleeps.Count() == settled && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      const std::uint32_t before = sleeps.Count();
      ASSERT_NE(before, settled);
#endif
      holder->Send("return");
      ASSERT_TRUE(async ? waited.Ready(kBound) : taken.wait_for(kBound) == std::future_status::ready);
#if !defined(_WIN32)
      woken += sleeps.Count() == before ? 1 : 0;
#else
      ++woken;
#endif
      EXPECT_EQ(holder->ReadLine(), "returned");
    }
    EXPECT_GE(woken, kRounds / 2);
  }
}

// A holder killed while an asynchronous wait waits for its units: the
// wait gets them long before its deadline, with no other call of the
// broker's to sweep the table for it.
TEST_F(BrokerLedgerTest, AKilledHoldersUnitsReachAnAsynchronousWait) {
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto holder = StartHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  AsyncResult waited;
  broker->TakeAsync({{IComputingResource::NVENC, 2}}, std::chrono::seconds(60), waited.Completion());
  EXPECT_EQ(broker->GetUsage()[1].waiting, 1u);
  holder->Kill();
  ASSERT_TRUE(waited.Ready(kBound));
  EXPECT_EQ(waited.future.get().handle->GetRecords()[0].amount, 2u);
}

// One process with many waiting threads takes no room from another's
// TakeFor: that one is served in its turn while the threads keep taking.
TEST_F(BrokerLedgerTest, ManyWaitingThreadsOfOneProcessStarveNoOtherProcess) {
  m_options.maxProcesses = 3;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  auto holder = StartHelper();
  ASSERT_EQ(holder->Ask("take NVENC 2"), "granted 0 2 0 0 0");
  constexpr unsigned int kThreads = 40;
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> grants{0};
  std::vector<std::thread> threads;
  for (unsigned int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 100000 && !stop.load(); ++round) {
        try {
          auto handle = broker->TakeFor({{IComputingResource::NVENC, 1}}, std::chrono::milliseconds(200));
          ++grants;
        } catch (const NotEnoughResource&) {
        }
      }
    });
  }
  ASSERT_TRUE(MachineWaitersBecome(*broker, kThreads));
  auto other = StartHelper();
  other->Send("wait 8000 NVENC 1");
  EXPECT_EQ(other->ReadLine(), "queued");
  EXPECT_EQ(holder->Ask("return"), "returned");
  EXPECT_EQ(other->ReadLine(), "granted 0 1 0 0 0");
  stop = true;
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_GT(grants.load(), 0u);
}

TEST_F(BrokerLedgerTest, AJoinerAdoptsTheCreatorsCapacities) {
  auto creator = StartHelper("CPU=3,NVENC=1,IM=2,VT_HW=1,AMFENC=1");
  // Has to exist before the broker, whose construction logs the adoption.
  test_support::CapturingSink sink;
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::NVENC), 1u);
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::CPU), 3u);
  int adopted = 0;
  for (const std::string& line : sink.TakeTexts()) {
    adopted += line.find("Adopting the capacities of the ledger") == 0 ? 1 : 0;
  }
  EXPECT_EQ(adopted, 1);
}

#if !defined(_WIN32)
TEST_F(BrokerLedgerTest, ABrokerWithoutALedgerOpensNothing) {
  const char* const runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string savedRuntime = runtime != nullptr ? runtime : "";
  const char* const temporary = std::getenv("TMPDIR");
  const std::string savedTemporary = temporary != nullptr ? temporary : "";
  // Both variables point to the test's empty folder, so a file the broker made through either of
  // them would show up in the count below.
  setenv("XDG_RUNTIME_DIR", m_folder.c_str(), 1);
  setenv("TMPDIR", m_folder.c_str(), 1);
  setenv("QUENDIX_LEDGER", "farm-node", 1);
  {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker());
    auto handle = broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound);
    EXPECT_EQ(broker->GetMachineUsage().processes.size(), 1u);
  }
  DIR* const folder = opendir(m_folder.c_str());
  int entries = 0;
  while (const dirent* entry = readdir(folder)) {
    // Skips "." and "..", along with any other name that starts with a dot.
    entries += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(folder);
  EXPECT_EQ(entries, 0);
  // Read only when the host asks.
  LedgerOptions options;
  ASSERT_TRUE(LedgerOptions::FromEnvironment(options));
  EXPECT_EQ(options.name, "farm-node");
  unsetenv("QUENDIX_LEDGER");
  EXPECT_FALSE(LedgerOptions::FromEnvironment(options));
  // Restored because SetUp of a later test in this process reads TMPDIR, and this folder is about
  // to be deleted. A variable that was unset is unset again.
  savedRuntime.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  savedTemporary.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", savedTemporary.c_str(), 1);
}

// The ledger's CPU capacity is the machine's; each process holds at most
// its own allocation of it, whichever process created the table.
TEST_F(BrokerLedgerTest, EachProcessHoldsItsOwnCpuAllocationOfTheMachines) {
  const unsigned int hardware = std::thread::hardware_concurrency();
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) {
    ++first;
  }
  if (hardware < 2) {
    GTEST_SKIP() << "needs two hardware threads";
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  m_options.capacities.erase(IComputingResource::CPU);
  {
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
    EXPECT_EQ(broker->GetMaxResource(IComputingResource::CPU), 1u);
    EXPECT_EQ(broker->GetMachineUsage().kinds[0].capacity, hardware);
    auto mine = broker->Take(Request{IComputingResource::CPU, 1});
    EXPECT_THROW(broker->Take(Request{IComputingResource::CPU, 1}), NotEnoughResource);
    // Another process, allowed every CPU, takes the rest of the machine's.
    auto other = StartHelper();
    EXPECT_EQ(other->Ask("take CPU " + std::to_string(hardware - 1)),
              "granted " + std::to_string(hardware - 1) + " 0 0 0 0");
    EXPECT_EQ(other->Ask("take CPU 1"), "refused");
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST_F(BrokerLedgerTest, AnUnsafeLedgerFailsTheConstructionWithoutTrace) {
  // Puts a symbolic link where the ledger named "farm-node" would have its file, so the broker
  // meets it on opening.
  ASSERT_EQ(symlink("/dev/null", (m_folder + "/farm-node.ledger").c_str()), 0);
  EXPECT_THROW(CapacityBroker{m_options}, LedgerUnavailable);
  // The failed broker left no instance behind.
  m_options.name = "other";
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(m_options));
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::NVENC), 2u);
}

#endif

}  // namespace
}  // namespace Core
}  // namespace Quendix
