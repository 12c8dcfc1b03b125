#!/usr/bin/env bash
# repeat-runs.sh <preset> <cores> <set> [count]: runs a set of a built
# preset's tests again and again, pinned to the cores given (taskset), each
# test until it fails or has passed <count> times, and says how long it took
# and on which commit. Too long for CI: a developer runs it after changing a
# wait, a thread or a helper process.
#   all    the whole suite, one test at a time per core (default count 20)
#   waits  the examples and the tests that wait on other threads or processes,
#          but not the long ones below (default count 100)
#   long   the random kill storms, the farm's process and cluster tests, the
#          command's tests and the simulated host's runs (default count 100)
# For example, the runs that show the suite does not fail by chance:
#   bash scripts/repeat-runs.sh default 0,1 all & bash scripts/repeat-runs.sh tsan 2,3 all
#   bash scripts/repeat-runs.sh default 0 waits & bash scripts/repeat-runs.sh default 1 long
set -euo pipefail
cd "$(dirname "$0")/.."
preset=$1 cores=$2 set=$3
[[ -d build/$preset ]] || {
  echo "build/$preset is missing: cmake --preset $preset && cmake --build --preset $preset" >&2
  exit 2
}

long='^(LedgerProcessTest\.Random|FarmProcessTest\.|FarmClusterTest\.|command_|media_host_)'
# Neither waiting nor threaded: builds of consumers, text checks, the corpus
# replay and the pure functions of tables and strings.
still='^(build_as_|build_with_|readme_|fuzz_corpus_replay|CountableResourceTest\.|DeadlineHeapTest\.|CgroupCpuQuotaTest\.|CappedCpuCountTest\.)'
case $set in
  all) select=() count=${4:-20} ;;
  waits) select=(-E "$long|$still") count=${4:-100} ;;
  long) select=(-R "$long") count=${4:-100} ;;
  *)
    echo "unknown set $set: all, waits or long" >&2
    exit 2
    ;;
esac
jobs=$(($(tr ',' '\n' <<< "$cores" | wc -l)))

echo "=== $preset $set on cores $cores, $count runs of each test, commit $(git rev-parse --short HEAD)"
start=$SECONDS
status=0
taskset -c "$cores" ctest --preset "$preset" -j "$jobs" --repeat "until-fail:$count" "${select[@]}" || status=$?
echo "=== $preset $set on cores $cores: exit $status after $((SECONDS - start)) s"
exit "$status"
