// AllocationCounter counts the heap allocations of the benchmark binary: it
// replaces the global operator new and delete (every form), and each thread
// counts in a slot of its own, so counting adds no contention between
// threads.
//
// While a ByteCount lives it also counts bytes: the sizes asked of operator
// new, and the heap still held, by malloc's usable size of each block (for
// a small block, what was asked rounded up to 8 past a multiple of 16, at
// least 24; for a large one, to whole pages), so that a block freed on
// another thread, or made before the count began, is taken off by what it
// held. Bytes are counted only with glibc.
//
// It can also count the allocations made while the calling thread holds the
// broker's process-wide lock, found by its exported symbol; that check is
// made only while LockProbe lives, and only on Linux.
//
//   const unsigned long before = bench::Allocations();
//   Work();
//   const unsigned long made = bench::Allocations() - before;
//
//   bench::ByteCount bytes;
//   Build();
//   const long kept = bytes.HeldBytes();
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

// Whether ByteCount counts anything on this platform.
bool CanCountBytes();

// Counts, from its construction on, the bytes of every thread's allocations
// and releases. Not thread-safe: make one at a time, on one thread; read it
// once the threads whose work it should see have done it.
class ByteCount {
 public:
  ByteCount();
  ByteCount(const ByteCount&) = delete;
  ByteCount& operator=(const ByteCount&) = delete;
  ~ByteCount();

  // The heap's growth since construction: the usable sizes of the blocks
  // allocated, less those of the blocks freed, wherever they were made.
  long HeldBytes() const;
  // The sizes asked of operator new since construction, freed or not.
  unsigned long AskedBytes() const;

 private:
  long m_heldBefore;
  unsigned long m_askedBefore;
};

}  // namespace bench

#endif  // QUENDIX_BENCH_ALLOCATIONCOUNTER_H
