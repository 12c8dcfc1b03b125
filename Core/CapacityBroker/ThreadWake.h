// Internal to the library: not for hosts; may change at any time.
//
// ThreadWake wakes a thread of the broker's that sleeps, letting a lock go,
// until a deadline or a wake: the timing thread of the asynchronous waits,
// and the threads of the ledger's watch. A wake given while nobody sleeps
// is kept for the next sleep, so a sleeper that looked at its state under
// the lock misses none.
//
// On Windows it is an auto-reset event, which keeps no record of its
// sleepers: at process exit the system ends the sleeping thread in its
// sleep, before the libraries' statics are destroyed, and a condition
// variable that such a thread waited on cannot be destroyed or notified
// (MinGW-w64's hangs). Elsewhere a condition variable.
//
// Lifetime: owned by the broker's parts; destroyed after its sleeper has
// returned or been ended by the system. Thread-safe.
#ifndef QUENDIX_CORE_CAPACITYBROKER_THREADWAKE_H
#define QUENDIX_CORE_CAPACITYBROKER_THREADWAKE_H

#include <chrono>
#include <mutex>

#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace Quendix {
namespace Core {

class ThreadWake {
 public:
  // Throws std::system_error when the system has no event to give.
  ThreadWake();
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;
  ~ThreadWake();

  // Wakes the sleeper, or the next sleep. Elsewhere than on Windows only
  // with the sleeper's mutex held, as its look and sleep are.
  void Wake() noexcept;
  // Lets `lock` go, sleeps until woken or until `until` (time_point::max():
  // no deadline), and takes `lock` again. May return early. One sleeper at
  // a time.
  template <typename Lock>
  void SleepUntil(Lock& lock, std::chrono::steady_clock::time_point until) {
#if defined(_WIN32)
    const unsigned long milliseconds = MillisecondsUntil(until);
    lock.unlock();
    Sleep(milliseconds);
    lock.lock();
#else
    if (until == std::chrono::steady_clock::time_point::max()) {
      m_wake.wait(lock);
    } else {
      m_wake.wait_until(lock, until);
    }
#endif
  }

 private:
#if defined(_WIN32)
  // The whole milliseconds that cover the time left until `until`; INFINITE
  // for time_point::max().
  static unsigned long MillisecondsUntil(std::chrono::steady_clock::time_point until);
  // Sleeps on the event up to `milliseconds`.
  void Sleep(unsigned long milliseconds) noexcept;

  void* m_event;  // a HANDLE, kept out of the header
#else
  std::condition_variable_any m_wake;
#endif
};

}  // namespace Core
}  // namespace Quendix

#endif  // QUENDIX_CORE_CAPACITYBROKER_THREADWAKE_H
