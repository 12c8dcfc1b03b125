// A neighbour that marks the ledger corrupt while a broker of this process
// waits in it: the wait under way is refused with LedgerUnavailable at its
// next try, long before its deadline, and the broker, its watch of the
// other processes included, still ends.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"

namespace Quendix {
namespace Core {
namespace {

constexpr auto kBound = std::chrono::seconds(10);

TEST(LedgerCorruptedUnderWaitTest, AWaitUnderWayIsRefusedAtItsNextTry) {
  const char* const base = std::getenv("TMPDIR");
  std::string folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-corrupted-XXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  LedgerOptions options;
  options.capacities = {{IComputingResource::NVENC, 1}};
  options.folder = folder;
  options.name = "media";
  boost::intrusive_ptr<CapacityBroker> broker(new CapacityBroker(options));
  auto held = broker->Take({{IComputingResource::NVENC, 1}});
  auto waiter = std::async(std::launch::async, [&] {
    const auto started = std::chrono::steady_clock::now();
    try {
      broker->TakeFor({{IComputingResource::NVENC, 1}}, std::chrono::seconds(60));
      ADD_FAILURE() << "granted by a corrupt ledger";
    } catch (const LedgerUnavailable&) {
    }
    return std::chrono::steady_clock::now() - started;
  });
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (broker->GetMachineUsage().kinds[1].waiting == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  {
    const int fd = open((folder + "/media.ledger").c_str(), O_RDWR | O_CLOEXEC);
    void* const mapped = mmap(nullptr, sizeof(LedgerHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    static_cast<LedgerHeader*>(mapped)->state = kLedgerPoisoned;
    munmap(mapped, sizeof(LedgerHeader));
    close(fd);
  }
  ASSERT_EQ(waiter.wait_for(kBound), std::future_status::ready);
  EXPECT_LT(waiter.get(), kBound);
  EXPECT_THROW(broker->Take({{IComputingResource::NVENC, 1}}), LedgerUnavailable);
  held.reset();
  // Ends with its watch: the test's bound is ctest's.
  broker.reset();
  std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
