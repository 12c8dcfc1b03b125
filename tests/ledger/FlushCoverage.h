// FlushCoverage writes the coverage counts of a test helper process that is
// about to end without running its exit handlers (_exit, or killing itself
// at a seam point), which is where a --coverage build writes them otherwise.
// In that build the compiler's runtime defines __gcov_dump, which writes the
// counts of the program and of every library loaded with them; in any other
// build the weak reference is null and nothing happens. Linux only: the
// helpers that end that way are Linux's.
#ifndef QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H
#define QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H

#if defined(__linux__)
extern "C" void __gcov_dump() __attribute__((weak));
#endif

namespace test_support {

inline void FlushCoverage() {
#if defined(__linux__)
  if (__gcov_dump != nullptr) {
    __gcov_dump();
  }
#endif
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H
