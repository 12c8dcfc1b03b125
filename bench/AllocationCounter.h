// AllocationCounter counts the heap allocations of the benchmark binary: it
// replaces the global operator new (every form), and each thread counts in a
// slot of its own, so counting adds no contention between threads.
//
// It can also count the allocations made while the calling thread holds the
// broker's process-wide lock, found by its exported symbol; that check is
// made only while LockProbe lives, and only on Linux.
//
//   const unsigned long before = bench::Allocations();
//   Work();
//   const unsigned long made = bench::Allocations() - before;
#ifndef QUENDIX_BENCH_ALLOCATIONCOUNTER_H
#define QUENDIX_BENCH_ALLOCATIONCOUNTER_H

namespace bench {

// Allocations made so far by every thread. Thread-safe; a count that another
// thread is raising may be read one short.
unsigned long Allocations();

// Allocations made so far, by any thread, while that thread held the
// broker's lock and a LockProbe lived.
unsigned long AllocationsUnderBrokerLock();

// Whether the broker's lock could be found, so that
// AllocationsUnderBrokerLock means something.
bool CanProbeBrokerLock();

// While one lives, allocations check whether their thread holds the broker's
// lock. Not thread-safe: make one at a time, on one thread.
class LockProbe {
 public:
  LockProbe();
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  ~LockProbe();
};

}  // namespace bench

#endif  // QUENDIX_BENCH_ALLOCATIONCOUNTER_H
