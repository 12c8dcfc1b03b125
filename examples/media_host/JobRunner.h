// JobRunner runs jobs the way a media host does. As a job arrives it asks
// the broker, at once, for the first of the job's paths that can be met
// (an export's encoder chain is one list of alternatives); a job that cannot
// start waits in the broker's queue with a timeout, holding no thread, and
// the broker's completion hands it to the worker threads once it is granted.
// A worker holds the grant while the job "works" (sleeps). The runner keeps
// count of what happened per job kind.
//
// Thread-safe: the arrival thread calls Submit, the worker threads Run, the
// broker's notification thread the completions. The broker, the
// cancellation and the queue must outlive the runner, and the runner every
// call and every completion of the waits it started: WaitForFinished tells
// when they have all run.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "JobMix.h"
#include "JobQueue.h"

namespace media_host {

// What became of the jobs of one kind.
struct KindStats {
  unsigned int done = 0;
  unsigned int fallbacks = 0;          // done on another path than the first choice
  unsigned int waits = 0;              // waited in the broker's queue, whatever the wait's end
  std::chrono::nanoseconds waited{0};  // the time of all those waits
  unsigned int timeouts = 0;           // waited until the timeout and gave up
  unsigned int refused = 0;            // asked for more than the machine has: refused without a wait
  unsigned int cancelled = 0;          // waiting, or granted and not started, when the run was stopped
  unsigned int failed = 0;             // an unexpected exception; logged at ERROR severity
  unsigned int shortGrants = 0;        // given fewer CPU threads than asked (a partial grant)

  KindStats& operator+=(const KindStats& other) {
    done += other.done;
    fallbacks += other.fallbacks;
    waits += other.waits;
    waited += other.waited;
    timeouts += other.timeouts;
    refused += other.refused;
    cancelled += other.cancelled;
    failed += other.failed;
    shortGrants += other.shortGrants;
    return *this;
  }
};

// The paths of an export, in order of preference: the alternatives that it
// asks the broker for.
enum class ExportPath { kNvenc, kAmfenc, kCpuOnly };
constexpr std::size_t kExportPathCount = 3;

// The jobs in flight at one instant.
struct Progress {
  unsigned int finished = 0;  // done, or given up
  unsigned int running = 0;   // run by a worker
  unsigned int waiting = 0;   // in the broker's queue, holding no thread
  unsigned int ready = 0;     // granted, and queued for a worker
};

class JobRunner {
 public:
  // `waitTimeout` bounds each wait for capacity; `cancellation` ends every
  // wait at once when cancelled. Granted jobs go to `granted`.
  JobRunner(Quendix::Core::CapacityBroker& broker, std::chrono::milliseconds waitTimeout,
            Quendix::Core::TakeCancellation& cancellation, JobQueue& granted);
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Asks for `job`'s units: queues the job for a worker when they can be had
  // now, else leaves it waiting in the broker and returns at once. Never
  // throws. Thread-safe.
  void Submit(const Job& job) noexcept;
  // Runs a granted job to its end on the calling thread, then lets its units
  // go; never throws. Thread-safe.
  void Run(GrantedJob&& job) noexcept;
  // Counts `jobs`, granted and never run, as cancelled; their grants go back
  // with them. Never throws. Thread-safe.
  void GiveUp(std::deque<GrantedJob>&& jobs) noexcept;

  // Waits up to `timeout` until `count` jobs have finished (done or given
  // up, their completions run); returns whether they have. Thread-safe.
  bool WaitForFinished(unsigned int count, std::chrono::milliseconds timeout) const;

  // What happened so far, per kind. Thread-safe.
  std::map<JobKind, KindStats> Stats() const;
  // How many exports ran on each path. Thread-safe.
  std::array<unsigned int, kExportPathCount> ExportPaths() const;
  // Thread-safe; the counts are read one after the other.
  Progress InFlight() const;
  // The most jobs that waited in the broker's queue at once. Thread-safe.
  unsigned int PeakWaiting() const;
  // Per kind in table order, the most units in use that the broker's usage
  // snapshot showed as a grant of this runner reached it. Thread-safe.
  std::vector<unsigned int> Peaks() const;

 private:
  // Starts the asynchronous wait for `job`'s paths.
  void Wait(const Job& job, const std::vector<std::vector<Quendix::Core::Request>>& paths);
  // The wait's end, on the notification thread.
  void Completed(const Job& job, std::chrono::steady_clock::time_point start, bool canNeverBeMet,
                 Quendix::Core::CapacityBroker::Grant&& grant, const std::exception_ptr& refusal) noexcept;
  // Queues a granted job for a worker; once the queue is closed, lets the
  // grant go and counts the job as cancelled.
  void Hand(const Job& job, Quendix::Core::CapacityBroker::Grant&& grant,
            std::optional<std::chrono::nanoseconds> waited) noexcept;
  // Adds a job's outcome to its kind and counts it finished.
  void Finish(JobKind kind, const KindStats& outcome) noexcept;
  // Reads the broker's usage and raises m_peaks to it; logs a failure.
  void NotePeaks() noexcept;

  Quendix::Core::CapacityBroker& m_broker;
  const std::chrono::milliseconds m_waitTimeout;
  Quendix::Core::TakeCancellation& m_cancellation;
  JobQueue& m_granted;

  std::atomic<unsigned int> m_running{0};
  std::atomic<unsigned int> m_waiting{0};
  std::atomic<unsigned int> m_ready{0};
  std::atomic<unsigned int> m_peakWaiting{0};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_finishedChanged;
  unsigned int m_finished = 0;                                 // guarded by m_mutex
  std::map<JobKind, KindStats> m_stats;                        // guarded by m_mutex; every kind from the start
  std::array<unsigned int, kExportPathCount> m_exportPaths{};  // guarded by m_mutex
  std::vector<unsigned int> m_peaks;                           // guarded by m_mutex
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_JOBRUNNER_H
