#!/usr/bin/env bash
# Quick check that the bench tools work end to end (run by ctest, ~2 s):
# vxload against vxecho in each request mode, and against vxdirsrv a fill of
# the zone table followed by full-list transfers that must add up to 123104
# bytes. Loopback only; every process started here is stopped on exit.
#
#   bench/smoke.sh BUILD_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$(cd "${1:?usage: smoke.sh BUILD_DIR}" && pwd) || exit 2
load=$build/bench/vxload
scratch_base=${TMPDIR:-/tmp} stop_tries=40
make_scratch vxsmoke

fail() { echo "smoke: $*" >&2; exit 1; }
free_ports 4 40000
# Hosts and source port apart from run.sh's, so both can run at once.
common=(--first-host 200 --src-port 47100 --duration 0.3)
check() { # check EXPECT_RC LINE... runs vxload, wants its exit code
    local want=$1 out rc
    shift
    out=$("$load" "$@" 2>&1)
    rc=$?
    echo "$out"
    [ "$rc" = "$want" ] || fail "vxload $* exited $rc, wanted $want"
}

"$build/bench/vxecho" $((b + 3)) 2>/dev/null &
pids+=($!)
vxload_ready $((b + 3)) || fail "vxecho did not answer"
for m in control echo handshake; do check 0 "$m" --port $((b + 3)) "${common[@]}"; done
check 0 post-new --port $((b + 3)) "${common[@]}" --names 40
# Hosts past 127.0.0.254 go on in 127.0.1.x.
out=$(check 0 echo --port $((b + 3)) --first-host 250 --hosts 10 --src-port 47100 --duration 0.3) || exit 1
grep -q ' replies=[1-9]' <<<"$out" || fail "no echo replies from hosts past 127.0.0.254"

(cd "$scratch" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$b,$((b + 1)),$((b + 2))" TMP="$scratch" \
    "$build/vxdirsrv" </dev/null >"$scratch/console.out" 2>&1) &
pids+=($!)
vxload_ready $((b + 2)) || fail "vxdirsrv did not answer"
check 0 echo --port $b "${common[@]}" --hosts 4
check 0 fill --port $((b + 1)) "${common[@]}"
out=$(check 0 transfer --port $b "${common[@]}" --hosts 2 --count 2 --duration 5 --expect-len 123104) || exit 1
echo "$out"
grep -q ' transfers=[1-9]' <<<"$out" || fail "no complete transfer"
# Twenty hosts from one socket: 18 echo replies, 2 list replies and 10 chunks.
out=$(check 0 spray --port $b --hosts 20 --lists 2 --duration 5) || exit 1
echo "$out"
grep -q ' answers=30$' <<<"$out" || fail "spray: not every host was answered"
# A server that has gone away answers nothing: vxload must say so.
check 1 handshake --port $((b + 3 + 1000)) "${common[@]}" --duration 0.1 --timeout 0.05
echo "smoke: ok"
