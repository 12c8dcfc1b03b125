#!/usr/bin/env bash
# Checks format and lint, then builds and runs every test: the plain build,
# then AddressSanitizer with UndefinedBehaviorSanitizer and leak checking, then
# ThreadSanitizer, then a smoke run of the benchmarks (scripts/smoke-bench.sh),
# then the fuzzer for a bounded time (scripts/fuzz.sh), then the Windows build
# under Wine (scripts/run-windows-tests.sh).
# Stops at the first failure. The CI presets turn compiler warnings into errors.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${TEST_PACKAGES[@]}"

jobs=$(nproc)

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

bash scripts/fuzz.sh

bash scripts/run-windows-tests.sh
echo "All test runs passed."
