// The jobs of one run of the simulated media host, made from a seed: the same
// seed gives the same mix of kinds, sizes, lengths and arrival gaps on every
// machine (only the CPU threads that an analysis asks for scale with the
// machine's count).
//
// Plain values; a Job is copied freely and shared read-only between threads.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_JOBMIX_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_JOBMIX_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace media_host {

// What a job does, and so what it asks of the broker.
enum class JobKind {
  kExport,    // an encoder session (NVENC, else AMFENC, else a CPU-only path) and some CPU threads
  kProxy,     // an IM session and one CPU thread
  kAnalysis,  // many CPU threads, all or none
};

// Every kind, in the order in which tables list them.
constexpr std::array<JobKind, 3> kJobKinds = {JobKind::kExport, JobKind::kProxy, JobKind::kAnalysis};

// "export", "proxy" or "analysis".
const char* NameOf(JobKind kind);

struct Job {
  unsigned int id = 0;
  JobKind kind = JobKind::kExport;
  // CPU threads asked for on the job's first-choice path.
  unsigned int cpuThreads = 1;
  // How long the job runs when it gets all it asked for on that path.
  std::chrono::milliseconds length{0};
  // How long after the previous job this one is submitted.
  std::chrono::milliseconds arrivalGap{0};
};

// `count` jobs drawn from `seed`; `cpuUnits` is the broker's CPU capacity,
// which sets how many threads an analysis wants (at least 1).
std::vector<Job> MakeJobMix(std::uint32_t seed, unsigned int count, unsigned int cpuUnits);

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_JOBMIX_H
