/*
 * A loop on its own thread folds one broker reading after another into running maxima, which
 * PrintPeaks later formats. One mutex guards the maxima, the failure count and the stop flag, and
 * it is let go while the broker is read. Stop ends the loop, joins the thread and only then takes
 * the last sample, on the caller's thread. PrintMachineUsage stands apart: it formats a single
 * reading that the caller passes in.
 */
#include "MachineSampler.h"

#include <algorithm>

namespace media_host {

namespace {

constexpr std::chrono::milliseconds kPeriod{5};

}  // namespace

MachineSampler::MachineSampler(const Quendix::Core::CapacityBroker& broker) : m_broker(broker) {}

// Stop joins without checking, and joining a thread that isn't joinable throws, so a sampler never
// started or already stopped must skip it.
MachineSampler::~MachineSampler() {
  if (m_thread.joinable()) {
    Stop();
  }
}

void MachineSampler::Start() {
  m_thread = std::thread([this] {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
      // Sample locks m_mutex itself, and one thread must not lock a std::mutex twice.
      lock.unlock();
      Sample();
      lock.lock();
      m_stopped.wait_for(lock, kPeriod, [this] { return m_stop; });
    }
  });
}

void MachineSampler::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_stopped.notify_all();
  m_thread.join();
  Sample();
}

void MachineSampler::Sample() {
  Quendix::Core::MachineUsage usage;
  try {
    usage = m_broker.GetMachineUsage();
  } catch (const std::exception&) {
    // A corrupt ledger: the library has said so at ERROR severity; the run
    // goes on, its grants refused.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_failedSamples;
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The first good reading supplies names and capacities as well as the starting peaks; later ones
  // raise inUse by index, so they must list the same kinds in the same order.
  if (m_peaks.kinds.empty()) {
    m_peaks.kinds = usage.kinds;
  }
  for (std::size_t kind = 0; kind < usage.kinds.size(); ++kind) {
    m_peaks.kinds[kind].inUse = std::max(m_peaks.kinds[kind].inUse, usage.kinds[kind].inUse);
  }
  m_mostProcesses = std::max(m_mostProcesses, usage.processes.size());
}

void MachineSampler::PrintPeaks(std::ostream& out) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  out << "Machine-wide peak:";
  for (const auto& kind : m_peaks.kinds) {
    out << (&kind == &m_peaks.kinds.front() ? " " : ", ") << kind.type << " " << kind.inUse << "/" << kind.capacity;
  }
  out << "; at most " << m_mostProcesses << " processes";
  if (m_failedSamples != 0) {
    out << "; " << m_failedSamples << " samples failed";
  }
  out << "\n";
}

void PrintMachineUsage(std::ostream& out, const Quendix::Core::MachineUsage& usage) {
  out << "Machine-wide now:";
  for (const auto& kind : usage.kinds) {
    out << (&kind == &usage.kinds.front() ? " " : ", ") << kind.type << " " << kind.inUse << "/" << kind.capacity;
  }
  out << "; " << usage.processes.size() << " processes\n";
  for (const auto& process : usage.processes) {
    out << "  process " << process.pid << ":";
    for (std::size_t kind = 0; kind < process.held.size(); ++kind) {
      out << (kind == 0 ? " " : ", ") << usage.kinds[kind].type << " " << process.held[kind];
    }
    out << "; " << process.waiting << " waiting\n";
  }
}

}  // namespace media_host
