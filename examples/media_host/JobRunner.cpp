#include "JobRunner.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <glog/logging.h>

namespace media_host {

using Quendix::Core::CapacityBroker;
using Quendix::Core::ComputingResourceException;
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

std::vector<Path> PathsOf(const Job& job) {
  const std::string& cpu = IComputingResource::CPU;
  switch (job.kind) {
    case JobKind::kExport:
      // The encoder comes first in each list, so a refusal names it before
      // the CPU threads. Without an encoder, twice the threads do the work
      // more slowly.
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

}  // namespace

JobRunner::JobRunner(CapacityBroker& broker, std::chrono::milliseconds waitTimeout, TakeCancellation& cancellation)
    : m_broker(broker), m_waitTimeout(waitTimeout), m_cancellation(cancellation) {}

void JobRunner::Run(const Job& job) noexcept {
  KindStats outcome;
  try {
    RunOrThrow(job, outcome);
  } catch (const std::exception& error) {
    LOG(ERROR) << NameOf(job.kind) << " job " << job.id << " failed: " << error.what();
    outcome.failed = 1;
  }
  try {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stats[job.kind] += outcome;
  } catch (const std::exception& error) {
    LOG(ERROR) << "Could not count job " << job.id << ": " << error.what();
  }
  ++m_finished;
}

void JobRunner::RunOrThrow(const Job& job, KindStats& outcome) {
  const std::vector<Path> paths = PathsOf(job);
  boost::intrusive_ptr<CapacityBroker::BusyResource> grant;
  std::size_t chosen = 0;
  for (; chosen < paths.size(); ++chosen) {
    try {
      grant = m_broker.Take(paths[chosen].requests);
      break;
    } catch (const NotEnoughResource& refusal) {
      // Every path needs CPU threads: when they ran out, no fallback helps.
      const std::string* kind = boost::get_error_info<ComputingResourceException::TagResourceType>(refusal);
      if (kind == nullptr || *kind == IComputingResource::CPU) {
        break;
      }
    }
  }
  if (!grant) {
    // The last path needs the fewest kinds, so it is the one worth waiting for.
    chosen = paths.size() - 1;
    outcome.waits = 1;
    const auto start = std::chrono::steady_clock::now();
    try {
      ScopedCount waiting(m_waiting);
      grant = m_broker.TakeFor(paths[chosen].requests, m_waitTimeout, &m_cancellation);
      outcome.waited = std::chrono::steady_clock::now() - start;
    } catch (const TakeCancelled&) {
      outcome.waited = std::chrono::steady_clock::now() - start;
      outcome.cancelled = 1;
      return;
    } catch (const NotEnoughResource&) {
      outcome.waited = std::chrono::steady_clock::now() - start;
      if (CanNeverBeMet(m_broker, paths[chosen].requests)) {
        outcome.waits = 0;
        outcome.waited = {};
        outcome.refused = 1;
      } else {
        outcome.timeouts = 1;
      }
      return;
    }
  }

  NotePeaks();
  const Path& path = paths[chosen];
  outcome.fallbacks = chosen > 0 ? 1 : 0;
  if (job.kind == JobKind::kExport) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_exportPaths[static_cast<std::size_t>(path.exportPath)];
  }
  // A partial grant of CPU threads makes the job take longer, up to twice as
  // long: not all of its work runs in parallel.
  double stretch = path.slowdown;
  for (std::size_t i = 0; i < path.requests.size(); ++i) {
    const Request& asked = path.requests[i];
    const Request& given = grant->GetRecords()[i];
    if (asked.type == IComputingResource::CPU && given.amount < asked.amount && given.amount > 0) {
      outcome.shortGrants = 1;
      stretch *= std::min(2.0, static_cast<double>(asked.amount) / given.amount);
    }
  }
  {
    ScopedCount running(m_running);
    std::this_thread::sleep_for(
        std::chrono::duration<double, std::milli>(static_cast<double>(job.length.count()) * stretch));
    grant.reset();  // the units go back here, before the job counts as done
  }
  outcome.done = 1;
}

void JobRunner::NotePeaks() {
  // Units in use only rise through grants, so reading right after each one
  // finds every peak that lasted until then.
  const std::vector<ResourceUsage> usage = m_broker.GetUsage();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_peaks.resize(std::max(m_peaks.size(), usage.size()));
  for (std::size_t i = 0; i < usage.size(); ++i) {
    m_peaks[i] = std::max(m_peaks[i], usage[i].inUse);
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

Progress JobRunner::InFlight() const {
  Progress progress;
  progress.finished = m_finished.load();
  progress.running = m_running.load();
  progress.waiting = m_waiting.load();
  return progress;
}

}  // namespace media_host
