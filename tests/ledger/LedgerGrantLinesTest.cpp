// The grant lines of a broker in ledger mode at verbosity 30: god mode
// writes the lines of what it grants and locks, as a grant of the machine's
// would, and takes nothing of the machine's.
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../LogCapture.h"
#include "Core/CapacityBroker/CapacityBroker.h"

namespace Quendix {
namespace Core {
namespace {

using ::testing::ElementsAre;

// Each test gets a broker on a ledger in a fresh temporary folder, with 4 CPU and 2 NVENC units,
// and glog's global verbosity raised to 30 until teardown.
class LedgerGrantLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-lines-XXXXXX";
    // mkdtemp writes the unique name over the X's in place, so m_folder holds the real path from
    // here on.
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    LedgerOptions options;
    options.capacities = {{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 2}};
    options.folder = m_folder;
    options.name = "media";
    m_broker.reset(new CapacityBroker(options));
    FLAGS_v = 30;
  }
  void TearDown() override {
    FLAGS_v = m_savedVerbosity;
    // The broker goes before its folder, so its ledger file is not deleted while still in use.
    m_broker.reset();
    std::system(("rm -rf '" + m_folder + "'").c_str());
  }

  static std::string Units(unsigned int amount, const std::string& type, const char* what) {
    return std::to_string(amount) + " units of resource [" + type + "] are " + what + ".";
  }
  static std::string Requested(unsigned int amount, const std::string& type) {
    return Units(amount, type, "requested");
  }

  // Initialised at construction, before SetUp raises FLAGS_v, so it keeps the value that other
  // tests expect.
  const int m_savedVerbosity = FLAGS_v;
  std::string m_folder;
  boost::intrusive_ptr<CapacityBroker> m_broker;
};

TEST_F(LedgerGrantLinesTest, GodModeWritesTheLinesOfWhatItGrants) {
  // Takes both NVENC units, so the later request for 1 more could not fit in the capacity of 2.
  auto held = m_broker->Take({{IComputingResource::NVENC, 2}});
  m_broker->SetGodMode();
  // Installed after the first grant, so that grant's lines stay out of the exact list below.
  test_support::CapturingSink sink;
  auto handle = m_broker->Take({{IComputingResource::NVENC, 1}, {IComputingResource::CPU, 3}});
  EXPECT_THAT(sink.TakeTexts(),
              ElementsAre(Requested(1, IComputingResource::NVENC), Requested(3, IComputingResource::CPU),
                          Units(1, IComputingResource::NVENC, "locked"), Units(3, IComputingResource::CPU, "locked")));
  // Still the 2 units of the first grant, not 2 + 1 = 3, and the 3 CPU units are not counted
  // either.
  EXPECT_EQ(m_broker->GetMachineUsage().kinds[1].inUse, 2u);
  EXPECT_EQ(m_broker->GetMachineUsage().kinds[0].inUse, 0u);
}

}  // namespace
}  // namespace Core
}  // namespace Quendix
