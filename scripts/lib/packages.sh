# shellcheck shell=bash disable=SC2034  # the arrays are read by the scripts that source this
# Sourced: the Debian packages that each script needs, for scripts/install-deps.sh.
# libcurl and nlohmann-json: the farm tier (Core/Farm/), which this project's
# own builds make on Linux; the core library needs neither. libcli11-dev: the
# quendix command's parser (header-only, so also the Windows build's).
BUILD_PACKAGES=(cmake make g++ libboost-dev libgoogle-glog-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev)
# The example host parses its options with Boost.Program_options.
EXAMPLE_PACKAGES=("${BUILD_PACKAGES[@]}" libboost-program-options-dev)
LINT_PACKAGES=("${BUILD_PACKAGES[@]}" clang-format clang-tidy)
# llvm brings llvm-symbolizer: sanitizer reports need it for their stacks, and
# the ThreadSanitizer suppressions match on symbolised frames. pkg-config
# builds the consumer of the installed package in one build-system test. The
# farm tests start Debian's etcd themselves; the cluster's partitions are
# network namespaces (iproute2's ip) cut apart by nftables rules.
TEST_PACKAGES=("${EXAMPLE_PACKAGES[@]}" "${LINT_PACKAGES[@]}" libgtest-dev libgmock-dev libbenchmark-dev clang
  libclang-rt-14-dev llvm pkg-config etcd-server iproute2 nftables)
# The fuzzer is built by the asan preset, which also configures the tests and
# the example host.
FUZZ_PACKAGES=("${EXAMPLE_PACKAGES[@]}" libgtest-dev libgmock-dev clang libclang-rt-14-dev llvm)
COVERAGE_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev gcovr)
# strace counts the system calls of bench/syscalls and bench/ledger; parallel
# brings sem, which bench/command sets beside quendix run.
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev strace parallel)
COUNT_PACKAGES=("${BENCH_PACKAGES[@]}" valgrind)
# bench/farm starts an etcd of its own.
FARM_BENCH_PACKAGES=("${BENCH_PACKAGES[@]}" etcd-server)
