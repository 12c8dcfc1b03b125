#!/usr/bin/env bash
# bash CheckLedgerHosts.sh <media_host>: starts three hosts on one machine-wide
# ledger, kills the second with SIGKILL once it holds units, lets the others
# finish, and checks from the machine-wide view that no kind ever passed its
# capacity across the processes (each survivor's sampled peaks) and that the
# dead host's units came back (a last host sees nothing in use and no other
# process). Every wait is bounded.
set -euo pipefail
host=$1
work=$(mktemp -d)
# Kills only the hosts still running: the pid of one already reaped may be
# another process's by then (pids wrap quickly on a busy machine).
stop_hosts() {
  local running
  running=$(jobs -pr)
  [[ -z $running ]] || kill -9 $running 2> /dev/null || true
  rm -rf "$work"
}
trap stop_hosts EXIT
ledger=(--ledger ctest-hosts --ledger-folder "$work" --capacity CPU=8 --capacity NVENC=2 --capacity IM=2)

pids=()
for i in 1 2 3; do
  "$host" --plain --seed "$i" --jobs 40 --workers 6 --wait-timeout 300 "${ledger[@]}" > "$work/host$i.out" 2> "$work/host$i.err" &
  pids+=($!)
done
victim=${pids[1]}

# The machine-wide view as a host with no jobs sees it.
probe() { "$host" --plain --jobs 0 "${ledger[@]}" 2> /dev/null; }

# Waits, up to 20 s, until the victim's row in the machine-wide view holds units.
holding=false
for _ in $(seq 1 400); do
  # Read whole before grep looks: a grep that stops early would fail the
  # probe's pipe, and the pipeline with it.
  view=$(probe || true)
  if grep -Eq "^  process $victim: .*[A-Z_]+ [1-9]" <<< "$view"; then
    holding=true
    break
  fi
done
if ! $holding; then
  echo "the second host never held units" >&2
  exit 1
fi
kill -9 "$victim"
echo "killed host 2 (pid $victim) while it held units"

status=0
for i in 1 3; do
  if ! wait "${pids[$((i - 1))]}"; then
    echo "host $i failed:" >&2
    cat "$work/host$i.out" "$work/host$i.err" >&2
    status=1
  fi
  peaks=$(grep '^Machine-wide peak:' "$work/host$i.out" || true)
  echo "host $i: $peaks"
  [[ -n $peaks ]] || { echo "host $i printed no machine-wide peak" >&2; status=1; }
  # Every "KIND used/capacity" of the peaks line.
  while read -r used capacity; do
    if ((used > capacity)); then
      echo "host $i saw $used units in use of a kind of capacity $capacity across the processes" >&2
      status=1
    fi
  done < <(grep -oE '[0-9]+/[0-9]+' <<< "$peaks" | tr / ' ')
done

final=$(probe)
echo "$final"
if ! grep -Eq '^Machine-wide now: CPU 0/8, NVENC 0/2, IM 0/2, VT_HW 0/[0-9]+, AMFENC 0/[0-9]+; 1 processes$' <<< "$final"; then
  echo "units are still in use, or a process is still listed, after every host ended" >&2
  status=1
fi
exit $status
