// ChildProcess starts the command that a subcommand runs, with variables
// added to its environment, and waits for its end. The command does not go
// on running unaccounted when this process dies: on Linux it gets SIGKILL
// at this process's death (a parent-death signal, set before exec and
// checked against a parent that died before it was set); on Windows it runs
// in a job object that kills every process in it when its last handle, this
// process's, closes.
//
// Lifetime: one command per object; Wait() reaps it. An object destroyed
// before Wait() leaves the command to the death signal or the job object.
// Thread safety: Signal() may be called from any thread once Start returned
// and while the object lives; Start and Wait from one thread (on Linux the thread that started
// the command must live until it ended: the parent-death signal follows
// that thread).
#ifndef QUENDIX_TOOLS_QUENDIX_CHILDPROCESS_H
#define QUENDIX_TOOLS_QUENDIX_CHILDPROCESS_H

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Quendix {
namespace Tool {

// The command could not be started; exitCode is what a shell would exit
// with (127: not found, 126: found but not started).
class StartError : public std::runtime_error {
 public:
  StartError(const std::string& message, int exitCode) : std::runtime_error(message), exitCode(exitCode) {}
  int exitCode;
};

// How the command ended: its exit status, or the signal that ended it
// (Linux only; on Windows `code` is the process's exit code).
struct ChildEnd {
  bool signaled = false;
  int code = 0;
};

class ChildProcess {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts `argv` (looked up in PATH when it names no folder) with
  // `environment` set over this process's environment. On Linux `inherited`
  // descriptors stay open in the command, and the signal mask in force
  // before the relay blocked its signals is given back to it. Throws
  // StartError, and std::system_error when no process can be made.
  void Start(const std::vector<std::string>& argv, const Environment& environment,
             const std::vector<int>& inherited = {});
  // Sends `signal` to the command, if it still runs (Linux); a signal sent
  // while Start runs is sent once the command is started.
  void Signal(int signal);
  // Blocks until the command ends; reaps it.
  ChildEnd Wait();

 private:
#if defined(_WIN32)
  void* m_job = nullptr;
  void* m_process = nullptr;
#else
  // Sends `signal` to the started command.
  void Send(int signal) const;

  std::atomic<int> m_pid{0};
  int m_pidfd = -1;               // Linux: the command's pidfd, which signals only it; set before m_pid
  std::atomic<int> m_pending{0};  // a signal that came before m_pid was set
#endif
};

}  // namespace Tool
}  // namespace Quendix

#endif  // QUENDIX_TOOLS_QUENDIX_CHILDPROCESS_H
