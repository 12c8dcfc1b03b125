#include "AllocFailure.h"

#include <atomic>
#include <cstddef>

#include "support/ReplacedOperatorNew.h"

namespace alloc_failure {
namespace {

// All constant-initialised: operator new runs before main, after it, and on
// threads that no test code has touched, so its state must need no set-up.
thread_local bool t_armed = false;
thread_local bool t_persistent = false;
thread_local bool t_fired = false;
thread_local long long t_left = 0;
thread_local int t_exempt = 0;

std::atomic<bool> g_armed{false};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};
std::atomic<long long> g_left{0};

// Counts one allocation; true when it is to fail. `left` reaches 1 exactly
// once, at the n-th allocation; below that only a persistent arming fails.
bool CountAndDecide() noexcept {
  if (t_exempt > 0) {
    return false;
  }
  if (t_armed) {
    const long long left = t_left--;
    if (left == 1) {
      t_fired = true;
      return true;
    }
    return left < 1 && t_persistent;
  }
  if (g_armed.load(std::memory_order_acquire)) {
    const long long left = g_left.fetch_sub(1, std::memory_order_acq_rel);
    if (left == 1) {
      g_fired.store(true, std::memory_order_release);
      return true;
    }
    return left < 1 && g_persistent.load(std::memory_order_relaxed);
  }
  return false;
}

}  // namespace

void Arm(unsigned long n, Scope scope, Mode mode) {
  Disarm();
  const bool persistent = mode == Mode::kPersistent;
  if (scope == Scope::kThisThread) {
    t_left = static_cast<long long>(n);
    t_persistent = persistent;
    t_armed = true;
  } else {
    g_left.store(static_cast<long long>(n), std::memory_order_relaxed);
    g_persistent.store(persistent, std::memory_order_relaxed);
    g_armed.store(true, std::memory_order_release);
  }
}

bool Disarm() {
  g_armed.store(false, std::memory_order_release);
  t_armed = false;
  const bool fired = t_fired || g_fired.exchange(false, std::memory_order_acq_rel);
  t_fired = false;
  return fired;
}

Exempt::Exempt() { ++t_exempt; }

Exempt::~Exempt() { --t_exempt; }

}  // namespace alloc_failure

bool replaced_new::BeforeAllocation() noexcept { return alloc_failure::CountAndDecide(); }

void replaced_new::AfterAllocation(void*, std::size_t) noexcept {}

void replaced_new::BeforeFree(void*) noexcept {}
