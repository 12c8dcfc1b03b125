#!/usr/bin/env bash
# Builds the library and runs the example host program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"

cmake --preset default -DQUENDIX_BUILD_TESTS=OFF -DQUENDIX_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build --preset default --target broker_host -j "$(nproc)"
exec build/default/examples/broker_host "$@"
