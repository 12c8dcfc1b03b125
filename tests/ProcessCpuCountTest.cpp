// ProcessCpuCount: the rule that lowers the affinity count to a cap and the
// cgroup parsing, on tables of counts and file texts on every system; and the
// answer of the running process under an affinity mask (and, on Windows, a
// job's CPU cap) that the test sets on itself.
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CapacityBroker/CgroupCpuQuota.h"
#include "Core/CapacityBroker/ProcessCpuCount.h"

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace Quendix {
namespace Core {
namespace {

// Fixed tables drive the pure rules first: CappedCpuCount on three counts, then the Cgroup
// functions on texts, from one quota file up to a whole set of cgroup, mountinfo and quota files
// held in a map. The last tests ask ProcessCpuCount about the running process, with one version
// for Linux, one for Windows and one for other systems. Those tests change state of the process
// itself, so they take the unrestricted answer before they set a mask or a job cap, and the mask
// tests put the mask back.
constexpr std::optional<unsigned int> kNoQuota = std::nullopt;
// The answer expected when quota divided by period does not fit an unsigned int: it stops at the
// largest value instead of wrapping.
constexpr unsigned int kMaxUnsigned = 0xffffffffu;

// A cap only ever lowers the count: 4 CPUs with a cap of 6 stay 4. With an affinity count of 0 the
// hardware threads step in, so a cap of 16 over 8 threads gives 8. If those are 0 too, the cap
// alone is the answer, and with no cap the result is 0, for unknown.
TEST(CappedCpuCountTest, TheAffinityCountLoweredToTheCap) {
  const struct {
    int line;
    unsigned int affinityCpus;
    std::optional<unsigned int> capCpus;
    // Counts only in the rows whose affinity count is 0; the rows with 4 CPUs keep it at 8 to show
    // that it does not raise the answer.
    unsigned int hardwareThreads;
    unsigned int cpus;
  } cases[] = {
      {__LINE__, 4, kNoQuota, 8, 4},
      {__LINE__, 4, 2, 8, 2},
      {__LINE__, 4, 4, 8, 4},
      {__LINE__, 4, 6, 8, 4},
      // The affinity count unknown: the hardware threads in its place.
      {__LINE__, 0, kNoQuota, 8, 8},
      {__LINE__, 0, 2, 8, 2},
      {__LINE__, 0, 16, 8, 8},
      {__LINE__, 0, 2, 0, 2},
      {__LINE__, 0, kNoQuota, 0, 0},
  };
  for (const auto& c : cases) {
    // Each row carries its own __LINE__, so a failure inside the loop names the row and not just
    // this loop.
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(CappedCpuCount(c.affinityCpus, c.capCpus, c.hardwareThreads), c.cpus);
  }
}

// The text is a quota, one space and a period, with at most one newline at the end. The division
// rounds up: 150000 / 100000 is 1.5 and gives 2, and 100001 / 100000 gives 2 as well.
// 18446744073709551615 is the largest 64-bit value and still parses; one more is malformed. Signs,
// extra spaces, a carriage return or a second line void the whole text.
TEST(CgroupCpuQuotaTest, CpuMaxCountsWholeCpusRoundedUp) {
  const struct {
    int line;
    const char* cpuMax;
    // No value stands both for "max" and for malformed text: a caller cannot tell them apart, and
    // neither limits the count.
    std::optional<unsigned int> cpus;
  } cases[] = {
      {__LINE__, "max 100000\n", kNoQuota},
      {__LINE__, "150000 100000\n", 2},
      {__LINE__, "50000 100000\n", 1},
      {__LINE__, "100000 100000\n", 1},
      {__LINE__, "100001 100000\n", 2},
      {__LINE__, "400000 100000", 4},
      {__LINE__, "18446744073709551615 1\n", kMaxUnsigned},
      // Malformed: passed over.
      {__LINE__, "", kNoQuota},
      {__LINE__, "\n", kNoQuota},
      {__LINE__, "max\n", kNoQuota},
      {__LINE__, "150000\n", kNoQuota},
      {__LINE__, "max 0\n", kNoQuota},
      {__LINE__, "150000 0\n", kNoQuota},
      {__LINE__, "0 100000\n", kNoQuota},
      {__LINE__, "-150000 100000\n", kNoQuota},
      {__LINE__, "+150000 100000\n", kNoQuota},
      {__LINE__, "150000 100000 1\n", kNoQuota},
      {__LINE__, "150000  100000\n", kNoQuota},
      {__LINE__, " 150000 100000\n", kNoQuota},
      {__LINE__, "150000 100000\r\n", kNoQuota},
      {__LINE__, "150000 100000\n\n", kNoQuota},
      {__LINE__, "150000 100000\n50000 100000\n", kNoQuota},
      {__LINE__, "1.5 1\n", kNoQuota},
      {__LINE__, "18446744073709551616 100000\n", kNoQuota},
      {__LINE__, "150000 abc\n", kNoQuota},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(Cgroup::CpuMaxCpus(c.cpuMax), c.cpus);
  }
}

// In cgroup v1 the quota and the period come from two files, and both must parse. A quota of -1 is
// the kernel's word for no limit; any other negative number, or a zero in either place, is
// malformed and also yields no quota. 300000 over 100000 gives exactly 3, with or without the
// newlines.
TEST(CgroupCpuQuotaTest, CfsQuotaCountsWholeCpusRoundedUp) {
  const struct {
    int line;
    const char* quota;
    const char* period;
    std::optional<unsigned int> cpus;
  } cases[] = {
      {__LINE__, "-1\n", "100000\n", kNoQuota},
      {__LINE__, "150000\n", "100000\n", 2},
      {__LINE__, "50000\n", "100000\n", 1},
      {__LINE__, "300000", "100000", 3},
      // Malformed: passed over.
      {__LINE__, "-2\n", "100000\n", kNoQuota},
      {__LINE__, "0\n", "100000\n", kNoQuota},
      {__LINE__, "150000\n", "0\n", kNoQuota},
      {__LINE__, "150000\n", "-1\n", kNoQuota},
      {__LINE__, "150000\n", "", kNoQuota},
      {__LINE__, "", "100000\n", kNoQuota},
      {__LINE__, "150000 \n", "100000\n", kNoQuota},
      {__LINE__, "150000\n1\n", "100000\n", kNoQuota},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    EXPECT_EQ(Cgroup::CfsQuotaCpus(c.quota, c.period), c.cpus);
  }
}

// mountinfo lines as the kernel writes them.
constexpr char kRootMount[] = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
// The fourth field is the cgroup shown at the mount (here the root) and the fifth is the mount
// point. The filesystem type follows the lone dash, after a varying number of optional fields such
// as shared:4.
constexpr char kV2Mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// The v1 filesystem type is plain cgroup, and the options at the end of the line name the
// hierarchy's controllers, here cpu and cpuacct.
constexpr char kV1CpuMount[] =
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:14 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// Compares whole components between slashes, so "/a/../b" and "/a/.." match but "/a..b" does not.
bool HasDotDotComponent(const std::string& path) {
  std::istringstream components(path);
  std::string component;
  while (std::getline(components, component, '/')) {
    if (component == "..") {
      return true;
    }
  }
  return false;
}

// Several rows hold a decoy: a quota file at the place that a reader which
// trusted a bad line, or joined paths as text, would read.
TEST(CgroupCpuQuotaTest, QuotaOfTheProcessCgroupsAndTheirAncestors) {
  // The expected answer is the smallest quota found on the process's cgroup and the ancestors that
  // the mount shows. With "max" at /a/b and 300000 / 100000 at /a it is 3; with 50000 / 100000 at
  // /a/b it is 1.
  const struct {
    int line;
    // Lines of the form id:controllers:path. The v2 line has id 0 and no controllers, as in
    // "0::/a/b"; a path may itself hold a colon.
    std::string cgroup;
    // The mount's root is taken off the cgroup path by whole components: /kubepods/pod1/c1 under
    // root /kubepods/pod1 leaves /c1, while /abc under root /ab is not shown by that mount at all.
    // Escapes such as \040 for a space are decoded in the mount point.
    std::string mountinfo;
    // The whole file system that the reader sees, keyed by full path. A path that is not a key
    // reads as a missing file.
    std::map<std::string, std::string> files;
    std::optional<unsigned int> cpus;
  } cases[] = {
      // cgroup v2.
      {__LINE__, "0::/\n", std::string(kRootMount) + kV2Mount, {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}}, 2},
      {__LINE__, "0::/\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, kNoQuota},
      {__LINE__,
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {__LINE__,
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "50000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "max 100000\n"}},
       1},
      // A mount of a cgroup below the hierarchy's root (a container without
      // its own cgroup namespace): the process's path is taken below it.
      {__LINE__,
       "0::/kubepods/pod1/c1\n",
       "30 23 0:26 /kubepods/pod1 /sys/fs/cgroup ro,nosuid shared:4 master:1 - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/c1/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "200000 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "50000 100000\n"}},
       2},
      {__LINE__,
       "0::/abc\n",
       "30 23 0:26 /ab /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/c/cpu.max", "50000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       kNoQuota},
      // A mount that does not show the cgroup is passed over for one that does.
      {__LINE__,
       "0::/a\n",
       "29 23 0:26 /other /mnt/other rw shared:4 - cgroup2 cgroup2 rw\n" + std::string(kV2Mount),
       {{"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}, {"/mnt/other/a/cpu.max", "50000 100000\n"}},
       2},
      {__LINE__,
       "0::/a\n",
       "30 23 0:26 /a/b /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       kNoQuota},
      {__LINE__, "0::/a:b\n", kV2Mount, {{"/sys/fs/cgroup/a:b/cpu.max", "150000 100000\n"}}, 2},
      {__LINE__,
       "0::/\n",
       "30 23 0:26 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup v2/cpu.max", "150000 100000\n"}},
       2},
      {__LINE__, "0::/\n", kRootMount, {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}}, kNoQuota},
      {__LINE__, "", "", {}, kNoQuota},
      // Paths that could lead out of the mount.
      {__LINE__,
       "0::/../../etc\n",
       kV2Mount,
       {{"/sys/fs/cgroup/../../etc/cpu.max", "50000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       kNoQuota},
      {__LINE__,
       "0::/a/../b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/../b/cpu.max", "50000 100000\n"}, {"/sys/fs/cgroup/b/cpu.max", "50000 100000\n"}},
       kNoQuota},
      {__LINE__, "0::a\n", kV2Mount, {{"/sys/fs/cgroupa/cpu.max", "50000 100000\n"}}, kNoQuota},
      {__LINE__,
       "0::/\n",
       "30 23 0:26 / /sys/fs/cgroup/../x rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/../x/cpu.max", "50000 100000\n"}},
       kNoQuota},
      // Malformed lines are passed over; the good ones still count.
      {__LINE__,
       "garbage\n0:/b\n0:cpu:/b\nx::/b\n0::\n0::/a\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "150000 100000\n"}, {"/sys/fs/cgroup/b/cpu.max", "50000 100000\n"}},
       2},
      {__LINE__,
       "0::/\n",
       "31 23 0:27 / /mnt/short rw - cgroup2\n"
       "32 23 0:27 / /mnt/long rw - cgroup2 cgroup2 rw extra\n"
       "33 23 0:27 / /mnt/nodash rw cgroup2 cgroup2 rw\n"
       "34 23 0:27 / /mnt/bad\\09escape rw - cgroup2 cgroup2 rw\n"
       "35 23 0:27 / /mnt/nul\\000 rw - cgroup2 cgroup2 rw\n"
       "36 23 0:27 / /mnt/cut\\04 rw - cgroup2 cgroup2 rw\n"
       "37 23 0:27 relative /mnt/relative rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/short/cpu.max", "50000 100000\n"},
        {"/mnt/long/cpu.max", "50000 100000\n"},
        {"/mnt/nodash/cpu.max", "50000 100000\n"},
        {"/mnt/bad\\09escape/cpu.max", "50000 100000\n"},
        {"/mnt/cut\\04/cpu.max", "50000 100000\n"},
        {"/mnt/relative/cpu.max", "50000 100000\n"}},
       kNoQuota},
      // cgroup v1: only the hierarchy of the "cpu" controller.
      {__LINE__,
       "4:cpu,cpuacct:/docker/x\n",
       std::string(kRootMount) + kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2},
      {__LINE__,
       "4:cpu,cpuacct:/docker/x\n",
       kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"}},
       3},
      {__LINE__,
       "4:cpu,cpuacct:/\n",
       kV1CpuMount,
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"}},
       kNoQuota},
      {__LINE__,
       "3:cpuset:/x\n5:cpuacct:/x\n4:cpu,cpuacct:/y\n",
       "34 25 0:30 / /sys/fs/cgroup/cpuset rw shared:15 - cgroup cgroup rw,cpuset\n"
       "35 25 0:31 / /sys/fs/cgroup/cpuacct rw shared:16 - cgroup cgroup rw,cpuacct\n" +
           std::string(kV1CpuMount),
       {{"/sys/fs/cgroup/cpu,cpuacct/y/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/y/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuset/y/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpuset/y/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/x/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      // Both versions at once: the smaller quota, whichever has it.
      {__LINE__,
       "4:cpu,cpuacct:/s\n0::/s\n",
       "30 23 0:26 / /sys/fs/cgroup/unified rw shared:4 - cgroup2 cgroup2 rw\n" + std::string(kV1CpuMount),
       {{"/sys/fs/cgroup/unified/s/cpu.max", "300000 100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"}},
       2},
      {__LINE__,
       "4:cpu,cpuacct:/s\n0::/s\n",
       "30 23 0:26 / /sys/fs/cgroup/unified rw shared:4 - cgroup2 cgroup2 rw\n" + std::string(kV1CpuMount),
       {{"/sys/fs/cgroup/unified/s/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case at line " << c.line);
    // Every path asked for, found or not, in the order of the calls.
    std::vector<std::string> read;
    const auto readFile = [&](const std::string& path) -> std::optional<std::string> {
      // Logged before the lookup, so that a request for a missing file is checked too.
      read.push_back(path);
      const auto file = c.files.find(path);
      // The explicit optional gives both branches a common type; std::nullopt and a plain string
      // have none.
      return file == c.files.end() ? std::nullopt : std::optional<std::string>(file->second);
    };
    EXPECT_EQ(Cgroup::QuotaCpus(c.cgroup, c.mountinfo, readFile), c.cpus);
    // The result alone would not show a read outside the mount when the file is missing or its
    // quota is not the smallest, so the paths themselves are checked.
    for (const std::string& path : read) {
      EXPECT_FALSE(HasDotDotComponent(path)) << path;
    }
  }
}

#if defined(__linux__)

// Puts the calling thread's affinity mask back when it leaves scope.
class AffinityRestorer {
 public:
  // Keeps its own copy, so the caller's mask may change or go away afterwards.
  explicit AffinityRestorer(const cpu_set_t& mask) : m_mask(mask) {}
  // A copy would set the mask a second time, at the end of its own scope.
  AffinityRestorer(const AffinityRestorer&) = delete;
  AffinityRestorer& operator=(const AffinityRestorer&) = delete;
  // Thread id 0 means the calling thread, so the object must be destroyed on the thread whose mask
  // it holds. EXPECT is used because googletest's fatal assertions cannot stand in a destructor.
  ~AffinityRestorer() { EXPECT_EQ(sched_setaffinity(0, sizeof(m_mask), &m_mask), 0); }

 private:
  const cpu_set_t m_mask;
};

// Under a mask of n CPUs the answer is n, unless a quota allows fewer: then it
// is what the unrestricted answer is too.
TEST(ProcessCpuCountTest, AnswersNoMoreThanTheAffinityMaskAllows) {
  cpu_set_t original;
  CPU_ZERO(&original);
  if (sched_getaffinity(0, sizeof(original), &original) != 0) {
    GTEST_SKIP() << "the affinity mask is larger than a cpu_set_t";
  }
  const unsigned int available = static_cast<unsigned int>(CPU_COUNT(&original));
  // Taken under the original mask, so it already includes any quota on the process; it is the
  // ceiling for the comparisons below.
  const unsigned int unrestricted = ProcessCpuCount();
  EXPECT_GE(unrestricted, 1u);
  // A quota can lower the answer below the mask's count but not raise it above.
  EXPECT_LE(unrestricted, available);

  // Built before the first change of the mask, so that a failed ASSERT, which returns from the
  // test, still restores it.
  const AffinityRestorer restorer(original);
  for (const unsigned int wanted : {1u, 2u}) {
    // On a single CPU only the mask of one can be tried.
    if (wanted > available) {
      continue;
    }
    SCOPED_TRACE(testing::Message() << wanted << " CPUs in the mask");
    cpu_set_t restricted;
    CPU_ZERO(&restricted);
    unsigned int taken = 0;
    // Picks the lowest CPUs of the original mask, because the allowed numbers need not start at 0
    // or be adjacent: from {2, 5, 7} with 2 wanted it takes 2 and 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < wanted; ++cpu) {
      if (CPU_ISSET(cpu, &original)) {
        CPU_SET(cpu, &restricted);
        ++taken;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(restricted), &restricted), 0);
    // With a quota of one CPU on a larger machine the unrestricted answer is 1, and a mask of two
    // must still give 1.
    EXPECT_EQ(ProcessCpuCount(), std::min(wanted, unrestricted));
  }
  // Restored here as well as by the restorer, since the next check needs the full mask: the answer
  // must follow the mask on each call, not stick at an earlier value.
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(ProcessCpuCount(), unrestricted);
}

#elif defined(_WIN32)

TEST(ProcessCpuCountTest, AnswersOneUnderAMaskOfOneCpu) {
  const HANDLE process = GetCurrentProcess();
  DWORD_PTR original = 0;
  DWORD_PTR system = 0;
  // Windows reports a mask of 0 for a process with threads in several groups, and then there is no
  // bit to pick below.
  if (!GetProcessAffinityMask(process, &original, &system) || original == 0) {
    GTEST_SKIP() << "the process has threads in several processor groups";
  }
  const unsigned int unrestricted = ProcessCpuCount();
  // Isolates the lowest set bit by two's complement: for binary 1100 the negated value ends in
  // 0100, and the AND leaves 0100.
  const DWORD_PTR lowestCpu = original & (~original + 1);
  if (!SetProcessAffinityMask(process, lowestCpu)) {
    GTEST_SKIP() << "the affinity mask cannot be set, error " << GetLastError();
  }
  // Kept in a variable so that the mask is put back before the answer is checked.
  const unsigned int restricted = ProcessCpuCount();
  EXPECT_TRUE(SetProcessAffinityMask(process, original));
  EXPECT_EQ(restricted, 1u);
  EXPECT_GE(unrestricted, 1u);
  EXPECT_EQ(ProcessCpuCount(), unrestricted);
}

// The process stays in the job until it ends; each test runs in a process of
// its own under ctest.
TEST(ProcessCpuCountTest, AnswersTheHardCapOfTheJobRoundedUp) {
  const unsigned int machineCpus = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // The rate below is a share of the whole machine in hundredths of a percent, at most 10000; one
  // processor would need 15000.
  if (machineCpus < 2) {
    GTEST_SKIP() << "a cap below the machine needs 2 processors";
  }
  const unsigned int unrestricted = ProcessCpuCount();
  const HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  // 1.5 CPUs, a little less by the rate's rounding: 2 whole ones.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION cap = {};
  // Without the hard cap flag the rate would limit the job only while others compete for the CPU.
  cap.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  // On 8 processors this is 1875, or 18.75 percent, exactly 1.5 CPUs. On 7 it is 2142, about
  // 1.4994 CPUs, which still rounds up to 2.
  cap.CpuRate = 15000 / machineCpus;
  // The cap is set first, so if that fails the process never joins the job.
  const bool capSet = SetInformationJobObject(job, JobObjectCpuRateControlInformation, &cap, sizeof(cap)) &&
                      AssignProcessToJobObject(job, GetCurrentProcess());
  // Read before CloseHandle, which may overwrite the error.
  const DWORD error = GetLastError();
  // The job and its cap outlive the handle while the process is in the job.
  CloseHandle(job);
  if (!capSet) {
    GTEST_SKIP() << "the job's CPU cap cannot be set, error " << error;
  }
  // An affinity mask or an outer limit of one CPU already gives 1, and the cap must not raise
  // that.
  EXPECT_EQ(ProcessCpuCount(), std::min(2u, unrestricted));
}

#else

// No mask or quota is applied here, so the two match even where the standard library answers 0 for
// an unknown count.
TEST(ProcessCpuCountTest, AnswersTheHardwareThreads) {
  EXPECT_EQ(ProcessCpuCount(), std::thread::hardware_concurrency());
}

#endif

}  // namespace
}  // namespace Core
}  // namespace Quendix
