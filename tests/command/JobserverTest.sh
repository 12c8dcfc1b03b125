#!/usr/bin/env bash
# quendix jobserver with Debian's make (the pipe style of make 4.3) and a
# client of the FIFO style: never more jobs at once than units, every token
# back, a killed client's loss reported, and the ledger whole either way.
source "$(dirname "$0")/lib.sh"


# Twelve short jobs under three units: at most three at once.
cat > Makefile << 'MAKE'
JOBS := $(addprefix job,1 2 3 4 5 6 7 8 9 10 11 12)
all: $(JOBS)
$(JOBS):
	@flock now sh -c 'n=$$(($$(cat now) + 1)); echo $$n > now; echo $$n >> seen'
	@sleep 0.05
	@flock now sh -c 'echo $$(($$(cat now) - 1)) > now'
MAKE
echo 0 > now
: > seen
"$Q" jobserver --cpu 3 -- make -s 2> err
[[ $(wc -l < seen) == 12 ]] || fail "not every job ran"
most=$(sort -n seen | tail -1)
((most <= 3)) || fail "$most jobs at once under 3 units"
((most >= 2)) || fail "the jobs ran one at a time: the build did not use the jobserver"
[[ ! -s err ]] || fail "unexpected: $(cat err)"
is_in_use CPU 0 || fail "CPU units left in use"

# A floor: with two of four units held elsewhere, --cpu 4 --floor 2 serves two.
"$Q" run --need CPU=2 -- sleep 60 &
holder=$!
wait_until 5 is_in_use CPU 2
printf 'all:\n\t@echo "$$QUENDIX_GRANT_CPU $$MAKEFLAGS"\n' > Makefile.floor
out=$("$Q" jobserver --cpu 4 --floor 2 -- make -s -f Makefile.floor)
[[ $out == "2 "*"-j2"* ]] || fail "a floor's grant: $out"
expect_exit 75 "$Q" jobserver --cpu 4 --floor 3 --timeout 0.05 -- make -s -f Makefile.floor
kill "$holder"
wait_until 5 is_in_use CPU 0

# A client killed while it holds a token: the loss is reported, the build's
# status passed on, and every unit goes back to the ledger.
cat > Makefile.lost << 'MAKE'
all: first second
first:
	-+@sh -c 'auth=$${MAKEFLAGS##*--jobserver-auth=}; r=$${auth%%,*}; r=$${r%% *}; \
	  dd bs=1 count=1 <&$$r > /dev/null 2>&1; kill -9 $$$$'
second:
	@true
MAKE
"$Q" jobserver --cpu 3 -- make -s -f Makefile.lost 2> err || true
grep -q '1 of 2 job tokens came back' err || fail "the lost token was not reported: $(cat err)"
is_in_use CPU 0 || fail "CPU units left after a token was lost"

# The FIFO style, with a client that takes every token it can, finds no
# more than k - 1, and writes the same bytes back.
cat > client.py << 'PY'
import os, re, sys
auth = re.findall(r"--jobserver-auth=fifo:(\S+)", os.environ["MAKEFLAGS"])[-1]
fd = os.open(auth, os.O_RDWR | os.O_NONBLOCK)
taken = b""
for _ in range(16):
    try:
        taken += os.read(fd, 1)
    except BlockingIOError:
        break
os.write(fd, taken)
print(len(taken), re.search(r"-j(\d+)", os.environ["MAKEFLAGS"]).group(1))
PY
out=$("$Q" jobserver --cpu 4 --style fifo --verbose -- python3 client.py 2> err)
[[ $out == "3 4" ]] || fail "the FIFO client took '$out' (tokens, -j), not '3 4'"
grep -q 'all 3 job tokens came back' err || fail "tokens not counted back: $(cat err)"
fifo=$(sed -n 's/.*tokens at fifo:\(.*\)$/\1/p' err)
[[ -n $fifo && ! -e $fifo && ! -e $(dirname "$fifo") ]] || fail "the FIFO was left behind: $fifo"
is_in_use CPU 0 || fail "CPU units left in use"
echo "jobserver: passed"
