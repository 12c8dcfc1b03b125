#!/usr/bin/env bash
# Builds and runs every test: the plain build, then AddressSanitizer with
# UndefinedBehaviorSanitizer and leak checking, then ThreadSanitizer, then the
# fuzzer for a bounded time. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
fuzz_seconds=${QUENDIX_FUZZ_SECONDS:-60}

for preset in default asan tsan; do
  echo "=== ${preset}: build"
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== fuzzer: ${fuzz_seconds} s"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ASAN_OPTIONS=detect_leaks=1 build/asan/fuzz/broker_fuzzer -max_total_time="$fuzz_seconds" \
  -print_final_stats=1 "$scratch" fuzz/corpus
echo "All test runs passed."
