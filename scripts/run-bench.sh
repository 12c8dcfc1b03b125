#!/usr/bin/env bash
# Builds the optimised library and runs the benchmarks; arguments go to the
# benchmark binary (e.g. --benchmark_filter=Contended).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
bash scripts/install-deps.sh "${BENCH_PACKAGES[@]}"

cmake --preset bench > /dev/null
cmake --build --preset bench --target broker_bench -j "$(nproc)"
exec build/bench/bench/broker_bench "$@"
