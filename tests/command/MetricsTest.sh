#!/usr/bin/env bash
# quendix metrics, read as Prometheus reads it (a strict reader of the text
# format) and checked against what real processes did: grants, a refusal, a
# deadline, a cancellation, a wait, a dead holder's reclaimed units; the
# textfile written whole, the loopback port served; and readers that change
# nothing of what they report.
source "$(dirname "$0")/lib.sh"
reader=$(dirname "$0")/prometheus_text.py
metric() { python3 -c 'import json, sys; print(int(json.load(sys.stdin)[sys.argv[1]]))' "$1" < samples.json; }
scrape() { "$Q" metrics > metrics.prom && python3 "$reader" < metrics.prom > samples.json || fail "$(cat metrics.prom)"; }

expect_exit 71 "$Q" metrics
"$Q" run --need NVENC=1 -- true
expect_exit 69 "$Q" run --need NVENC=3 -- true
"$Q" run --need NVENC=2 -- sleep 60 &
holder=$!
wait_until 5 is_in_use NVENC 2
expect_exit 75 "$Q" run --need NVENC=1 --timeout 0.05 -- true
"$Q" run --need NVENC=1 -- true &
cancelled=$!
wait_until 5 is_waiting NVENC 1
kill -INT "$cancelled"
expect_exit 130 wait "$cancelled"
"$Q" run --need NVENC=1 -- true &
served=$!
wait_until 5 is_waiting NVENC 1
kill "$holder"
wait "$served"

# A holder killed: its units show as held to every reader until a grant
# reclaims them, then as reclaimed.
"$Q" run --need NVENC=2,CPU=1 -- sleep 60 &
victim=$!
wait_until 5 is_in_use NVENC 2
"$Q" status --json --watch --interval 0.01 --count 100 > frames.json &
watcher=$!
wait_until 5 test -s frames.json
kill -9 "$victim"
wait "$victim" || true
wait "$watcher"
python3 - frames.json "$victim" << 'PY' || fail "a reader reclaimed the dead holder's units"
import json, sys
frames = [json.loads(line) for line in open(sys.argv[1])]
last = frames[-1]
assert len(frames) == 100, len(frames)
assert {k["kind"]: k["inUse"] for k in last["kinds"]}["NVENC"] == 2, last
assert int(sys.argv[2]) in [p["pid"] for p in last["processes"]], last
PY
scrape
[[ $(metric 'quendix_in_use_units{ledger="test",tier="machine",kind="NVENC"}') == 2 ]] || fail "metrics reclaimed the dead holder's units"
"$Q" run --need NVENC=1 --timeout 0 -- true
scrape

while read -r series want; do
  got=$(metric "$series")
  [[ $got == "$want" ]] || fail "$series is $got, not $want"
done << 'SERIES'
quendix_capacity_units{ledger="test",tier="machine",kind="NVENC"} 2
quendix_in_use_units{ledger="test",tier="machine",kind="NVENC"} 0
quendix_waiting_calls{ledger="test",tier="machine",kind="NVENC"} 0
quendix_processes{ledger="test"} 0
quendix_grants_total{ledger="test",kind="NVENC"} 5
quendix_grants_total{ledger="test",kind="CPU"} 1
quendix_refusals_total{ledger="test",kind="NVENC"} 1
quendix_deadlines_total{ledger="test",kind="NVENC"} 1
quendix_cancellations_total{ledger="test",kind="NVENC"} 1
quendix_reclaimed_units_total{ledger="test",kind="NVENC"} 2
quendix_reclaimed_units_total{ledger="test",kind="CPU"} 1
quendix_wait_seconds_count{ledger="test"} 1
quendix_build_info{version="0.1.0"} 1
SERIES

# The textfile: replaced whole, nothing left beside it.
mkdir textfile
"$Q" metrics --output textfile/quendix.prom
python3 "$reader" < textfile/quendix.prom > /dev/null || fail "the textfile does not parse"
[[ $(ls textfile) == quendix.prom ]] || fail "left beside the textfile: $(ls textfile)"

# The loopback port: one scrape, then it ends.
"$Q" metrics --listen 0 --count 1 > listening &
server=$!
wait_until 5 grep -q '^listening on 127.0.0.1:' listening
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' listening)
python3 - "$port" "$reader" << 'PY' || fail "the scrape failed"
import subprocess, sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=10) as response:
    assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4"), response.headers
    subprocess.run([sys.executable, sys.argv[2]], input=response.read(), check=True, stdout=subprocess.DEVNULL)
PY
wait "$server"
echo "metrics: passed"
