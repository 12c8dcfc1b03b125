#!/usr/bin/env bash
# Builds the fuzzer with the CMake preset "asan" (AddressSanitizer with
# UndefinedBehaviorSanitizer and leak checking) and runs it for
# QUENDIX_FUZZ_SECONDS seconds (60 unless set), starting from fuzz/corpus;
# the inputs it finds go to a scratch folder that is removed afterwards.
# Fails when it finds something.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/packages.sh
bash scripts/install-deps.sh "${FUZZ_PACKAGES[@]}"

fuzz_seconds=${QUENDIX_FUZZ_SECONDS:-60}
cmake --preset asan > /dev/null
cmake --build --preset asan --target broker_fuzzer -j "$(nproc)"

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
