// JobRunner runs jobs the way a media host does: it asks the broker for what
// a job's first-choice path needs, falls back to the next path when an
// encoder kind is refused, waits with a timeout when the job cannot start at
// all, holds the grant while the job "works" (sleeps), and keeps count of
// what happened per job kind.
//
// Thread-safe: every worker thread calls Run. The broker and the
// cancellation must outlive the runner, and the runner every Run call.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "JobMix.h"

namespace media_host {

// What became of the jobs of one kind.
struct KindStats {
  unsigned int done = 0;
  unsigned int fallbacks = 0;          // done on another path than the first choice
  unsigned int waits = 0;              // waited for capacity, whatever the wait's end
  std::chrono::nanoseconds waited{0};  // the time of all those waits
  unsigned int timeouts = 0;           // waited until the timeout and gave up
  unsigned int refused = 0;            // asked for more than the machine has: refused without a wait
  unsigned int cancelled = 0;          // waiting when the run was interrupted
  unsigned int failed = 0;             // an unexpected exception; logged at ERROR severity
  unsigned int shortGrants = 0;        // given fewer CPU threads than asked (a partial grant)
};

// The paths of an export, in the order in which it tries them.
enum class ExportPath { kNvenc, kAmfenc, kCpuOnly };
constexpr std::size_t kExportPathCount = 3;

// The jobs in flight at one instant.
struct Progress {
  unsigned int finished = 0;  // done, or given up
  unsigned int running = 0;   // holding a grant
  unsigned int waiting = 0;   // inside TakeFor
};

class JobRunner {
 public:
  // `waitTimeout` bounds each wait for capacity; `cancellation` ends every
  // wait at once when cancelled.
  JobRunner(Quendix::Core::CapacityBroker& broker, std::chrono::milliseconds waitTimeout,
            Quendix::Core::TakeCancellation& cancellation);

  // Runs `job` to its end; never throws. Thread-safe.
  void Run(const Job& job) noexcept;

  // What happened so far, per kind. Thread-safe.
  std::map<JobKind, KindStats> Stats() const;
  // How many exports ran on each path. Thread-safe.
  std::array<unsigned int, kExportPathCount> ExportPaths() const;
  // Thread-safe; the three counts are read one after the other.
  Progress InFlight() const;
  // Per kind in table order, the most units in use that the broker's usage
  // snapshot showed right after a grant of this runner. Thread-safe.
  std::vector<unsigned int> Peaks() const;

 private:
  void RunOrThrow(const Job& job, KindStats& outcome);
  // Reads the broker's usage and raises m_peaks to it.
  void NotePeaks();

  Quendix::Core::CapacityBroker& m_broker;
  const std::chrono::milliseconds m_waitTimeout;
  Quendix::Core::TakeCancellation& m_cancellation;

  std::atomic<unsigned int> m_finished{0};
  std::atomic<unsigned int> m_running{0};
  std::atomic<unsigned int> m_waiting{0};

  mutable std::mutex m_mutex;
  std::map<JobKind, KindStats> m_stats;                        // guarded by m_mutex
  std::array<unsigned int, kExportPathCount> m_exportPaths{};  // guarded by m_mutex
  std::vector<unsigned int> m_peaks;                           // guarded by m_mutex
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H
