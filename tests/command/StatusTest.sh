#!/usr/bin/env bash
# quendix status against what real processes hold and wait for: the JSON a
# script reads, the text a person reads, a live view, and a missing ledger.
source "$(dirname "$0")/lib.sh"

expect_exit 71 "$Q" status
"$Q" run --need NVENC=1 -- true

"$Q" run --need NVENC=2,CPU=3 -- sleep 60 &
holder=$!
wait_until 5 is_in_use NVENC 2
"$Q" run --need NVENC=1 -- true &
waiter=$!
wait_until 5 is_waiting NVENC 1
"$Q" run --need CPU=1 --or NVENC=1 -- true &
second=$!
wait_until 5 is_waiting NVENC 2

"$Q" status --json > status.json 2>&1 || fail "status --json: $(cat status.json)"
python3 - "$holder" "$waiter" "$second" status.json << 'PY' || fail "status --json: $(cat status.json)"
import json, sys
holder, waiter, second = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
status = json.load(open(sys.argv[4]))
kinds = {k["kind"]: k for k in status["kinds"]}
assert kinds["NVENC"] == {"kind": "NVENC", "capacity": 2, "inUse": 2, "free": 0, "waiting": 2}, kinds["NVENC"]
assert kinds["CPU"]["inUse"] == 3 and kinds["CPU"]["free"] == 1, kinds["CPU"]
rows = {p["pid"]: p for p in status["processes"]}
assert set(rows) == {holder, waiter, second}, rows  # the reader's own row is left out
assert rows[holder]["held"]["NVENC"] == 2 and rows[holder]["held"]["CPU"] == 3, rows[holder]
assert rows[holder]["waiting"] == 0 and rows[waiter]["waiting"] == 1, rows
assert "sleep 60" in rows[holder]["command"], rows[holder]
assert rows[holder]["runningSeconds"] >= 0
# The queue in order: the first short of NVENC, the second (CPU is free)
# behind it for NVENC, which it asks for too.
queue = status["queue"]
assert [q["pid"] for q in queue] == [waiter, second], queue
assert queue[0]["shortOf"] == "NVENC" and queue[0]["heldBack"] is None, queue
assert queue[1]["heldBack"] == {"behindPid": waiter, "kind": "NVENC"}, queue
assert sorted(queue[1]["kinds"]) == ["CPU", "NVENC"], queue
PY

text=$("$Q" status)
grep -Eq '^NVENC +2 +2 +0 +2$' <<< "$text" || fail "the NVENC line: $text"
grep -Eq "^2 +pid $second .*behind pid $waiter for NVENC$" <<< "$text" || fail "the queue: $text"
grep -Eq "^$holder +CPU=3,NVENC=2 +0 " <<< "$text" || fail "the holder's line: $text"

frames=$("$Q" status --json --watch --interval 0.01 --count 3 | wc -l)
[[ $frames == 3 ]] || fail "--watch --count 3 printed $frames frames"
kill "$holder"
wait "$waiter" "$second"
echo "status: passed"
