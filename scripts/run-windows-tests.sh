#!/usr/bin/env bash
# Builds the Windows DLLs and tests with MinGW-w64 (preset "windows") and runs
# every test under Wine twice, in a fresh Wine prefix in build/windows/wine:
# once with Wine reporting Windows 10, once Windows 7. Each run tells the
# tests which AMFENC count that version calls for. Only a test that failed
# to start gets a second try (scripts/lib/ctest-start-retries.sh). Prints
# the time of each step and the tests that needed a second try; stops at the
# first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/ctest-start-retries.sh

jobs=$(nproc)
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$PWD/build/windows/wine
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="

timings=()
# step <name> <command...>: runs the command and records its duration.
step() {
  local name=$1 start=$SECONDS
  shift
  echo "=== windows: ${name}"
  "$@"
  timings+=("$(printf '%-28s %4d s' "$name" $((SECONDS - start)))")
}

step "dependencies" bash scripts/windows-deps.sh
configure_and_build() {
  cmake --preset windows > /dev/null
  cmake --build --preset windows -j "$jobs"
}
step "configure and build" configure_and_build

# The wineserver and Wine's own services (services.exe and the processes it
# starts), when Wine starts them on demand, keep the stdout and stderr of the
# program that started them, and ctest waits for those pipes to close. So
# they are started here, persistent and detached from any pipe, before the
# runs, and stopped on the way out. wineboot -i returns while the new prefix
# is still being set up; waiting for its server to go lets that finish first.
stop_wineserver() { "$wineserver" -k 2> /dev/null || true; }
fresh_prefix() {
  stop_wineserver
  rm -rf "$WINEPREFIX"
  "$wine" wineboot -i < /dev/null > /dev/null 2>&1
  "$wineserver" -w
  "$wineserver" -p < /dev/null > /dev/null 2>&1
  "$wine" wineboot < /dev/null > /dev/null 2>&1
}
trap stop_wineserver EXIT
step "fresh Wine prefix" fresh_prefix

# run_under <winecfg version> <AMFENC units that it calls for>
# Adds the tests that needed a second try to `retried`, named with the version.
retried=()
run_under() {
  "$wine" winecfg -v "$1" < /dev/null > /dev/null 2>&1
  echo "Wine reports: $("$wine" cmd /c ver < /dev/null | tr -d '\r' | grep -v '^$')"
  QUENDIX_EXPECTED_AMFENC_UNITS=$2 ctest_with_start_retries build/windows --preset windows -j "$jobs"
  retried+=("${START_RETRIED_TESTS[@]/#/$1: }")
}
step "tests under Windows 10" run_under win10 16
step "tests under Windows 7" run_under win7 1

stop_wineserver
printf '%s\n' "Windows step times:" "${timings[@]}"
if ((${#retried[@]})); then
  printf '%s\n' "Tests that needed a second try (they failed at once, printing nothing):" "${retried[@]/#/  }"
else
  echo "No test needed a second try."
fi
