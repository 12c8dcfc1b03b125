#include "JobRunner.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include <glog/logging.h>

namespace media_host {

using Quendix::Core::CapacityBroker;
using Quendix::Core::IComputingResource;
using Quendix::Core::NotEnoughResource;
using Quendix::Core::Request;
using Quendix::Core::ResourceUsage;
using Quendix::Core::TakeCancellation;
using Quendix::Core::TakeCancelled;

namespace {

// One way to run a job: what it asks for, and how much slower than the
// first choice it works.
struct Path {
  std::vector<Request> requests;
  double slowdown = 1.0;
  ExportPath exportPath = ExportPath::kNvenc;  // exports only
};

// A job's paths in order of preference, as the broker's alternatives are.
std::vector<Path> PathsOf(const Job& job) {
  const std::string& cpu = IComputingResource::CPU;
  switch (job.kind) {
    case JobKind::kExport:
      // Without an encoder, twice the threads do the work more slowly.
      return {{{{IComputingResource::NVENC, 1}, {cpu, job.cpuThreads, true}}, 1.0, ExportPath::kNvenc},
              {{{IComputingResource::AMFENC, 1}, {cpu, job.cpuThreads, true}}, 1.25, ExportPath::kAmfenc},
              {{{cpu, 2 * job.cpuThreads, true}}, 2.5, ExportPath::kCpuOnly}};
    case JobKind::kProxy:
      return {{{{IComputingResource::IM, 1}, {cpu, 1}}, 1.0}};
    case JobKind::kAnalysis:
      return {{{{cpu, job.cpuThreads}}, 1.0}};
  }
  return {};
}

// Counts one more for the life of the scope.
class ScopedCount {
 public:
  explicit ScopedCount(std::atomic<unsigned int>& count) : m_count(count) { ++m_count; }
  ScopedCount(const ScopedCount&) = delete;
  ScopedCount& operator=(const ScopedCount&) = delete;
  ~ScopedCount() { --m_count; }

