// In ledger mode a capacity that another process set (SetCapacity of its
// broker) decides, from this process's next call on, whether a wait can
// ever be met: a raised one lets a list above the old capacity be granted,
// a lowered one refuses at once a list above the new capacity. The other
// process is a child forked before this process's broker exists, which
// joins the ledger with a broker of its own when told to.
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/LedgerOptions.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/Host/IComputingResource.h"
#include "Core/Host/NotEnoughResource.h"
#include "FlushCoverage.h"
#include "Signal.h"

namespace {

using namespace Quendix::Core;
using test_support::Signal;

constexpr auto kWait = std::chrono::seconds(10);

// A ledger in a folder of its own, and a child that sets its NVENC capacity
// once Set is called.
class Neighbour {
 public:
  explicit Neighbour(unsigned int nvenc) {
    std::string folder = (std::filesystem::temp_directory_path() / "neighbour-capacity-XXXXXX").string();
    if (mkdtemp(folder.data()) != nullptr) {
      m_folder = folder;
    }
    options.folder = m_folder;
    options.name = "neighbour-capacity";
    options.capacities = {{IComputingResource::NVENC, 2}};
    int fds[2];
    if (pipe(fds) != 0) {
      return;
    }
    m_child = fork();
    if (m_child == 0) {
      close(fds[1]);
      char go = 0;
      int status = 1;
      if (read(fds[0], &go, 1) == 1) {
        try {
          boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(options));
          broker->SetCapacity({{IComputingResource::NVENC, nvenc}});
          status = 0;
        } catch (...) {
        }
      }
      test_support::FlushCoverage();
      _exit(status);
    }
    close(fds[0]);
    m_go = fds[1];
  }

  ~Neighbour() {
    if (m_go >= 0) {
      close(m_go);
    }
    if (m_child > 0 && !m_reaped) {
      kill(m_child, SIGKILL);
      waitpid(m_child, nullptr, 0);
    }
    if (!m_folder.empty()) {
      std::filesystem::remove_all(m_folder);
    }
  }

  // Tells the child to set the capacity; true once it has, within kWait.
  bool Set() {
    if (m_child <= 0 || write(m_go, "g", 1) != 1) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    int status = 0;
    while (waitpid(m_child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    m_reaped = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  LedgerOptions options;

 private:
  std::string m_folder;
  pid_t m_child = -1;
  int m_go = -1;
  bool m_reaped = false;
};

// How an asynchronous wait ended.
struct AsyncEnd {
  std::mutex mutex;
  bool granted = false;  // guarded by mutex
  bool refused = false;  // guarded by mutex
  Signal done;
};

TEST(NeighbourCapacityTest, ARaisedCapacityGrantsTakeForAboveTheOld) {
  Neighbour neighbour(3);
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(neighbour.options));
  ASSERT_TRUE(neighbour.Set());
  const auto handle = broker->TakeFor({{IComputingResource::NVENC, 3}}, std::chrono::hours(1));
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(broker->GetMaxResource(IComputingResource::NVENC), 3u);
}

// An asynchronous wait above the capacity at its start: granted when the
// neighbour raised it, refused at once when it lowered it.
TEST(NeighbourCapacityTest, AsynchronousWaitsFollowTheNeighboursCapacity) {
  const struct {
    unsigned int set;
    unsigned int asked;
    bool granted;
  } cases[] = {{3, 3, true}, {1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "set to " << c.set << ", asked " << c.asked);
    Neighbour neighbour(c.set);
    boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(neighbour.options));
    ASSERT_TRUE(neighbour.Set());
    AsyncEnd end;
    TakeCancellation cancellation;
    broker->TakeAsync(
        {{IComputingResource::NVENC, c.asked}}, std::chrono::hours(1),
        [&end](CapacityBroker::Grant grant, std::exception_ptr refusal) {
          bool refused = false;
          try {
            if (refusal) {
              std::rethrow_exception(refusal);
            }
          } catch (const NotEnoughResource&) {
            refused = true;
          } catch (...) {
          }
          {
            std::lock_guard<std::mutex> lock(end.mutex);
            end.granted = grant.handle != nullptr;
            end.refused = refused;
          }
          end.done.Set();
        },
        &cancellation);
    const bool ended = end.done.WaitFor(kWait);
    cancellation.Cancel();
    ASSERT_TRUE(ended || end.done.WaitFor(kWait)) << "the wait never ended";
    EXPECT_TRUE(ended) << "the wait waited";
    std::lock_guard<std::mutex> lock(end.mutex);
    EXPECT_EQ(end.granted, c.granted);
    EXPECT_EQ(end.refused, !c.granted);
  }
}

}  // namespace
