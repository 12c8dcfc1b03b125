#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/ReplacedOperatorNew.h"

#ifdef __linux__
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <sys/syscall.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace bench {
namespace {

constexpr int kSlots = 64;

// One cache line per slot. Threads beyond kSlots share the last one, and
// may then lose a count.
struct alignas(64) Slot {
  std::atomic<unsigned long> made{0};
  std::atomic<unsigned long> underLock{0};
  // Counted only while a ByteCount lives. Signed: a thread may free more
  // than it allocated.
  std::atomic<long> heldBytes{0};
  std::atomic<unsigned long> askedBytes{0};
};

// Constant-initialised: operator new runs before main and on threads that
// no benchmark code has touched.
Slot g_slots[kSlots];
std::atomic<int> g_nextSlot{0};
std::atomic<bool> g_probing{false};
std::atomic<bool> g_countingBytes{false};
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

Slot& OwnSlot() noexcept {
  if (t_slot == nullptr) {
    const int index = g_nextSlot.fetch_add(1, std::memory_order_relaxed);
    t_slot = &g_slots[index < kSlots ? index : kSlots - 1];
  }
  return *t_slot;
}

// One writer per slot: a plain addition, no locked instruction on the path
// being measured.
template <typename T>
void Add(std::atomic<T>& counter, T amount) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// The bytes that `block` holds, as malloc rounded them; 0 where unknown.
long UsableBytes(void* block) noexcept {
#ifdef __GLIBC__
  return static_cast<long>(malloc_usable_size(block));
#else
  static_cast<void>(block);
  return 0;
#endif
}

template <typename T, typename Member>
T Sum(Member member) {
  T sum = 0;
  for (const Slot& slot : g_slots) {
    sum += (slot.*member).load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace

unsigned long Allocations() { return Sum<unsigned long>(&Slot::made); }

unsigned long AllocationsUnderBrokerLock() { return Sum<unsigned long>(&Slot::underLock); }

bool CanProbeBrokerLock() {
#ifdef __linux__
  return BrokerLock() != nullptr;
#else
  return false;
#endif
}

LockProbe::LockProbe() { g_probing.store(true); }

LockProbe::~LockProbe() { g_probing.store(false); }

bool CanCountBytes() {
#ifdef __GLIBC__
  return true;
#else
  return false;
#endif
}

ByteCount::ByteCount()
    : m_heldBefore(Sum<long>(&Slot::heldBytes)), m_askedBefore(Sum<unsigned long>(&Slot::askedBytes)) {
  g_countingBytes.store(true);
}

ByteCount::~ByteCount() { g_countingBytes.store(false); }

long ByteCount::HeldBytes() const { return Sum<long>(&Slot::heldBytes) - m_heldBefore; }

unsigned long ByteCount::AskedBytes() const { return Sum<unsigned long>(&Slot::askedBytes) - m_askedBefore; }

}  // namespace bench

// Every allocation of the binary and of the libraries it loads is counted,
// through the replaced operators that the tests' failure injection uses too.
bool replaced_new::BeforeAllocation() noexcept {
  bench::Slot& slot = bench::OwnSlot();
  bench::Add(slot.made, 1UL);
  if (bench::g_probing.load(std::memory_order_relaxed) && bench::HoldsBrokerLock()) {
    bench::Add(slot.underLock, 1UL);
  }
  return false;
}

void replaced_new::AfterAllocation(void* block, std::size_t size) noexcept {
  if (bench::g_countingBytes.load(std::memory_order_relaxed)) {
    bench::Slot& slot = bench::OwnSlot();
    bench::Add(slot.askedBytes, static_cast<unsigned long>(size));
    bench::Add(slot.heldBytes, bench::UsableBytes(block));
  }
}

void replaced_new::BeforeFree(void* block) noexcept {
  if (block != nullptr && bench::g_countingBytes.load(std::memory_order_relaxed)) {
    bench::Add(bench::OwnSlot().heldBytes, -bench::UsableBytes(block));
  }
}
