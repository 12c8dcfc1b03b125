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
// The destructor kills a helper still running and reaps it. Use one object
// from one thread.
#ifndef QUENDIX_TESTS_LEDGER_HELPERPROCESS_H
#define QUENDIX_TESTS_LEDGER_HELPERPROCESS_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace test_support {

constexpr std::chrono::seconds kHelperTimeout{10};

class HelperProcess {
 public:
  // Starts the helper (LEDGER_HELPER_PATH) with `arguments`.
  explicit HelperProcess(const std::vector<std::string>& arguments) {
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
    std::vector<std::string> all{LEDGER_HELPER_PATH};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) {
      argv.push_back(&argument[0]);
    }
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, LEDGER_HELPER_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << LEDGER_HELPER_PATH;
      m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = output[0];
  }
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess() {
    Kill();
    close(m_input);
    close(m_output);
  }

  pid_t Pid() const { return m_pid; }

  void Send(const std::string& line) {
    const std::string text = line + "\n";
    if (write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot write to the helper: " << line;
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

  // Whether the helper gave a line within `timeout`, into `line`; no
  // failure when it did not (or closed its output).
  bool TryReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const std::size_t end = m_buffered.find('\n');
      if (end != std::string::npos) {
        line = m_buffered.substr(0, end);
        m_buffered.erase(0, end + 1);
        return true;
      }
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
      m_buffered.append(chunk, static_cast<std::size_t>(got));
    }
  }

  std::string Ask(const std::string& line) {
    Send(line);
    return ReadLine();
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
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_buffered;
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_HELPERPROCESS_H
