// SignalRelay is what `run` and `jobserver` do with the signals that would
// end them (HUP, INT, QUIT, TERM, USR1, USR2): while they wait for units, a
// signal cancels the wait, and the program then dies of it once the units
// are back; while their command runs, a signal sent to this process alone
// (by kill(2), not by the terminal, which signals the command's process
// group itself) is passed on to the command.
//
// Linux: Block() must run before any thread starts, so that every thread
// inherits the blocked signals; one thread of the relay takes them with
// sigwaitinfo. Windows: a console control handler cancels the wait and
// ignores Ctrl-C and Ctrl-Break while the command runs (the console sends
// them to the command too).
//
// Lifetime: one relay per process, from Block() to its destruction (which
// stops its thread). Thread safety: every member may be called from any
// thread.
#ifndef QUENDIX_TOOLS_QUENDIX_SIGNALRELAY_H
#define QUENDIX_TOOLS_QUENDIX_SIGNALRELAY_H

#include <atomic>
#include <mutex>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "Core/CapacityBroker/TakeCancellation.h"

namespace Quendix {
namespace Tool {

class ChildProcess;

class SignalRelay {
 public:
  // Blocks the signals and starts the relay's thread.
  SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;
  ~SignalRelay();

  // The cancellation that a signal cancels while no command runs.
  Core::TakeCancellation& Cancellation() { return m_cancellation; }
  // From now on signals go to `child` (null: back to cancelling). Once it
  // returns, no earlier signal is still being passed to the last child.
  void ForwardTo(ChildProcess* child) {
    std::lock_guard<std::mutex> lock(m_forwarding);
    m_child = child;
  }
  // The signal that cancelled the wait, 0 if none.
  int Received() const { return m_received.load(); }
  // Ends this process by the signal `signal`, as if it had not been
  // caught (with no core file). Returns only where it cannot (Windows).
  static void DieOf(int signal);
#if !defined(_WIN32)
  // The signal mask in force before the relay, for a command to start with.
  static sigset_t OriginalMask();
#endif

 private:
  void Relay();

  Core::TakeCancellation m_cancellation;
  std::mutex m_forwarding;          // held while a signal is passed on
  ChildProcess* m_child = nullptr;  // guarded by m_forwarding
  std::atomic<int> m_received{0};
#if !defined(_WIN32)
  std::thread m_thread;
#endif
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_SIGNALRELAY_H
