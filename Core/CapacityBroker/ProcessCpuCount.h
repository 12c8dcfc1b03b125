// ProcessCpuCount answers how many CPU threads this process may use, which a
// host can give the broker as its CPU capacity in place of the machine's
// hardware threads: a render-farm host started under `taskset`, in a
// container with a CPU limit or in a capped job object has fewer.
//
// It is a free function of the broker's library, exported from it, and reads the system afresh at each call, since an
// affinity mask or a quota may change while the process runs. Nothing is cached, so it costs a few small file reads
// (Linux) or system calls (Windows) a call.
#ifndef QUENDIX_CORE_CAPACITYBROKER_PROCESSCPUCOUNT_H
#define QUENDIX_CORE_CAPACITYBROKER_PROCESSCPUCOUNT_H

#include "Core/CapacityBroker/CoreExport.h"

namespace Quendix {
namespace Core {

// The CPU threads that this process may use. Thread-safe. Throws
// std::bad_alloc only when memory runs out.
//
// Linux, in this order:
//  1. the CPUs in the affinity mask of the calling thread (sched_getaffinity,
//     with a set that grows until it holds every CPU of the kernel; the
//     threads that it starts inherit the mask, and a process started under
//     `taskset` has it on every thread);
//  2. /proc/self/cgroup and /proc/self/mountinfo, to find the process's
//     cgroup in each mounted hierarchy: the cgroup v2 one ("0::" lines) and
//     the cgroup v1 one of the "cpu" controller;
//  3. in that cgroup and in each of its ancestors up to the mount, cpu.max
//     (v2: "max" is no quota) or cpu.cfs_quota_us with cpu.cfs_period_us
//     (v1: -1 is no quota); each quota counts as quota / period CPUs rounded
//     up to a whole CPU, so 1.5 CPUs allow 2.
// The answer is the smallest of the affinity count and those quotas, each
// at least 1; std::thread::hardware_concurrency() takes the affinity count's
// place when the mask cannot be read. A line or a file that does not parse
// is passed over, as is a cgroup path with an empty, "." or ".." component:
// nothing outside the cgroup mounts is read.
//
// Windows, in this order:
//  1. the CPUs in the process affinity mask (GetProcessAffinityMask); on a
//     machine of several processor groups, a process that has its whole
//     group or threads in several groups is not restricted and counts every
//     active processor (GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)), as
//     Windows 11 and Windows Server 2022 schedule such a process;
//  2. the hard CPU cap of the job object that the process is in directly, if
//     any (QueryInformationJobObject with JobObjectCpuRateControlInformation:
//     a hard-capped CpuRate, or the MaxRate of a minimum and maximum rate), in
//     1/100 of a percent of the whole machine, so it allows
//     rate * active processors / 10000 CPUs rounded up.
// The answer is the smaller of the two; std::thread::hardware_concurrency()
// takes the affinity count's place when the mask cannot be read.
//
// Every other system: std::thread::hardware_concurrency().
//
// The answer is 0 only when nothing above could be read and the runtime
// cannot tell the hardware threads either.
QUENDIX_CORE_EXPORT unsigned int ProcessCpuCount();

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_PROCESSCPUCOUNT_H
