// FlushCoverage writes the coverage counts of a test helper process that is
// about to end without running its exit handlers (_exit, or killing itself
// at a seam point), which is where a --coverage build writes them otherwise.
// Only that build defines QUENDIX_FLUSH_COVERAGE (tests/CMakeLists.txt);
// the compiler's runtime's __gcov_dump then writes the counts of the program
// and of every library loaded with it. Elsewhere it does nothing.
#ifndef QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H
#define QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H

#if defined(QUENDIX_FLUSH_COVERAGE)
extern "C" void __gcov_dump();
#endif

namespace test_support {

inline void FlushCoverage() {
#if defined(QUENDIX_FLUSH_COVERAGE)
  __gcov_dump();
#endif
}

}  // namespace test_support

#endif  // QUENDIX_TESTS_LEDGER_FLUSHCOVERAGE_H
