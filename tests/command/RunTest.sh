#!/usr/bin/env bash
# quendix run as a user runs it: exit codes, the grant in the command's
# environment, a shell loop that never exceeds a capacity, and the units
# coming back whichever of the two processes is killed.
source "$(dirname "$0")/lib.sh"


# Exit codes: the command's own, or what went wrong before it ran.
printf '#!/bin/sh\n' > "$work/not-executable"
while read -r code args; do
  eval "expect_exit $code \"\$Q\" run $args"
done << 'CASES'
3   --need NVENC=1 -- sh -c "exit 3"
69  --need NVENC=3 -- true
64  --need BOGUS=1 -- true
64  --need NVENC=0 -- true
64  --need CPU=3..2 -- true
64  --need NVENC=1,NVENC=1 -- true
64  -- true
64  --need NVENC=1 --timeout -1 -- true
127 --need NVENC=1 -- no-such-command-here
126 --need NVENC=1 -- "$work/not-executable"
CASES

# What the command is told, with the preferred list, a fallback and a floor.
grant() { "$Q" run "$@" -- sh -c 'echo "$QUENDIX_GRANT|$QUENDIX_GRANT_ALTERNATIVE|${QUENDIX_GRANT_CPU:-}"'; }
[[ $(grant --need NVENC=1,CPU=2) == "NVENC=1,CPU=2|0|2" ]] || fail "grant of the first list: $(grant --need NVENC=1,CPU=2)"
"$Q" run --need NVENC=2,CPU=2 -- sleep 60 &
holder=$!
wait_until 5 is_in_use NVENC 2
[[ $(grant --need NVENC=1 --or CPU=2) == "CPU=2|1|2" ]] || fail "fallback: $(grant --need NVENC=1 --or CPU=2)"
[[ $(grant --need CPU=1..4) == "CPU=2|0|2" ]] || fail "floor: $(grant --need CPU=1..4)"
expect_exit 75 "$Q" run --need NVENC=1 --timeout 0 -- true
expect_exit 75 "$Q" run --need NVENC=1 --timeout 0.05 -- true
expect_exit 75 "$Q" run --need CPU=3..4 --timeout 0.05 -- true
expect_exit 69 "$Q" run --need CPU=5 --timeout 0.05 -- true
kill "$holder"
wait_until 5 is_in_use NVENC 0

# A shell loop of eight jobs on two sessions: never a third at once.
echo 0 > "$work/now"
: > "$work/seen"
# shellcheck disable=SC2016  # expanded by the job's shell
job='flock "$1/now" sh -c "n=\$((\$(cat "$1/now") + 1)); echo \$n > "$1/now"; echo \$n >> "$1/seen""
     sleep 0.05
     flock "$1/now" sh -c "echo \$((\$(cat "$1/now") - 1)) > "$1/now""'
for _ in 1 2 3 4 5 6 7 8; do
  "$Q" run --need NVENC=1 -- sh -c "$job" job "$work" &
done
wait
[[ $(wc -l < "$work/seen") == 8 ]] || fail "not every job ran"
[[ $(sort -n "$work/seen" | tail -1) == 2 ]] || fail "jobs at once: $(sort -n "$work/seen" | tail -1), capacity 2"
is_in_use NVENC 0 || fail "units left in use after the loop"

# quendix run killed: its command dies with it, and the units come back.
"$Q" run --need NVENC=2 -- sh -c 'echo $$ > "$1/command"; exec sleep 60' sh "$work" &
runner=$!
wait_until 5 test -s "$work/command"
kill -9 "$runner"
wait_until 5 gone "$(cat "$work/command")"
# Back to the next grant: status only reads, and shows them held till then.
is_in_use NVENC 2 || fail "a reader reclaimed the dead process's units"
"$Q" run --need NVENC=2 --timeout 5 -- true
rm "$work/command"

# Its command killed: quendix run dies of the same signal, the units back.
"$Q" run --need NVENC=2 -- sh -c 'echo $$ > "$1/command"; exec sleep 60' sh "$work" &
runner=$!
wait_until 5 test -s "$work/command"
kill -9 "$(cat "$work/command")"
expect_exit 137 wait "$runner"
is_in_use NVENC 0 || fail "units left after the command was killed"
rm "$work/command"

# A signal sent to quendix run reaches the command, whose status is its own.
"$Q" run --need NVENC=1 -- sh -c 'trap "echo TERM > \"$1/signal\"; exit 7" TERM
  echo ready > "$1/command"
  for i in $(seq 600); do sleep 0.1; done' sh "$work" &
runner=$!
wait_until 5 test -s "$work/command"
kill -TERM "$runner"
expect_exit 7 wait "$runner"
[[ $(cat "$work/signal") == TERM ]] || fail "the command did not get SIGTERM"

# A signal while waiting ends the wait: nothing held, no wait left, and
# quendix run dies of it without starting the command.
"$Q" run --need NVENC=2 -- sleep 60 &
holder=$!
wait_until 5 is_in_use NVENC 2
"$Q" run --need NVENC=1 -- touch "$work/started" &
waiter=$!
wait_until 5 is_waiting NVENC 1
kill -INT "$waiter"
expect_exit 130 wait "$waiter"
[[ ! -e $work/started ]] || fail "the command started after its wait was interrupted"
is_waiting NVENC 0 || fail "a wait was left queued"
kill "$holder"
wait_until 5 is_in_use NVENC 0
echo "run: passed"
