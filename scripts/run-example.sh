#!/usr/bin/env bash
# Builds the library and runs the example host program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BUILD_PACKAGES[@]}"

cmake --preset example > /dev/null
cmake --build --preset example --target broker_host -j "$(nproc)"
exec build/example/examples/broker_host "$@"
