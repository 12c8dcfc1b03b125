// A ledger-mode wait when the process can start no thread: the ledger's
// watch needs threads of its own (the deaths of other processes, their
// returns for asynchronous waits). Threads are refused for real: the
// default stack of a new thread is made larger than any address space, so
// the system cannot map one. The wait fails with the error, leaves no trace
// in the machine's queue and holds no other wait back; once threads start
// again the same broker waits as before.
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace Quendix {
namespace Core {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

// While one lives, no thread of the process can start.
class ThreadsRefused {
 public:
  ThreadsRefused() {
    pthread_getattr_default_np(&m_saved);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 48);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;
  ~ThreadsRefused() {
    pthread_setattr_default_np(&m_saved);
    pthread_attr_destroy(&m_saved);
  }

  // Whether a thread is refused indeed.
  static bool Work() {
    try {
      std::thread([] {}).join();
      return false;
    } catch (const std::system_error&) {
      return true;
    }
  }

 private:
  pthread_attr_t m_saved;
};

class LedgerWaitWithoutThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-threads-XXXXXX";
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    LedgerOptions options;
    options.capacities = {{IComputingResource::NVENC, 2}};
    options.folder = m_folder;
    options.name = "media";
    m_broker.reset(new CapacityBroker(options));
    // All of the machine's NVENC: every wait for one waits.
    m_held = m_broker->Take({{IComputingResource::NVENC, 2}});
  }
  void TearDown() override {
    m_held.reset();
    m_broker.reset();
    std::system(("rm -rf '" + m_folder + "'").c_str());
  }

  // A TakeFor of one NVENC served by the return of the units held.
  void ExpectAWaitServed() {
    std::thread returner([this] {
      const auto deadline = std::chrono::steady_clock::now() + kBound;
      while (m_broker->GetMachineUsage().kinds[1].waiting == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      m_held.reset();
    });
    auto handle = m_broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound);
    returner.join();
    EXPECT_EQ(handle->GetRecords()[0].amount, 1u);
  }

  void ExpectNoWaiter() {
    EXPECT_EQ(m_broker->GetMachineUsage().kinds[1].waiting, 0u);
    EXPECT_EQ(m_broker->GetUsage()[1].waiting, 0u);
  }

  std::string m_folder;
  boost::intrusive_ptr<CapacityBroker> m_broker;
  boost::intrusive_ptr<CapacityBroker::BusyResource> m_held;
};

TEST_F(LedgerWaitWithoutThreadsTest, ATakeForFailsAndLeavesTheMachinesQueue) {
  {
    ThreadsRefused refused;
    ASSERT_TRUE(ThreadsRefused::Work()) << "a thread started with a stack larger than any address space";
    EXPECT_THROW(m_broker->TakeFor({{IComputingResource::NVENC, 1}}, kBound), std::system_error);
    ExpectNoWaiter();
    // Still refused at once, as before the failed wait.
    EXPECT_THROW(m_broker->Take({{IComputingResource::NVENC, 1}}), NotEnoughResource);
  }
  ExpectAWaitServed();
}

// The death watch runs already (a TakeFor waited), the timing thread of the
// asynchronous waits too (one was granted at once): only the watch of the
// returns is left to start, for the first asynchronous wait that waits.
TEST_F(LedgerWaitWithoutThreadsTest, AnAsynchronousWaitFailsAndLeavesTheMachinesQueue) {
  m_held.reset();
  std::promise<void> granted;
  m_broker->TakeAsync({{IComputingResource::NVENC, 1}}, kBound,
                      [&granted](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                        EXPECT_EQ(refusal, nullptr);
                        grant.handle.reset();
                        granted.set_value();
                      });
  ASSERT_EQ(granted.get_future().wait_for(kBound), std::future_status::ready);
  m_held = m_broker->Take({{IComputingResource::NVENC, 2}});
  ExpectAWaitServed();
  m_held = m_broker->Take({{IComputingResource::NVENC, 1}});
  {
    ThreadsRefused refused;
    ASSERT_TRUE(ThreadsRefused::Work());
    bool called = false;
    EXPECT_THROW(m_broker->TakeAsync({{IComputingResource::NVENC, 2}}, kBound,
                                     [&called](CapacityBroker::Grant, std::exception_ptr) { called = true; }),
                 std::system_error);
    ExpectNoWaiter();
    EXPECT_FALSE(called);
  }
  std::promise<void> served;
  m_broker->TakeAsync({{IComputingResource::NVENC, 2}}, kBound,
                      [&served](CapacityBroker::Grant grant, std::exception_ptr refusal) {
                        EXPECT_EQ(refusal, nullptr);
                        grant.handle.reset();
                        served.set_value();
                      });
  EXPECT_EQ(m_broker->GetMachineUsage().kinds[1].waiting, 1u);
  m_held.reset();
  EXPECT_EQ(served.get_future().wait_for(kBound), std::future_status::ready);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
