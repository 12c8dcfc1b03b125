// The table that the simulated media host prints at its end: jobs per kind,
// the resources' peaks, and whether every unit came back.
//
// Plain values and a pure printing function.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_SUMMARY_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_SUMMARY_H

#include <array>
#include <map>
#include <ostream>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "JobMix.h"
#include "JobRunner.h"
#include "UsageMonitor.h"

namespace media_host {

struct RunRecord {
  std::map<JobKind, unsigned int> submitted;   // the jobs of each kind in the mix
  std::map<JobKind, unsigned int> notStarted;  // never submitted: the run stopped before they arrived
  std::map<JobKind, KindStats> stats;
  std::array<unsigned int, kExportPathCount> exportPaths{};
  std::vector<unsigned int> peaks;  // JobRunner::Peaks()
  unsigned int peakWaiting = 0;     // JobRunner::PeakWaiting()
  unsigned int workers = 0;         // the worker threads that ran the granted jobs
  // The broker's own count after the last job, while it still lived.
  std::vector<Quendix::Core::ResourceUsage> brokerAtEnd;
  // The subscriber's count once the broker was gone (every notification heard).
  std::vector<KindUsage> heardAtEnd;
  bool godMode = false;
};

// Prints the summary of `run` to `out`. Returns true when every unit came
// back, every job is accounted for and the subscriber's sum never passed a
// capacity; the host exits non-zero otherwise.
bool PrintSummary(std::ostream& out, const RunRecord& run);

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_SUMMARY_H
