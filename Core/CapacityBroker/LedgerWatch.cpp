#include "Core/CapacityBroker/LedgerWatch.h"

#include <algorithm>
#include <chrono>
#include <vector>

#if defined(__linux__)
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif

namespace Quendix {
namespace Core {

namespace {

// An address in this library, for WorkerThread.
const char kInThisLibrary = 0;

}  // namespace

// The other processes that the death watch holds descriptors of, and its
// sleep between looks. Used by the death watch's thread alone, except
// Interrupt.
class LedgerWatch::Deaths {
 public:
  using Process = MachineLedger::Process;

#if defined(__linux__)
  Deaths() : m_interrupt(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Deaths() {
    Clear();
    if (m_interrupt >= 0) {
      close(m_interrupt);
    }
  }

  // Keeps the descriptors of `processes` and opens those missing, closing
  // the others; returns whether it opened any.
  bool Watch(const std::vector<Process>& processes) {
    bool opened = false;
    std::vector<Watched> kept;
    kept.reserve(processes.size());
    for (const Process& process : processes) {
      const auto same = [&](const Watched& watched) {
        return watched.process.slot == process.slot && watched.process.generation == process.generation;
      };
      const auto found = std::find_if(m_watched.begin(), m_watched.end(), same);
      if (found != m_watched.end()) {
        kept.push_back(*found);
        found->fd = -1;
        continue;
      }
#if defined(SYS_pidfd_open)
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0));
#else
      const int fd = -1;
#endif
      // None when the pid names no process here (another namespace, or
      // gone already: the sweep after this finds it dead).
      kept.push_back(Watched{process, fd, true, false});
      opened = opened || fd >= 0;
    }
    Clear();
    m_watched.swap(kept);
    return opened;
  }

  // Drops the descriptors opened last whose process does not pass `lives`.
  template <typename Lives>
  void KeepLiving(Lives lives) {
    for (Watched& watched : m_watched) {
      if (watched.fresh && watched.fd >= 0 && !lives(watched.process)) {
        close(watched.fd);
        watched.fd = -1;
      }
      watched.fresh = false;
    }
  }

  // Sleeps up to `timeout` or until a watched process ends or Interrupt;
  // returns whether a process ended.
  bool Wait(std::chrono::milliseconds timeout) {
    std::vector<pollfd> polled;
    std::vector<Watched*> of;
    polled.reserve(m_watched.size() + 1);
    for (Watched& watched : m_watched) {
      if (watched.fd >= 0 && !watched.ended) {
        polled.push_back(pollfd{watched.fd, POLLIN, 0});
        of.push_back(&watched);
      }
    }
    polled.push_back(pollfd{m_interrupt, POLLIN, 0});
    if (m_interrupt < 0) {
      polled.pop_back();
    }
    const int ready = poll(polled.data(), polled.size(), static_cast<int>(timeout.count()));
    bool ended = false;
    for (std::size_t position = 0; ready > 0 && position < of.size(); ++position) {
      if (polled[position].revents != 0) {
        // Not polled again: an ended process's descriptor stays readable,
        // and would make every poll return at once until the sweep.
        of[position]->ended = true;
        ended = true;
      }
    }
    if (ready > 0 && m_interrupt >= 0 && polled.back().revents != 0) {
      eventfd_t value = 0;
      eventfd_read(m_interrupt, &value);
    }
    return ended;
  }

  void Interrupt() {
    if (m_interrupt >= 0) {
      eventfd_write(m_interrupt, 1);
    }
  }

  void Clear() {
    for (Watched& watched : m_watched) {
      if (watched.fd >= 0) {
        close(watched.fd);
      }
    }
    m_watched.clear();
  }

 private:
  struct Watched {
    Process process;
    int fd;
    bool fresh;  // opened by the last Watch
    bool ended;
  };

