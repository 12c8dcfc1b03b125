/*
 * Runs one command as a child process, passes signals on to it and reports how it ended, with one
 * implementation for Windows and one for POSIX systems. On Windows the command is tied to a job
 * object, and Signal does nothing. On POSIX, Start forks, and a pipe tells it whether exec failed.
 * Start then publishes the pid, which Signal and Send read, possibly from another thread, and
 * which Wait clears after reaping. A signal that arrives before the pid is known waits in
 * m_pending.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "SignalRelay.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
extern char** environ;  // NOLINT(readability-redundant-declaration): not every C library declares it
#endif

namespace Quendix {
namespace Tool {

#if defined(_WIN32)

namespace {

// One argument quoted as the C runtime's command-line parser reads it back.
std::string Quote(const std::string& argument) {
  // An empty argument must still be quoted, or it would vanish from the command line and shift the
  // ones after it.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    return argument;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote. There the run is doubled and one more
    // escapes the quote, so one backslash and a quote become three backslashes and a quote; before
    // any other character the run is copied unchanged.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A trailing run meets the closing quote, so it is doubled too; otherwise its last backslash
  // would escape that quote.
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (m_process != nullptr) {
    CloseHandle(m_process);
  }
  if (m_job != nullptr) {
    CloseHandle(m_job);  // the last handle: kills whatever still runs in it
  }
}

void ChildProcess::Start(const std::vector<std::string>& argv, const Environment& environment,
                         const std::vector<int>& /*inherited*/) {
  // CreateProcessA gets a null environment block below, so the command inherits this process's
  // variables. They are therefore set here, and stay set in this process afterwards.
  for (const auto& [name, value] : environment) {
    SetEnvironmentVariableA(name.c_str(), value.c_str());
  }
  std::string commandLine;
  for (const std::string& argument : argv) {
    commandLine += (commandLine.empty() ? "" : " ") + Quote(argument);
  }
  m_job = CreateJobObjectA(nullptr, nullptr);
  if (m_job == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateJobObject");
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that nothing it starts escapes it.
  if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                     &process) == 0) {
    const DWORD error = GetLastError();
    const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    throw StartError(argv[0] + ": " + std::system_category().message(static_cast<int>(error)), missing ? 127 : 126);
  }
  if (AssignProcessToJobObject(m_job, process.hProcess) == 0) {
    // Saved first, because the cleanup calls can overwrite the last error. The process is still
    // suspended, so it ends without having run any of its code.
    const DWORD error = GetLastError();
    TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    throw std::system_error(static_cast<int>(error), std::system_category(), "AssignProcessToJobObject");
  }
  ResumeThread(process.hThread);
  CloseHandle(process.hThread);
  m_process = process.hProcess;
}

void ChildProcess::Signal(int /*signal*/) {}

ChildEnd ChildProcess::Wait() {
  WaitForSingleObject(m_process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(m_process, &code);
  return ChildEnd{false, static_cast<int>(code)};
}

#else

ChildProcess::~ChildProcess() {
  if (m_pidfd >= 0) {
    close(m_pidfd);
  }
}

void ChildProcess::Start(const std::vector<std::string>& argv, const Environment& environment,
                         const std::vector<int>& inherited) {
  // Everything the child needs is made before fork: between fork and exec it
  // only makes system calls.
  std::vector<std::string> entries;
  // Inherited entries that `environment` overrides are left out, so no name appears twice: with
  // PATH=/a inherited and PATH=/b added, only PATH=/b is passed on.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::string name(*entry, equals != nullptr ? static_cast<std::size_t>(equals - *entry) : 0);
    bool replaced = false;
    for (const auto& added : environment) {
      replaced = replaced || added.first == name;
    }
    if (!replaced) {
      entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : environment) {
    entries.push_back(name + "=" + value);
  }
  // Holds pointers into `entries`, which must not grow or change from here on.
  std::vector<char*> envp;
  for (std::string& entry : entries) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> arguments = argv;
  std::vector<char*> args;
  for (std::string& argument : arguments) {
    args.push_back(argument.data());
  }
  args.push_back(nullptr);
  const sigset_t mask = SignalRelay::OriginalMask();

  int report[2];  // the child writes exec's errno here; closed by a successful exec
  if (pipe2(report, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) {
      _exit(127);  // the parent died before the death signal was set
    }
    // The flag is cleared in the child alone; the parent's descriptors keep theirs.
    for (const int descriptor : inherited) {
      const int flags = fcntl(descriptor, F_GETFD);
      fcntl(descriptor, F_SETFD, flags & ~FD_CLOEXEC);
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    execvpe(args[0], args.data(), envp.data());
    const int error = errno;
    ssize_t written = write(report[1], &error, sizeof(error));
    (void)written;
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int error = 0;
  ssize_t got = 0;
  do {
    got = read(report[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means that exec failed: ENOENT gives 127, EACCES gives 126. The child is reaped
  // here, and m_pid stays 0. End of file gives 0 bytes and falls through.
  if (got == static_cast<ssize_t>(sizeof(error))) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw StartError(argv[0] + ": " + std::strerror(error), error == ENOENT ? 127 : 126);
  }
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Not reaped yet, so the descriptor is the command's whatever pid is reused
  // after it ends.
  m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  m_pid.store(pid);
  // Whichever of this and Signal sees the other's write sends it.
  if (const int pending = m_pending.exchange(0)) {
    Send(pending);
  }
}

void ChildProcess::Signal(int signal) {
  // Stored before m_pid is read, while Start stores m_pid before it reads m_pending, so one side
  // must see the other's write; the exchange lets only one of them send it. There is a single
  // slot: SIGINT followed by SIGTERM during Start delivers only SIGTERM.
  m_pending.store(signal);
  if (m_pid.load() > 0) {
    if (const int pending = m_pending.exchange(0)) {
      Send(pending);
    }
  }
}

void ChildProcess::Send(int signal) const {
#if defined(__linux__) && defined(SYS_pidfd_send_signal)
  if (m_pidfd >= 0) {
    syscall(SYS_pidfd_send_signal, m_pidfd, signal, nullptr, 0);
    return;
  }
#endif
  const pid_t pid = m_pid.load();
  // kill with pid 0 would signal this process's whole group.
  if (pid > 0) {
    kill(pid, signal);
  }
}

ChildEnd ChildProcess::Wait() {
  const pid_t pid = m_pid.load();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitpid");
    }
  }
  // Once reaped, the number may be given to another process, so later calls to Signal must not
  // find it.
  m_pid.store(0);
  if (WIFSIGNALED(status)) {
    return ChildEnd{true, WTERMSIG(status)};
  }
  return ChildEnd{false, WEXITSTATUS(status)};
}

#endif

}  // namespace Tool
}  // namespace Quendix
