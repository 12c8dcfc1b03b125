/*
 * A drawing thread wakes once per period, or at once when Stop is called, and writes one frame.
 * Each frame joins separate readings of the monitor's units, the broker's waits and the runner's
 * progress, so its numbers can be a moment apart. Stop sets the flag, wakes the thread and joins
 * it; the loop draws once more before it leaves. The mutex guards only that flag and is released
 * while drawing, so Stop can set it in the middle of a frame.
 */
#include "UsageDisplay.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace media_host {

namespace {

constexpr int kBarWidth = 40;

// `[#####-----]`: the share of `inUse` in `capacity`, clamped to the bar.
std::string Bar(long long inUse, unsigned int capacity) {
  long long filled = 0;
  if (capacity > 0) {
    // Adding half the capacity rounds to the nearest cell: 2 of 3 gives (80 + 1) / 3 = 27. The
    // clamp matters because the monitor's count can dip below 0 or pass the capacity, and a
    // negative length turned into size_t would be huge.
    filled = std::clamp<long long>((inUse * kBarWidth + capacity / 2) / capacity, 0, kBarWidth);
  }
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]";
}

}  // namespace

UsageDisplay::UsageDisplay(std::ostream& out, const Quendix::Core::CapacityBroker& broker, const UsageMonitor& monitor,
                           const JobRunner& runner, unsigned int jobCount, Mode mode)
    : m_out(out),
      m_broker(broker),
      m_monitor(monitor),
      m_runner(runner),
      m_jobCount(jobCount),
      m_mode(mode),
      m_start(std::chrono::steady_clock::now()) {}

UsageDisplay::~UsageDisplay() { Stop(); }

void UsageDisplay::Start() {
  m_thread = std::thread([this] { Loop(); });
}

void UsageDisplay::Stop() {
  if (!m_thread.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void UsageDisplay::Loop() {
  const auto period = m_mode == Mode::kInPlace ? std::chrono::milliseconds(100) : std::chrono::milliseconds(500);
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // The answer is taken before the draw, so a stop that arrives during Draw still gets a frame
    // of its own on the next turn.
    const bool stopping = m_wake.wait_for(lock, period, [this] { return m_stopping; });
    lock.unlock();
    Draw();
    if (stopping) {
      return;
    }
    lock.lock();
  }
}

void UsageDisplay::Draw() {
  const std::vector<KindUsage> kinds = m_monitor.Usage();
  const std::vector<Quendix::Core::ResourceUsage> snapshot = m_broker.GetUsage();
  auto waitingFor = [&](std::size_t i) { return i < snapshot.size() ? snapshot[i].waiting : 0; };
  const Progress progress = m_runner.InFlight();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  std::ostringstream jobs;
  jobs << progress.finished << "/" << m_jobCount << " jobs finished, " << progress.running << " running, "
       << progress.waiting << " waiting";
  if (progress.ready > 0) {
    jobs << ", " << progress.ready << " queued for a worker";
  }

  std::ostringstream frame;
  if (m_mode == Mode::kInPlace) {
    if (m_linesDrawn > 0) {
      frame << "\033[" << m_linesDrawn << "A";  // back to the first line of the last frame
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      const KindUsage& kind = kinds[i];
      // Returns to the first column and erases the line; otherwise a shorter text would leave the
      // end of the old one behind.
      frame << "\r\033[2K  " << std::left << std::setw(7) << kind.type << Bar(kind.inUse, kind.capacity) << " "
            << std::right << std::setw(3) << kind.inUse << "/" << std::left << std::setw(3) << kind.capacity;
      if (waitingFor(i) > 0) {
        frame << "  " << waitingFor(i) << " waiting";
      }
      frame << "\n";
    }
    frame << "\r\033[2K  " << std::fixed << std::setprecision(1) << seconds << " s  " << jobs.str() << "\n";
    // One line per kind plus the progress line: 5 kinds make 6 lines to climb before the next
    // frame.
    m_linesDrawn = static_cast<unsigned int>(kinds.size()) + 1;
  } else {
    frame << std::fixed << std::setprecision(1) << std::setw(5) << seconds << " s ";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      frame << " " << kinds[i].type << " " << kinds[i].inUse << "/" << kinds[i].capacity;
      if (waitingFor(i) > 0) {
        frame << " (" << waitingFor(i) << " waiting)";
      }
    }
    frame << "  | " << jobs.str() << "\n";
  }
  m_out << frame.str() << std::flush;
}

}  // namespace media_host
