#!/usr/bin/env bash
# Builds with coverage, runs the whole test suite (the examples' runs
# included) and prints line and branch coverage of the library's own code
# (Core/, its headers included). Branches that only the compiler's exception
# machinery creates are left out. QUENDIX_JOBS sets the parallel jobs of the
# build and the tests (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${COVERAGE_PACKAGES[@]}"

# The build-system tests compile a second copy of the library; left out.
rm -rf build/coverage/tests/consumer-*
find build/coverage -name '*.gcda' -delete 2>/dev/null || true
cmake --preset coverage > /dev/null
jobs=${QUENDIX_JOBS:-$(nproc)}
cmake --build --preset coverage -j "$jobs"
ctest --preset coverage -j "$jobs" --exclude-regex '^build_(as|with)_'

gcovr --root . --filter 'Core/' \
  --exclude-throw-branches --exclude-unreachable-branches --txt --print-summary "$@" build/coverage
