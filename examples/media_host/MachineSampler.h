// MachineSampler watches the machine-wide ledger while the host runs: on a
// thread of its own it reads the broker's machine-wide view every few
// milliseconds and keeps, per kind, the most units in use across every
// process of the ledger that it saw, and the most processes.
//
// Between Start and Stop (or the destructor) the broker must live. A sample
// that fails (a corrupt ledger) is counted, not thrown. The readers may be
// called from any thread.
#ifndef QUENDIX_EXAMPLES_MEDIA_HOST_MACHINESAMPLER_H
#define QUENDIX_EXAMPLES_MEDIA_HOST_MACHINESAMPLER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "Core/CapacityBroker/CapacityBroker.h"

namespace media_host {

class MachineSampler {
 public:
  explicit MachineSampler(const Quendix::Core::CapacityBroker& broker);
  MachineSampler(const MachineSampler&) = delete;
  MachineSampler& operator=(const MachineSampler&) = delete;
  ~MachineSampler();

  // Starts sampling. Throws std::system_error when the thread cannot start.
  void Start();
  // Takes a last sample and stops.
  void Stop();

  // "Machine-wide peak: CPU 6/8, NVENC 2/2, ...; at most 3 processes".
  void PrintPeaks(std::ostream& out) const;

 private:
  void Sample();

  const Quendix::Core::CapacityBroker& m_broker;
  mutable std::mutex m_mutex;
  std::condition_variable m_stopped;
  bool m_stop = false;                  // guarded by m_mutex
  Quendix::Core::MachineUsage m_peaks;  // guarded by m_mutex; inUse holds the peaks
  std::size_t m_mostProcesses = 0;      // guarded by m_mutex
  unsigned int m_failedSamples = 0;     // guarded by m_mutex; the ledger was found corrupt
  std::thread m_thread;
};

// Writes the machine-wide view: a line of the kinds (in use / capacity) and
// one line per live process with what it holds and how many of its calls
// wait.
void PrintMachineUsage(std::ostream& out, const Quendix::Core::MachineUsage& usage);

}  // namespace media_host

#endif  // QUENDIX_EXAMPLES_MEDIA_HOST_MACHINESAMPLER_H
