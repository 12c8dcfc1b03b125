#include "Core/CapacityBroker/ProcessCpuCount.h"

#include <thread>

#if defined(__linux__) || defined(_WIN32)
#include <optional>

#include "Core/CapacityBroker/CgroupCpuQuota.h"
#endif

#if defined(__linux__)
#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>

#include <cstdint>
#endif

namespace Quendix {
namespace Core {
namespace {

#if defined(__linux__)

// Far more than any kernel supports; it only bounds the growing set.
constexpr std::size_t kMostAffinityCpus = std::size_t{1} << 20;
// Room for a mountinfo of tens of thousands of mounts; a longer file counts as
// unreadable rather than being read cut short.
constexpr std::size_t kMostFileBytes = std::size_t{8} << 20;

struct CpuSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The CPUs in the calling thread's affinity mask; 0 when it cannot be read.
unsigned int AffinityCpus() {
  // The kernel refuses (EINVAL) a set smaller than its own CPU mask.
  for (std::size_t cpus = CPU_SETSIZE; cpus <= kMostAffinityCpus; cpus *= 2) {
    const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
    if (!set) {
      return 0;
    }
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      return count > 0 ? static_cast<unsigned int>(count) : 0;
    }
    if (errno != EINVAL) {
      return 0;
    }
  }
  return 0;
}

// Closes the file when it leaves scope.
struct OpenFile {
  const int fd;
  ~OpenFile() { close(fd); }
};

// A whole file's text; nullopt when it cannot be opened or read, or is longer
// than kMostFileBytes.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  const OpenFile file{fd};
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) {
      return text;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > kMostFileBytes) {
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::optional<unsigned int> CgroupQuotaCpus() {
  const std::optional<std::string> cgroups = ReadWholeFile("/proc/self/cgroup");
  const std::optional<std::string> mounts = ReadWholeFile("/proc/self/mountinfo");
  if (!cgroups || !mounts) {
    return std::nullopt;
  }
  return Cgroup::QuotaCpus(*cgroups, *mounts, ReadWholeFile);
}

#elif defined(_WIN32)

// A CPU rate is in cycles per this many of the whole machine's.
constexpr DWORD kWholeMachineRate = 10000;
// The flag of a minimum and maximum rate, and where the maximum sits: the
// high word of the rate's DWORD, MinRate being the low one. MinGW-w64's
// headers have neither.
constexpr DWORD kCpuRateControlMinMaxRate = 0x10;
constexpr int kMaxRateShift = 16;

unsigned int MachineCpus() { return GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

// The CPUs in the process affinity mask; 0 when it cannot be read.
unsigned int AffinityCpus() {
  DWORD_PTR processMask = 0;
  DWORD_PTR systemMask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
    return 0;
  }
  // Both masks are 0 when the process has threads in several groups; a mask
  // of its whole group on a machine of several groups is no restriction
  // either, and the process may be scheduled on any group.
  if (processMask == 0 || (processMask == systemMask && GetActiveProcessorGroupCount() > 1)) {
    return MachineCpus();
  }
  unsigned int cpus = 0;
  for (DWORD_PTR mask = processMask; mask != 0; mask &= mask - 1) {
    ++cpus;
  }
  return cpus;
}

// The CPUs that the hard cap of the process's job object allows; nullopt when
// the process is in no job or its job has no hard cap.
std::optional<unsigned int> JobCapCpus() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION info = {};
  // A null job handle asks for the job that the calling process is in
  // directly; it fails when there is none.
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &info, sizeof(info), nullptr)) {
    return std::nullopt;
  }
  const DWORD flags = info.ControlFlags;
  if ((flags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0 || (flags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED) != 0) {
    return std::nullopt;
  }
  DWORD rate = 0;
  if ((flags & kCpuRateControlMinMaxRate) != 0) {
    rate = info.CpuRate >> kMaxRateShift;
  } else if ((flags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
    rate = info.CpuRate;
  }
  const unsigned int machineCpus = MachineCpus();
  if (rate == 0 || rate > kWholeMachineRate || machineCpus == 0) {
    return std::nullopt;
  }
  const std::uint64_t cycles = std::uint64_t{rate} * machineCpus;
  return static_cast<unsigned int>((cycles + kWholeMachineRate - 1) / kWholeMachineRate);
}

#endif

}  // namespace

unsigned int ProcessCpuCount() {
#if defined(__linux__)
  return CappedCpuCount(AffinityCpus(), CgroupQuotaCpus(), std::thread::hardware_concurrency());
#elif defined(_WIN32)
  return CappedCpuCount(AffinityCpus(), JobCapCpus(), std::thread::hardware_concurrency());
#else
  return std::thread::hardware_concurrency();
#endif
}

}  // namespace Core
}  // namespace Quendix
