# Sourced: the Debian packages that each task needs.
BUILD_PACKAGES=(cmake make g++ libboost-dev libgoogle-glog-dev)
EXAMPLE_PACKAGES=("${BUILD_PACKAGES[@]}")
# llvm brings llvm-symbolizer: sanitizer reports need it for their stacks, and
# the ThreadSanitizer suppressions match on symbolised frames.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev llvm)
COVERAGE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev gcovr)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev)
COUNT_PACKAGES=("${BENCH_PACKAGES[@]}" valgrind)
