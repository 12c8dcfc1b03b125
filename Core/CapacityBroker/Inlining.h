// Internal to the library: not for hosts; may change at any time.
//
// How the grant and the return are compiled: each as one function
// (QUENDIX_FLATTEN), since the calls between their small steps are a tenth of
// a round trip's instructions. The grant's path that may wait stays a call of
// its own (QUENDIX_NOINLINE): inlined too, its size cost the grant at once a
// tenth of its time. One of the speed devices that QUENDIX_PLAIN turns off,
// for the benchmarks' rows beside the plain way (bench/count, bench/run).
#ifndef QUENDIX_CORE_CAPACITYBROKER_INLINING_H
#define QUENDIX_CORE_CAPACITYBROKER_INLINING_H

#if (defined(__GNUC__) || defined(__clang__)) && !defined(QUENDIX_PLAIN)
#define QUENDIX_FLATTEN __attribute__((flatten))
#define QUENDIX_NOINLINE __attribute__((noinline))
#else
#define QUENDIX_FLATTEN
#define QUENDIX_NOINLINE
#endif

#endif  // QUENDIX_CORE_CAPACITYBROKER_INLINING_H
