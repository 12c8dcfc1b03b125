# Sourced: the Debian packages that each task needs.
BUILD_PACKAGES=(cmake make g++ libboost-dev libgoogle-glog-dev)
EXAMPLE_PACKAGES=("${BUILD_PACKAGES[@]}")
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev)
COVERAGE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev gcovr)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev)
