#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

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

void* Allocate(std::size_t size, std::size_t alignment) {
  Slot& slot = OwnSlot();
  Add(slot.made, 1UL);
  if (g_probing.load(std::memory_order_relaxed) && HoldsBrokerLock()) {
    Add(slot.underLock, 1UL);
  }
  if (size == 0) {
    size = 1;
  }
  for (;;) {
    // aligned_alloc wants a size that is a multiple of the alignment.
    void* block = alignment == 0 ? std::malloc(size)
                                 : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (block != nullptr) {
      if (g_countingBytes.load(std::memory_order_relaxed)) {
        Add(slot.askedBytes, static_cast<unsigned long>(size));
        Add(slot.heldBytes, UsableBytes(block));
      }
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

void Deallocate(void* block) noexcept {
  if (block != nullptr && g_countingBytes.load(std::memory_order_relaxed)) {
    Add(OwnSlot().heldBytes, -UsableBytes(block));
  }
  std::free(block);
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

// Every replaceable form, so that each allocation of the binary and of the
// libraries it loads is counted. Memory comes from malloc or aligned_alloc
// and goes back to free.
void* operator new(std::size_t size) { return bench::Allocate(size, 0); }
void* operator new[](std::size_t size) { return bench::Allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return bench::AllocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return bench::AllocateNoThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return bench::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return bench::Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return bench::AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return bench::AllocateNoThrow(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept { bench::Deallocate(block); }
void operator delete[](void* block) noexcept { bench::Deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { bench::Deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { bench::Deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { bench::Deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { bench::Deallocate(block); }
void operator delete(void* block, std::align_val_t) noexcept { bench::Deallocate(block); }
void operator delete[](void* block, std::align_val_t) noexcept { bench::Deallocate(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { bench::Deallocate(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { bench::Deallocate(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { bench::Deallocate(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { bench::Deallocate(block); }