  std::vector<Watched> m_watched;
  const int m_interrupt;
#else
  // No descriptor of a process here: the watch looks every slice.
  bool Watch(const std::vector<Process>&) { return false; }
  template <typename Lives>
  void KeepLiving(Lives) {}
  bool Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_interrupted && std::chrono::steady_clock::now() < deadline) {
      m_wake.SleepUntil(lock, deadline);
    }
    m_interrupted = false;
    return false;
  }
  void Interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_interrupted = true;
    m_wake.Wake();
  }
  void Clear() {}

 private:
  std::mutex m_mutex;
  ThreadWake m_wake;
  bool m_interrupted = false;
#endif
};

LedgerWatch::LedgerWatch(std::recursive_mutex& lock, MachineLedger& ledger, Owner& owner)
    : m_lock(lock), m_ledger(ledger), m_owner(owner) {}

LedgerWatch::~LedgerWatch() = default;

void LedgerWatch::Queued(unsigned int asyncKinds) {
  if (m_deathThread == nullptr) {
    m_deaths = std::make_unique<Deaths>();
    m_deathThread = std::make_unique<Internal::WorkerThread>([this] { WatchDeaths(); }, &kInThisLibrary);
  }
  if (asyncKinds != 0 && m_returnThread == nullptr) {
    m_returnThread = std::make_unique<Internal::WorkerThread>([this] { WatchReturns(); }, &kInThisLibrary);
  }
  m_deathWake.Wake();
  m_returnWake.Wake();
  // Asleep on the wake word for fewer kinds: it must sleep for these too.
  if (m_sleepingFor != 0 && (asyncKinds & ~m_sleepingFor) != 0) {
    m_ledger.WakeWatcher();
  }
}

void LedgerWatch::Stop() noexcept {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_stopping = true;
    m_deathWake.Wake();
    m_returnWake.Wake();
    if (m_sleepingFor != 0) {
      m_ledger.WakeWatcher();
    }
  }
  if (m_deathThread != nullptr) {
    m_deaths->Interrupt();
    m_deathThread->Wait();
  }
  if (m_returnThread != nullptr) {
    m_returnThread->Wait();
  }
}

void LedgerWatch::WatchDeaths() noexcept {
  std::unique_lock<std::recursive_mutex> lock(m_lock);
  while (!m_stopping) {
    if (!m_owner.AnyQueued()) {
      m_deaths->Clear();
      m_deathWake.SleepUntil(lock, std::chrono::steady_clock::time_point::max());
      continue;
    }
    std::vector<MachineLedger::Process> processes;
    try {
      processes = m_ledger.OtherProcesses();
    } catch (...) {
      // A corrupt table: the waits are refused at their next try.
    }
    lock.unlock();
    const bool opened = m_deaths->Watch(processes);
    lock.lock();
    try {
      if (opened) {
        // Every slot still live now had its process alive after the open.
        m_ledger.SweepDead();
        m_deaths->KeepLiving([this](const MachineLedger::Process& process) { return m_ledger.Lives(process); });
      }
    } catch (...) {
    }
    lock.unlock();
    m_deaths->Wait(MachineLedger::kWaitSlice);
    lock.lock();
    if (m_stopping) {
      break;
    }
    try {
      // On a death or after a slice: the sweep wakes whom the dead held up.
      m_ledger.SweepDead();
    } catch (...) {
    }
  }
  m_deaths->Clear();
}

void LedgerWatch::WatchReturns() noexcept {
  std::unique_lock<std::recursive_mutex> lock(m_lock);
  std::uint32_t seen = m_ledger.WakeCount();
  bool serve = true;
  while (!m_stopping) {
    const unsigned int kinds = m_owner.AsyncKinds();
    if (kinds == 0) {
      m_returnWake.SleepUntil(lock, std::chrono::steady_clock::time_point::max());
      // Units may have come back since the waits' own tries.
      serve = true;
      continue;
    }
    const std::uint32_t now = m_ledger.WakeCount();
    if (serve || now != seen) {
      serve = false;
      seen = now;
      m_owner.ServeReturns(lock);
      lock.lock();
      continue;
    }
    m_sleepingFor = kinds;
    lock.unlock();
    m_ledger.SleepForReturn(seen, kinds | MachineLedger::kWatcherBit, MachineLedger::kWaitSlice);
    lock.lock();
    m_sleepingFor = 0;
  }
}

}  // namespace Core
}  // namespace Quendix
