// A neighbour that writes the ledger's header where no ledger would: its
// state, its identity, or a change of capacities without their check. The
// next grant of a process already joined refuses, says once at ERROR what
// was found and how to recover, and every later grant is refused too.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "../LogCapture.h"
#include "Core/CapacityBroker/LedgerLayout.h"
#include "Core/CapacityBroker/LedgerUnavailable.h"
#include "Core/CapacityBroker/MachineLedger.h"
#include "LedgerCalls.h"

namespace {

using Quendix::Core::LedgerHeader;
using Quendix::Core::LedgerOptions;
using Quendix::Core::LedgerUnavailable;
using Quendix::Core::MachineLedger;
using Quendix::Core::Request;
using ::testing::HasSubstr;

// The neighbour: the table's header mapped apart from any ledger.
class Neighbour {
 public:
  explicit Neighbour(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    m_base = mmap(nullptr, sizeof(LedgerHeader), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  }
  Neighbour(const Neighbour&) = delete;
  Neighbour& operator=(const Neighbour&) = delete;
  ~Neighbour() {
    munmap(m_base, sizeof(LedgerHeader));
    close(m_fd);
  }
  bool Mapped() const { return m_base != MAP_FAILED; }
  LedgerHeader& Header() { return *static_cast<LedgerHeader*>(m_base); }

 private:
  int m_fd = -1;
  void* m_base = MAP_FAILED;
};

class LedgerOverwrittenHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* const base = std::getenv("TMPDIR");
    m_folder = std::string(base != nullptr ? base : "/tmp") + "/ledger-header-XXXXXX";
    ASSERT_NE(mkdtemp(&m_folder[0]), nullptr);
    m_options.folder = m_folder;
    m_options.name = "media";
    m_options.maxProcesses = 4;
  }
  void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

  std::string m_folder;
  LedgerOptions m_options;
};

TEST_F(LedgerOverwrittenHeaderTest, TheNextGrantIsRefusedAndTheReasonToldOnce) {
  struct Case {
    int line;
    std::function<void(LedgerHeader&)> write;
    const char* told;  // in the ERROR line
  };
  const Case cases[] = {
      // Marked corrupt by another process, whose own line this process
      // never saw.
      {__LINE__, [](LedgerHeader& header) { header.state = Quendix::Core::kLedgerPoisoned; },
       "is corrupt: every grant is refused"},
      {__LINE__, [](LedgerHeader& header) { header.state = 7; }, "(its state was overwritten)"},
      {__LINE__, [](LedgerHeader& header) { header.magic ^= 1; }, "(its header was overwritten)"},
      {__LINE__, [](LedgerHeader& header) { header.slotCount += 1; }, "(its header was overwritten)"},
      {__LINE__,
       [](LedgerHeader& header) {
         header.capacity[1] = 9;
         header.capacityChanges.fetch_add(1);
       },
       "(the check of its capacities was overwritten)"},
  };
  const std::vector<Request> nvenc{Request{Quendix::Core::IComputingResource::NVENC, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    std::remove((m_folder + "/media.ledger").c_str());
    MachineLedger ledger(m_options, MachineLedger::Capacities{4, 2, 2, 1, 1});
    std::vector<Request> records;
    ASSERT_TRUE(test_support::TakeNow(ledger, nvenc, records));
    ledger.Return(records);
    {
      Neighbour neighbour(m_folder + "/media.ledger");
      ASSERT_TRUE(neighbour.Mapped());
      c.write(neighbour.Header());
    }
    test_support::CapturingSink sink;
    EXPECT_THROW(test_support::TakeNow(ledger, nvenc, records), LedgerUnavailable);
    EXPECT_THROW(test_support::TakeNow(ledger, nvenc, records), LedgerUnavailable);
    std::vector<std::string> errors;
    for (const test_support::Line& line : sink.TakeLines()) {
      if (line.severity == google::GLOG_ERROR) {
        errors.push_back(line.text);
      }
    }
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_THAT(errors[0], HasSubstr(c.told));
    EXPECT_THAT(errors[0], HasSubstr("To recover, stop every process that uses it"));
  }
}

}  // namespace
