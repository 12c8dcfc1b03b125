// UsageDisplay draws, while the host runs, a line per resource kind with a
// bar of the units in use against the capacity (as the UsageMonitor heard
// them) and the waits for the kind (from the broker's usage snapshot), and a
// line of job progress. On a terminal it redraws the same
// lines in place; otherwise it writes a plain line of all kinds now and then.
//
// It draws on a thread of its own between Start and Stop; nothing else may
// write to `out` meanwhile. The stream, broker, monitor and runner must
// outlive it.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_USAGEDISPLAY_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_USAGEDISPLAY_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>

#include "Core/CapacityBroker/CapacityBroker.h"
#include "JobRunner.h"
#include "UsageMonitor.h"

namespace media_host {

class UsageDisplay {
 public:
  enum class Mode {
    kInPlace,  // a terminal: the lines are redrawn where they stand
    kLines,    // a file or pipe: one plain line per period
  };

  UsageDisplay(std::ostream& out, const Quendix::Core::CapacityBroker& broker, const UsageMonitor& monitor,
               const JobRunner& runner, unsigned int jobCount, Mode mode);
  UsageDisplay(const UsageDisplay&) = delete;
  UsageDisplay& operator=(const UsageDisplay&) = delete;
  // Stops, if running.
  ~UsageDisplay();

  // Starts drawing. Throws std::system_error when the thread cannot start.
  void Start();
  // Draws a last time and joins the thread. Call from the thread that
  // called Start.
  void Stop();

 private:
  void Loop();
  void Draw();

  std::ostream& m_out;
  const Quendix::Core::CapacityBroker& m_broker;
  const UsageMonitor& m_monitor;
  const JobRunner& m_runner;
  const unsigned int m_jobCount;
  const Mode m_mode;
  const std::chrono::steady_clock::time_point m_start;
  unsigned int m_linesDrawn = 0;  // used by the drawing thread only

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopping = false;  // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_USAGEDISPLAY_H
