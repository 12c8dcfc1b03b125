#!/usr/bin/env bash
# Checks format and lint, then builds and runs every test: the plain build,
# then AddressSanitizer with UndefinedBehaviorSanitizer and leak checking, then
# ThreadSanitizer, then a smoke run of the benchmarks, then the fuzzer for a
# bounded time, then the Windows build under Wine (scripts/run-windows-tests.sh).
# Stops at the first failure. The CI presets turn compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)
fuzz_seconds=${QUENDIX_FUZZ_SECONDS:-60}

bash scripts/lint.sh

for preset in default asan tsan; do
  echo "=== ${preset}: build"
  cmake --preset "$preset" > /dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: tests"
  ctest --preset "$preset" -j "$jobs"
done

echo "=== benchmarks: smoke run"
bash scripts/smoke-bench.sh

echo "=== fuzzer: ${fuzz_seconds} s"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus"
# libFuzzer reports every new input; only its verdict and statistics are
# shown, unless it finds something.
if ! ASAN_OPTIONS=detect_leaks=1 build/asan/fuzz/broker_fuzzer -max_total_time="$fuzz_seconds" \
  -print_final_stats=1 "$scratch/corpus" fuzz/corpus > "$scratch/fuzz.log" 2>&1; then
  tail -n 80 "$scratch/fuzz.log"
  echo "The fuzzer failed." >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$scratch/fuzz.log"

bash scripts/run-windows-tests.sh
echo "All test runs passed."
