#include "AllocFailure.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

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

// The standard's loop: a real shortage calls the new-handler until it gives
// up; an injected one throws at once, as if the handler had given up.
void* Allocate(std::size_t size, std::size_t alignment) {
  if (CountAndDecide()) {
    throw std::bad_alloc();
  }
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    void* block = nullptr;
    if (alignment == 0) {
      block = std::malloc(size);
    } else {
      // aligned_alloc wants a size that is a multiple of the alignment.
      block = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (block != nullptr) {
      return block;
    }
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* AllocateNoThrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return Allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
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

using alloc_failure::Allocate;
using alloc_failure::AllocateNoThrow;

void* operator new(std::size_t size) { return Allocate(size, 0); }
void* operator new[](std::size_t size) { return Allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size, 0); }

void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
