// Signal is a one-shot flag: one thread raises it, others wait for it with a
// bound, so that a lost wake-up fails the test instead of hanging it.
//
//   test_support::Signal start;
//   std::thread worker([&] {
//     EXPECT_TRUE(start.WaitFor(kTimeout));
//     Work();
//   });
//   start.Set();
//
// Once raised it stays raised: a wait that begins after Set returns at once.
// All members may be called from any thread.
#ifndef QUENDIX_TESTS_SIGNAL_H
#define QUENDIX_TESTS_SIGNAL_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_support {

class Signal {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    // Under the lock: the waiter may destroy the signal as soon as it wakes.
    m_changed.notify_all();
  }

  // Whether the flag was raised before `timeout` ran out.
  template <typename Rep, typename Period>
  [[nodiscard]] bool WaitFor(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [this] { return m_set; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;  // guarded by m_mutex
};

}  // namespace test_support

#endif  // QUENDIX_TESTS_SIGNAL_H
