#!/usr/bin/env bash
# quendix set under waiters of several processes: a raised capacity serves
# them in their order, one per unit added; a lowered one takes nothing back
# and grants nothing until the units in use are below it.
source "$(dirname "$0")/lib.sh"

expect_exit 64 "$Q" set NVDEC=1
expect_exit 64 "$Q" set NVENC=x
"$Q" run --need NVENC=2 -- sleep 60 &
holder=$!
wait_until 5 is_in_use NVENC 2
waiters=()
for n in 1 2 3; do
  "$Q" run --need NVENC=1 -- sh -c 'touch "$1"; exec sleep 60' sh "$work/served$n" &
  waiters+=($!)
  wait_until 5 is_waiting NVENC "$n"
done

[[ $("$Q" set NVENC=3) == CPU=4,NVENC=3,IM=2,VT_HW=1,AMFENC=1 ]] || fail "set did not print the capacities"
wait_until 5 test -e "$work/served1"
wait_until 5 is_waiting NVENC 2
[[ ! -e $work/served2 && ! -e $work/served3 ]] || fail "a later waiter went ahead of the first"
"$Q" set NVENC=5 > /dev/null
wait_until 5 test -e "$work/served2"
wait_until 5 test -e "$work/served3"
wait_until 5 is_in_use NVENC 5

# Lowered to one with five in use: all five stay; nothing more is granted
# until only none is left.
"$Q" set NVENC=1 > /dev/null
[[ $(kind_field capacity NVENC) == 1 && $(in_use NVENC) == 5 ]] || fail "after the shrink: $("$Q" status)"
expect_exit 75 "$Q" run --need NVENC=1 --timeout 0 -- true
kill "${waiters[@]}"
wait "${waiters[@]}" || true
wait_until 5 is_in_use NVENC 2
expect_exit 75 "$Q" run --need NVENC=1 --timeout 0 -- true
kill "$holder"
wait_until 5 is_in_use NVENC 0
"$Q" run --need NVENC=1 --timeout 0 -- true
expect_exit 69 "$Q" run --need NVENC=2 --timeout 0 -- true
echo "set: passed"
