# shellcheck shell=bash
# Sourced by the command's tests: a private ledger folder per test, the
# command under test as $Q, and bounded waits on conditions.
set -euo pipefail
Q=${QUENDIX_COMMAND:?the path of the quendix command}
QUENDIX_LEDGER_FOLDER=$(mktemp -d)
chmod 700 "$QUENDIX_LEDGER_FOLDER"
# The capacities that every call names: with CPU given, a process may hold
# that many of the ledger's CPU whatever CPUs the test is pinned to.
export QUENDIX_LEDGER_FOLDER QUENDIX_LEDGER=test QUENDIX_CAPACITY=NVENC=2,CPU=4
work=$QUENDIX_LEDGER_FOLDER
cd "$work"
cleanup() {
  local pids
  # Running jobs only: `jobs -p` also lists one already reaped, whose pid
  # may be another process's by now.
  pids=$(jobs -pr)
  [[ -z $pids ]] || kill -9 $pids 2> /dev/null || true
  wait 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_until <seconds> <command...>: polls the command every 10 ms until it
# succeeds; fails the test at the deadline.
wait_until() {
  local limit=$1
  shift
  local tries=$((limit * 100))
  for ((i = 0; i < tries; i++)); do
    if "$@"; then
      return 0
    fi
    sleep 0.01
  done
  fail "timed out after ${limit}s waiting for: $*"
}

# The ledger's figure for a kind: in_use KIND, waiting KIND, capacity KIND.
kind_field() {
  "$Q" status --json | python3 -c "
import json, sys
kinds = {k['kind']: k for k in json.load(sys.stdin)['kinds']}
print(kinds[sys.argv[1]][sys.argv[2]])" "$2" "$1"
}
in_use() { kind_field inUse "$1"; }
waiting() { kind_field waiting "$1"; }
is_in_use() { [[ $(in_use "$1") == "$2" ]]; }
is_waiting() { [[ $(waiting "$1") == "$2" ]]; }
gone() { ! kill -0 "$1" 2> /dev/null; }

# expect_exit <code> <command...>
expect_exit() {
  local want=$1 got=0
  shift
  "$@" || got=$?
  [[ $got == "$want" ]] || fail "exit $got, not $want: $*"
}
