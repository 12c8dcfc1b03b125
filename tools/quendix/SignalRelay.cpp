#include "SignalRelay.h"

#include <cstdlib>

#include "ChildProcess.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>

#include <sys/resource.h>
#endif

namespace Quendix {
namespace Tool {

namespace {

#if defined(_WIN32)

std::atomic<SignalRelay*> g_relay{nullptr};

BOOL WINAPI OnControl(DWORD event) {
  SignalRelay* relay = g_relay.load();
  if (relay == nullptr || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)) {
    return FALSE;
  }
  relay->Cancellation().Cancel();
  return TRUE;
}

#else

// The signals relayed, and the one that stops the relay's thread.
sigset_t RelayedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2}) {
    sigaddset(&set, signal);
  }
  return set;
}

int StopSignal() { return SIGRTMIN; }

sigset_t g_original;

#endif

}  // namespace

#if defined(_WIN32)

SignalRelay::SignalRelay() {
  g_relay.store(this);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

SignalRelay::~SignalRelay() {
  SetConsoleCtrlHandler(OnControl, FALSE);
  g_relay.store(nullptr);
}

void SignalRelay::Relay() {}

void SignalRelay::DieOf(int /*signal*/) {}

#else

SignalRelay::SignalRelay() {
  sigset_t set = RelayedSignals();
  sigaddset(&set, StopSignal());
  pthread_sigmask(SIG_BLOCK, &set, &g_original);
  m_thread = std::thread([this] { Relay(); });
}

SignalRelay::~SignalRelay() {
  pthread_kill(m_thread.native_handle(), StopSignal());
  m_thread.join();
}

sigset_t SignalRelay::OriginalMask() { return g_original; }

void SignalRelay::Relay() {
  sigset_t set = RelayedSignals();
  sigaddset(&set, StopSignal());
  while (true) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&set, &info);
    if (signal == StopSignal()) {
      return;
    }
    if (signal < 0) {
      continue;  // EINTR
    }
    std::lock_guard<std::mutex> lock(m_forwarding);
    if (m_child == nullptr) {
      int none = 0;
      m_received.compare_exchange_strong(none, signal);
      m_cancellation.Cancel();
    } else if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
      m_child->Signal(signal);
    }
  }
}

void SignalRelay::DieOf(int signal) {
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // Raised while blocked so that it is pending when unblocked: the relay's
  // thread cannot take it first, since raise() signals this thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  raise(signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);  // a signal that does not end a process (none of those relayed)
}

#endif

}  // namespace Tool
}  // namespace Quendix
