#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

#ifdef __linux__
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/syscall.h>
#endif

#include "support/ReplacedOperatorNew.h"

namespace bench {
namespace {

constexpr int kSlots = 64;

// One cache line per slot. Threads beyond kSlots share the last one, and
// may then lose a count.
struct alignas(64) Slot {
  std::atomic<unsigned long> made{0};
  std::atomic<unsigned long> underLock{0};
};

// Constant-initialised: operator new runs before main and on threads that
// no benchmark code has touched.
Slot g_slots[kSlots];
std::atomic<int> g_nextSlot{0};
std::atomic<bool> g_probing{false};
thread_local Slot* t_slot = nullptr;

#ifdef __linux__
thread_local int t_tid = 0;

// The broker's recursive mutex, exported by its class.
pthread_mutex_t* BrokerLock() {
  static pthread_mutex_t* const lock =
      static_cast<pthread_mutex_t*>(dlsym(RTLD_DEFAULT, "_ZN7Quendix4Core14CapacityBroker14m_instanceLockE"));
  return lock;
}

bool HoldsBrokerLock() {
  pthread_mutex_t* const lock = BrokerLock();
  if (lock == nullptr) {
    return false;
  }
  if (t_tid == 0) {
    t_tid = static_cast<int>(syscall(SYS_gettid));
  }
  // glibc keeps the owner's thread id in the mutex.
  return __atomic_load_n(&lock->__data.__owner, __ATOMIC_RELAXED) == t_tid;
}
#else
bool HoldsBrokerLock() { return false; }
#endif

void Bump(std::atomic<unsigned long>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void Count() noexcept {
  if (t_slot == nullptr) {
    const int index = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    t_slot = &g_slots[index < kSlots ? index : kSlots - 1];
  }
  // One writer per slot: a plain increment, no locked instruction on the
  // path being measured.
  Bump(t_slot->made);
  if (g_probing.load(std::memory_order_relaxed) && HoldsBrokerLock()) {
    Bump(t_slot->underLock);
  }
}

}  // namespace

unsigned long Allocations() {
  unsigned long sum = 0;
  for (const Slot& slot : g_slots) {
    sum += slot.made.load(std::memory_order_relaxed);
  }
  return sum;
}

unsigned long AllocationsUnderBrokerLock() {
  unsigned long sum = 0;
  for (const Slot& slot : g_slots) {
    sum += slot.underLock.load(std::memory_order_relaxed);
  }
  return sum;
}

bool CanProbeBrokerLock() {
#ifdef __linux__
  return BrokerLock() != nullptr;
#else
  return false;
#endif
}

LockProbe::LockProbe() { g_probing.store(true); }

LockProbe::~LockProbe() { g_probing.store(false); }

}  // namespace bench

bool replaced_new::BeforeAllocation() noexcept {
  bench::Count();
  return false;
}
