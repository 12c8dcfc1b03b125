#!/usr/bin/env bash
# Builds the benchmarks (CMake preset "bench") and runs every case once,
# briefly, the instruction-count workload once without callgrind, and a few
# rounds of every row of bench/ledger and bench/farm: a smoke run that keeps
# them building and running. It asserts no timing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${BENCH_PACKAGES[@]}"

cmake --preset bench > /dev/null
cmake --build --preset bench -j "$(nproc)"
build/bench/bench/broker_bench --benchmark_min_time=0 --benchmark_repetitions=1 --benchmark_color=false \
  > build/bench/smoke.log 2>&1 || { cat build/bench/smoke.log; echo "A benchmark failed." >&2; exit 1; }
if grep -q "ERROR OCCURRED" build/bench/smoke.log; then
  cat build/bench/smoke.log
  echo "A benchmark reported an error." >&2
  exit 1
fi
for run in "floor 0" "library 0" "floor 1" "library 1"; do
  # shellcheck disable=SC2086
  build/bench/bench/round_trip_count $run 100
done
# The command beside true, flock and sem, a few jobs each.
bash bench/command --smoke > build/bench/command-smoke.log 2>&1 ||
  { cat build/bench/command-smoke.log; echo "bench/command failed." >&2; exit 1; }
# The ledger's rows across processes, a few rounds each.
bash bench/ledger --smoke > build/bench/ledger-smoke.log 2>&1 ||
  { cat build/bench/ledger-smoke.log; echo "bench/ledger failed." >&2; exit 1; }
# The farm tier's rows against an etcd of their own, a few rounds each.
bash bench/farm --smoke > build/bench/farm-smoke.log 2>&1 ||
  { cat build/bench/farm-smoke.log; echo "bench/farm failed." >&2; exit 1; }
echo "Benchmarks built and ran: $(grep -c '/' build/bench/smoke.log) lines of results."
