// HelperProcess runs a ledger_helper (LedgerHelper.cpp) for a test: it
// starts the program with a pipe to its standard input and one from its
// standard output, sends it command lines and reads its answers, each with
// a bound, so that a helper that hangs fails the test instead of hanging it.
//
//   test_support::HelperProcess helper({folder, "media", "8", "NVENC=2"});
//   EXPECT_EQ(helper.ReadLine().rfind("ready", 0), 0u);
//   EXPECT_EQ(helper.Ask("take NVENC 2"), "granted 0 2 0 0 0");
//   helper.Kill();
//
// The destructor kills a helper still running (SIGKILL; on Windows
// TerminateProcess) and reaps it. Use one object from one thread. On Linux
// another program of the tests' may be started in the same way, its path
// given first.
#ifndef QUENDIX_TESTS_LEDGER_HELPERPROCESS_H
#define QUENDIX_TESTS_LEDGER_HELPERPROCESS_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <sys/types.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HelperExit.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace test_support {

constexpr std::chrono::seconds kHelperTimeout{10};

#if defined(_WIN32)

// The helper's process and pipes, the platform's way; HelperProcess below adds
// what both platforms share.
class PlatformHelper {
 public:
  // Starts the helper (LEDGER_HELPER_PATH, found beside the test) with
  // `arguments`; the launchers of the Linux side have no use here.
  explicit PlatformHelper(const std::vector<std::string>& arguments, const std::vector<std::string>& = {}) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &m_input, &inherited, 0) || !CreatePipe(&m_output, &outputWrite, &inherited, 0)) {
      ADD_FAILURE() << "CreatePipe: error " << GetLastError();
      return;
    }
    SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(m_output, HANDLE_FLAG_INHERIT, 0);
    std::string command = std::string("\"") + LEDGER_HELPER_PATH + "\"";
    for (const std::string& argument : arguments) {
      command += " \"" + argument + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    // Under load, Wine's CreateProcess now and then fails with
    // ERROR_INTERNAL_ERROR before the helper runs at all: a few tries.
    DWORD error = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        error = ERROR_SUCCESS;
        break;
      }
      error = GetLastError();
      if (error != ERROR_INTERNAL_ERROR) {
        break;
      }
    }
    if (error == ERROR_SUCCESS) {
      m_process = started.hProcess;
      m_pid = started.dwProcessId;
      CloseHandle(started.hThread);
    } else {
      ADD_FAILURE() << "cannot start " << command << ": error " << error;
    }
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
  }
  PlatformHelper(const PlatformHelper&) = delete;
  PlatformHelper& operator=(const PlatformHelper&) = delete;
  ~PlatformHelper() {
    Kill();
    CloseHandle(m_input);
    CloseHandle(m_output);
  }

  unsigned long Pid() const { return m_pid; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    if (!WriteFile(m_input, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
      ADD_FAILURE() << "cannot write to the helper: " << line;
    }
  }

  // Adds what the helper wrote to `buffered`, waiting for it up to
  // `deadline`; false once that passed or the helper closed its output.
  bool ReadSome(std::string& buffered, std::chrono::steady_clock::time_point deadline) {
    DWORD available = 0;
    for (;;) {
      if (!PeekNamedPipe(m_output, nullptr, 0, nullptr, &available, nullptr)) {
        return false;
      }
      if (available != 0) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      // A pipe has no wait with a timeout: the bound is the deadline.
      Sleep(1);
    }
    char chunk[256];
    DWORD got = 0;
    if (!ReadFile(m_output, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr) || got == 0) {
      return false;
    }
    buffered.append(chunk, got);
    return true;
  }

  // Ends the helper with TerminateProcess and waits for it.
  void Kill() {
    if (m_process != nullptr) {
      TerminateProcess(m_process, kKilledExitCode);
      Reap();
    }
  }

  // Waits for the helper to end, up to kHelperTimeout (then ends it and
  // fails); its exit code, or -1 when it was killed.
  int Reap() {
    if (m_process == nullptr) {
      return -1;
    }
    if (WaitForSingleObject(m_process, static_cast<DWORD>(std::chrono::milliseconds(kHelperTimeout).count())) !=
        WAIT_OBJECT_0) {
      ADD_FAILURE() << "the helper did not end in time";
      TerminateProcess(m_process, kKilledExitCode);
      WaitForSingleObject(m_process, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(m_process, &code);
    CloseHandle(m_process);
    m_process = nullptr;
    return code == kKilledExitCode ? -1 : static_cast<int>(code);
  }

 private:
  HANDLE m_process = nullptr;
  unsigned long m_pid = 0;
  HANDLE m_input = nullptr;
  HANDLE m_output = nullptr;
};

#else

class PlatformHelper {
 public:
  // Starts the helper (LEDGER_HELPER_PATH) with `arguments`, through the
  // command `launcher` when one is given (found on the PATH), as in
  // {"unshare", "-T", "--monotonic", "1000000"}.
  explicit PlatformHelper(const std::vector<std::string>& arguments, const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> command = launcher;
    command.push_back(LEDGER_HELPER_PATH);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Start(command);
  }
  // Starts `program` instead.
  PlatformHelper(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Start(command);
  }
  PlatformHelper(const PlatformHelper&) = delete;
  PlatformHelper& operator=(const PlatformHelper&) = delete;
  ~PlatformHelper() {
    Kill();
    close(m_input);
    close(m_output);
  }

  unsigned long Pid() const { return static_cast<unsigned long>(m_pid); }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot write to the helper: " << line;
    }
  }

  // Adds what the helper wrote to `buffered`, waiting for it up to
  // `deadline`; false once that passed or the helper closed its output.
  bool ReadSome(std::string& buffered, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{m_output, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
      return false;
    }
    char chunk[256];
    const ssize_t got = read(m_output, chunk, sizeof chunk);
    if (got <= 0) {
      return false;
    }
    buffered.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Kills the helper with SIGKILL and reaps it.
  void Kill() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Reap();
    }
  }

  // Waits for the helper to end, up to kHelperTimeout (then kills it and
  // fails); its exit status, or -1 when a signal ended it.
  int Reap() {
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + kHelperTimeout;
    while (m_pid > 0 && (reaped = waitpid(m_pid, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the helper did not end in time";
        kill(m_pid, SIGKILL);
        reaped = waitpid(m_pid, &status, 0);
        break;
      }
      // The exit is a condition that only polling sees; the bound is above.
      usleep(1000);
    }
    m_pid = -1;
    return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Starts `command`: a program (found on the PATH) and its arguments.
  void Start(std::vector<std::string> all) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::vector<char*> argv;
    for (std::string& argument : all) {
      argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    if (posix_spawnp(&m_pid, all.front().c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << all.front();
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = output[0];
  }

  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
};

#endif

// A helper process, on either platform, and its questions and answers.
class HelperProcess : public PlatformHelper {
 public:
  using PlatformHelper::PlatformHelper;

  // Whether the helper gave a line within `timeout`, into `line`; no
  // failure when it did not (or closed its output).
  bool TryReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = m_buffered.find('\n');
      if (end != std::string::npos) {
        line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 1);
        // Windows text ends its lines with "\r\n".
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        return true;
      }
      if (!ReadSome(m_buffered, deadline)) {
        return false;
      }
    }
  }

  // The next line of the helper's output, or "" (a failure) once `timeout`
  // passed or the helper closed it.
  std::string ReadLine(std::chrono::milliseconds timeout = kHelperTimeout) {
    std::string line;
    if (!TryReadLine(line, timeout)) {
      ADD_FAILURE() << "the helper gave no line in time";
    }
    return line;
  }

  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
  }

 private:
  std::string m_buffered;  // read and not yet a whole line
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_HELPERPROCESS_H