 private:
  std::atomic<unsigned int>& m_count;
};

// True when the machine has fewer units of a kind than the list asks for, so
// that no wait can help (a partial request needs one unit).
bool CanNeverBeMet(CapacityBroker& broker, const std::vector<Request>& requests) {
  for (const Request& request : requests) {
    const unsigned int capacity = broker.GetMaxResource(request.type);
    if (capacity == 0 || (!request.allowPartial && request.amount > capacity)) {
      return true;
    }
  }
  return false;
}

void RaiseTo(std::atomic<unsigned int>& peak, unsigned int value) {
  unsigned int seen = peak.load();
  while (seen < value && !peak.compare_exchange_weak(seen, value)) {
  }
}

// What the job's wait adds to its outcome.
KindStats OutcomeOfWait(const std::optional<std::chrono::nanoseconds>& waited) {
  KindStats outcome;
  if (waited) {
    outcome.waits = 1;
    outcome.waited = *waited;
  }
  return outcome;
}

}  // namespace

JobRunner::JobRunner(CapacityBroker& broker, std::chrono::milliseconds waitTimeout, TakeCancellation& cancellation,
                     JobQueue& granted)
    : m_broker(broker), m_waitTimeout(waitTimeout), m_cancellation(cancellation), m_granted(granted) {
  // Every kind is there from the start, so that counting a job allocates
  // nothing on the notification thread.
  for (JobKind kind : kJobKinds) {
    m_stats[kind] = KindStats{};
  }
}

void JobRunner::Submit(const Job& job) noexcept {
  try {
    std::vector<std::vector<Request>> alternatives;
    for (Path& path : PathsOf(job)) {
      alternatives.push_back(std::move(path.requests));
    }
    CapacityBroker::Grant grant;
    try {
      // Take does not queue: a job that can start now goes ahead of those
      // waiting, which the broker then serves in turn.
      if (alternatives.size() == 1) {
        grant.handle = m_broker.Take(alternatives.front());
      } else {
        grant = m_broker.TakeFirst(alternatives);
      }
    } catch (const NotEnoughResource&) {
      // None of its paths can be met now.
    }
    if (!grant.handle) {
      Wait(job, alternatives);
      return;
    }
    NotePeaks();
    Hand(job, std::move(grant), std::nullopt);
  } catch (const std::exception& error) {
    LOG(ERROR) << NameOf(job.kind) << " job " << job.id << " failed: " << error.what();
    KindStats outcome;
    outcome.failed = 1;
    Finish(job.kind, outcome);
  }
}

void JobRunner::Wait(const Job& job, const std::vector<std::vector<Request>>& alternatives) {
  const bool canNeverBeMet =
      std::all_of(alternatives.begin(), alternatives.end(),
                  [this](const std::vector<Request>& list) { return CanNeverBeMet(m_broker, list); });
  const auto start = std::chrono::steady_clock::now();
  CapacityBroker::Completion completion = [this, job, start, canNeverBeMet](CapacityBroker::Grant grant,
                                                                            std::exception_ptr refusal) {
    Completed(job, start, canNeverBeMet, std::move(grant), refusal);
  };
  // Counted before the call: the completion may run before it returns.
  RaiseTo(m_peakWaiting, ++m_waiting);
  try {
    if (alternatives.size() == 1) {
      m_broker.TakeAsync(alternatives.front(), m_waitTimeout, std::move(completion), &m_cancellation);
    } else {
      m_broker.TakeFirstAsync(alternatives, m_waitTimeout, std::move(completion), &m_cancellation);
    }
  } catch (...) {
    // Nothing waits, and the completion never comes.
    --m_waiting;
    throw;
  }
}

void JobRunner::Completed(const Job& job, std::chrono::steady_clock::time_point start, bool canNeverBeMet,
                          CapacityBroker::Grant&& grant, const std::exception_ptr& refusal) noexcept {
  const std::chrono::nanoseconds waited = std::chrono::steady_clock::now() - start;
  --m_waiting;
  if (!refusal) {
    NotePeaks();
    Hand(job, std::move(grant), waited);
    return;
  }
  KindStats outcome = OutcomeOfWait(waited);
  try {
    std::rethrow_exception(refusal);
  } catch (const TakeCancelled&) {
    outcome.cancelled = 1;
  } catch (const NotEnoughResource&) {
    if (canNeverBeMet) {
      outcome = KindStats{};
      outcome.refused = 1;
    } else {
      outcome.timeouts = 1;
    }
  } catch (const std::exception& error) {
    LOG(ERROR) << NameOf(job.kind) << " job " << job.id << " failed while waiting: " << error.what();
    outcome.failed = 1;
  } catch (...) {
    LOG(ERROR) << NameOf(job.kind) << " job " << job.id << " failed while waiting";
    outcome.failed = 1;
  }
  Finish(job.kind, outcome);
}

void JobRunner::Hand(const Job& job, CapacityBroker::Grant&& grant,
                     std::optional<std::chrono::nanoseconds> waited) noexcept {
  GrantedJob granted{job, std::move(grant), waited};
  KindStats outcome = OutcomeOfWait(waited);
  ++m_ready;
  try {
    if (m_granted.Push(std::move(granted))) {
      return;
    }
    outcome.cancelled = 1;  // the run stopped
  } catch (const std::exception& error) {
    LOG(ERROR) << NameOf(job.kind) << " job " << job.id << " could not be queued: " << error.what();
    outcome.failed = 1;
  }
  --m_ready;
  // The units go back before the job counts as finished: once every job has,
  // the broker may go.
  granted.grant.handle.reset();
  Finish(job.kind, outcome);
}

void JobRunner::Run(GrantedJob&& granted) noexcept {
  --m_ready;
  KindStats outcome = OutcomeOfWait(granted.waited);
  try {
    const std::vector<Path> paths = PathsOf(granted.job);
    const Path& path = paths.at(granted.grant.alternative);
    outcome.fallbacks = granted.grant.alternative > 0 ? 1 : 0;
    if (granted.job.kind == JobKind::kExport) {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_exportPaths[static_cast<std::size_t>(path.exportPath)];
    }
    // A partial grant of CPU threads makes the job take longer, up to twice
    // as long: not all of its work runs in parallel.
    double stretch = path.slowdown;
    const std::vector<Request>& records = granted.grant.handle->GetRecords();
    for (std::size_t i = 0; i < path.requests.size(); ++i) {
      const Request& asked = path.requests[i];
      const Request& given = records[i];
      if (asked.type == IComputingResource::CPU && given.amount < asked.amount && given.amount > 0) {
        outcome.shortGrants = 1;
        stretch *= std::min(2.0, static_cast<double>(asked.amount) / given.amount);
      }
    }
    ScopedCount running(m_running);
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(static_cast<double>(granted.job.length.count()) * stretch));
    outcome.done = 1;
  } catch (const std::exception& error) {
    LOG(ERROR) << NameOf(granted.job.kind) << " job " << granted.job.id << " failed: " << error.what();
    outcome.failed = 1;
  }
  // The units go back here, before the job counts as finished.
  granted.grant.handle.reset();
  Finish(granted.job.kind, outcome);
}

void JobRunner::GiveUp(std::deque<GrantedJob>&& jobs) noexcept {
  for (GrantedJob& job : jobs) {
    --m_ready;
    job.grant.handle.reset();
    KindStats outcome = OutcomeOfWait(job.waited);
    outcome.cancelled = 1;
    Finish(job.job.kind, outcome);
  }
  jobs.clear();
}

void JobRunner::Finish(JobKind kind, const KindStats& outcome) noexcept {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats[kind] += outcome;
    ++m_finished;
  }
  m_finishedChanged.notify_all();
}

bool JobRunner::WaitForFinished(unsigned int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_finishedChanged.wait_for(lock, timeout, [&] { return m_finished >= count; });
}

void JobRunner::NotePeaks() noexcept {
  // Units in use only rise through grants, so reading as each one arrives
  // finds the peaks that lasted until then.
  try {
    const std::vector<ResourceUsage> usage = m_broker.GetUsage();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_peaks.resize(std::max(m_peaks.size(), usage.size()));
    for (std::size_t i = 0; i < usage.size(); ++i) {
      m_peaks[i] = std::max(m_peaks[i], usage[i].inUse);
    }
  } catch (const std::exception& error) {
    LOG(ERROR) << "Could not read the broker's usage: " << error.what();
  }
}

std::vector<unsigned int> JobRunner::Peaks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_peaks;
}

std::map<JobKind, KindStats> JobRunner::Stats() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stats;
}

std::array<unsigned int, kExportPathCount> JobRunner::ExportPaths() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_exportPaths;
}

unsigned int JobRunner::PeakWaiting() const { return m_peakWaiting.load(); }

Progress JobRunner::InFlight() const {
  Progress progress;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    progress.finished = m_finished;
  }
  progress.running = m_running.load();
  progress.waiting = m_waiting.load();
  progress.ready = m_ready.load();
  return progress;
}

}  // namespace media_host
