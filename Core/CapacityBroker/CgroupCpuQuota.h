// Internal to the library: not for hosts; may change at any time.
//
// What ProcessCpuCount works out without asking the system: on Linux, from
// the text of the process's cgroup files to the CPUs that their quotas allow;
// on every system, the rule that lowers the affinity count to such a quota or
// a job's cap. The functions only parse what they are given, and read files
// only through the reader passed in, so the tests feed them text and a table
// of files in place of a real cgroup. They hold no state: each is
// thread-safe, and throws only std::bad_alloc and what the reader throws.
//
// Parsing is strict: a line or a file that does not parse as the kernel
// writes it is passed over, never half-trusted. The texts choose nothing but
// which files under a cgroup mount are read: a cgroup path or mount path with
// an empty, "." or ".." component is passed over too.
#ifndef QUENDIX_CORE_CAPACITYBROKER_CGROUPCPUQUOTA_H
#define QUENDIX_CORE_CAPACITYBROKER_CGROUPCPUQUOTA_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Quendix {
namespace Core {

// The affinity count, or `hardwareThreads` where that count is unknown (0),
// lowered to `capCpus` where there is a cap; 0 only when nothing is known.
unsigned int CappedCpuCount(unsigned int affinityCpus, std::optional<unsigned int> capCpus,
                            unsigned int hardwareThreads);

namespace Cgroup {

// Reads a whole file: its text, or nullopt when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The whole CPUs that a cgroup v2 cpu.max text ("<quota> <period>\n", or
// "max <period>\n" for none) allows: quota / period rounded up, at most
// UINT_MAX. nullopt when it sets no quota or does not parse.
std::optional<unsigned int> CpuMaxCpus(std::string_view cpuMax);

// The whole CPUs that the cgroup v1 texts of cpu.cfs_quota_us (-1 for none)
// and cpu.cfs_period_us allow, as CpuMaxCpus counts them. nullopt when they
// set no quota or do not parse.
std::optional<unsigned int> CfsQuotaCpus(std::string_view cfsQuotaUs, std::string_view cfsPeriodUs);

// The smallest number of whole CPUs that any quota on the process's cgroups
// allows, given the texts of /proc/self/cgroup and /proc/self/mountinfo:
// the v2 cgroup and the v1 cgroup of the "cpu" controller, each with its
// ancestors up to the root that its mount shows, read through `readFile`.
// A hierarchy that is not mounted, or whose mount does not show the
// process's cgroup, is passed over. nullopt when no quota is set or none
// can be read.
std::optional<unsigned int> QuotaCpus(std::string_view procSelfCgroup, std::string_view procSelfMountinfo,
                                      const ReadFile& readFile);

}  // namespace Cgroup
}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_CGROUPCPUQUOTA_H
