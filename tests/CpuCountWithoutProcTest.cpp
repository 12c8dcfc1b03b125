// In a mount namespace without /proc (a container or chroot that mounts
// none) the process's cgroups cannot be read: ProcessCpuCount answers the
// affinity mask's count, as with no quota. Run in a forked child that
// mounts an empty tmpfs over /proc in a mount namespace of its own (root).
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "Core/CapacityBroker/ProcessCpuCount.h"
#include "ledger/FlushCoverage.h"

namespace {

constexpr int kNoNamespace = 3;

TEST(CpuCountWithoutProcTest, AnswersTheAffinityCount) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const unsigned int affinity = static_cast<unsigned int>(CPU_COUNT(&set));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = kNoNamespace;
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("none", "/proc", "tmpfs", 0, nullptr) == 0) {
      code = access("/proc/self/cgroup", F_OK) != 0 && Quendix::Core::ProcessCpuCount() == affinity ? 0 : 1;
    }
    test_support::FlushCoverage();
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no mount namespace of its own (needs root)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "ProcessCpuCount did not answer the " << affinity << " CPUs of the mask";
}

}  // namespace
