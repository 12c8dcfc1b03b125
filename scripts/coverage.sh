#!/usr/bin/env bash
# Builds with coverage, runs the tests and prints line and branch coverage of
# the library's own code (Core/). Branches that only the compiler's exception
# machinery creates are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${COVERAGE_PACKAGES[@]}"

# The build-system tests compile a second copy of the library; left out.
rm -rf build/coverage/tests/consumer-*
find build/coverage -name '*.gcda' -delete 2>/dev/null || true
cmake --preset coverage > /dev/null
cmake --build --preset coverage -j "$(nproc)"
ctest --preset coverage -j "$(nproc)" --exclude-regex '^build_(as|with)_'

gcovr --root . --filter 'Core/' \
  --exclude-throw-branches --exclude-unreachable-branches --txt --print-summary "$@" build/coverage
