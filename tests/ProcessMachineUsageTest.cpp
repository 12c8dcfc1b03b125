// Without a ledger the machine is this process: GetMachineUsage and
// PeekMachineUsage both report the process's own table and one row for the
// process, with its id, the units it holds of each kind and its waits.
#include <chrono>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <gtest/gtest.h>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "Core/CapacityBroker/TakeCancellation.h"
#include "Core/Host/IComputingResource.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using namespace Quendix::Core;

// One broker is brought into a known state, with units held and one request waiting, and both
// machine-wide reads are compared with its own GetUsage table. The process id found here is then
// matched against the single process row. Nothing is taken or released between the reads, so both
// must give the same figures.
unsigned long ThisProcess() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

TEST(ProcessMachineUsageTest, BothReadsShowTheProcessAsTheMachine) {
  boost::intrusive_ptr<CapacityBroker> broker(
      new CapacityBroker({{IComputingResource::CPU, 4}, {IComputingResource::NVENC, 1}}));
  auto held = broker->Take({{IComputingResource::CPU, 3}, {IComputingResource::NVENC, 1}});
  TakeCancellation cancellation;
  // The only NVENC unit is held above, so this request has to wait; the hour keeps it from timing
  // out during the checks.
  broker->TakeAsync(
      {{IComputingResource::NVENC, 1}}, std::chrono::hours(1), [](CapacityBroker::Grant, std::exception_ptr) {},
      &cancellation);
  for (const bool peek : {false, true}) {
    SCOPED_TRACE(peek ? "PeekMachineUsage" : "GetMachineUsage");
    const MachineUsage usage = peek ? broker->PeekMachineUsage() : broker->GetMachineUsage();
    const std::vector<ResourceUsage> table = broker->GetUsage();
    ASSERT_EQ(usage.kinds.size(), table.size());
    for (std::size_t kind = 0; kind < table.size(); ++kind) {
      EXPECT_EQ(usage.kinds[kind].type, table[kind].type);
      EXPECT_EQ(usage.kinds[kind].capacity, table[kind].capacity);
      EXPECT_EQ(usage.kinds[kind].inUse, table[kind].inUse);
      EXPECT_EQ(usage.kinds[kind].waiting, table[kind].waiting);
    }
    EXPECT_EQ(usage.kinds[0].inUse, 3u);
    EXPECT_EQ(usage.kinds[1].waiting, 1u);
    ASSERT_EQ(usage.processes.size(), 1u);
    EXPECT_EQ(usage.processes[0].pid, ThisProcess());
    // Units by kind, in the table's order: 3 CPU, 1 NVENC, and 0 for the rest. The waiting request
    // adds nothing here.
    EXPECT_EQ(usage.processes[0].held, (std::vector<unsigned int>{3, 1, 0, 0, 0}));
    EXPECT_EQ(usage.processes[0].waiting, 1u);
  }
  // Ends the pending wait before the locals go out of scope.
  cancellation.Cancel();
}

}  // namespace
