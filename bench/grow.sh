#!/usr/bin/env bash
# Room to grow: vxdirsrv with large tables against vxecho, the one-core UDP
# echo baseline, on the same number of hosts.
#
#   bench/grow.sh [BUILD_DIR] [--quick] [--reps N] [--duration S] [--raw FILE]
#                 [--scratch DIR] [--no-pin]
#
# Figures (ratios = server / baseline, medians of N alternations):
#   G1  echo/s with 64, 1,000 and 5,000 client hosts, VXDIRSRV_MAX_CONNECTIONS=10000
#   G2  chunks/s of complete 257-zone transfers with 8, 64 and 1,000 clients at
#       once, against the echo baseline with as many hosts; the kernel's drop
#       count at the server's client port
#   G3  zone posts/s (refreshes of 257 zones) with VXDIRSRV_ZONES_FILE off and on
#   G4  new zone posts/s with 1,000 locks (VXDIRSRV_MAX_LOCKS=1000) and with none
#   M   resident memory: 10,000 connections with 1,000 transfers running, and
#       65,536 connections
# BUILD_DIR (default build/) must hold vxdirsrv, bench/vxload and bench/vxecho.
# The server and vxecho run on CPU 0 and the load tool on CPU 1 (with two
# cores or more; --no-pin leaves them to the scheduler), so the server and its
# baseline each have one core and the load never competes with them.
# Everything runs on loopback, on spare ports, in a scratch directory removed
# at the end; every process started here is stopped on exit, also on Ctrl-C.
# Run it on a quiet machine: no fuzz run, no build.
set -u
. "$(dirname "$0")/lib.sh"
stop_tries=100
quick=0 reps=3 dur="" raw="" scratch_base=${TMPDIR:-/tmp} pin=1
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1 ;;
    --reps) reps=$2; shift ;;
    --duration) dur=$2; shift ;;
    --raw) raw=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    --no-pin) pin=0 ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv load=bench/vxload echo_bin=bench/vxecho
if [ "$quick" = 1 ]; then D=${dur:-0.5} reps=1; else D=${dur:-2}; fi
D2=$(awk -v d="$D" 'BEGIN { print (d < 2) ? 2 : d }')
[ "$(nproc)" -gt 1 ] || pin=0
# The words that put a command on CPU 0 (server, vxecho) or 1 (load).
cpu0=() cpu1=()
[ "$pin" = 1 ] && cpu0=(taskset -c 0) cpu1=(taskset -c 1)

# Every simulated host is a socket; 5,000 of them need the descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null

make_scratch vxgrow
rawfile=${raw:-$scratch/raw.txt}
: >"$rawfile"

free_ports 4 || { echo "$me: no free ports" >&2; exit 1; }
PCLIENT=$b PZONE=$((b + 1)) PCTL=$((b + 2)) PECHO=$((b + 3))

# start_server NAME [VAR=VALUE...]: vxdirsrv in its own directory, in manual
# verify mode (no sweep during a run). Sets SRV_PID and SRV_DIR.
start_server() {
    SRV_DIR=$scratch/$1
    shift
    mkdir -p "$SRV_DIR"
    (cd "$SRV_DIR" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$PCLIENT,$PZONE,$PCTL" TMP="$SRV_DIR" "$@" \
        "${cpu0[@]}" "$srv" v </dev/null >"$SRV_DIR/console.out" 2>&1) &
    SRV_PID=$!
    pids+=("$SRV_PID")
    if ! vxload_ready "$PCTL"; then
        echo "$me: vxdirsrv did not come up; console:" >&2
        cat "$SRV_DIR/console.out" >&2
        exit 1
    fi
}
stop_server() {
    stop_pid "$SRV_PID"
    forget_pid "$SRV_PID"
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$SRV_PID/status"; }

drops_of() {
    local hex
    hex=$(printf ':%04X ' "$1")
    awk -v h="$hex" 'index($2 " ", h) { d += $NF } END { print d + 0 }' /proc/net/udp
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
declare -A S DROPS
add() { S[$1]="${S[$1]:-} $2"; }
median() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "-") printf "%.2f", b / a; else printf "-" }'; }

# measure KEY PORT MODE ARGS...: one vxload run; the rate goes to S[KEY],
# the kernel's drops at PORT during the run to DROPS[KEY].
measure() {
    local key=$1 port=$2 mode=$3 line d0 d1 v d=$D
    shift 3
    [ "$mode" = transfer ] && d=$D2
    d0=$(drops_of "$port")
    line=$("${cpu1[@]}" timeout 300 "$load" "$mode" --port "$port" --duration "$d" --label "$key" "$@" 2>&1 | grep '^vxload' | tail -1)
    d1=$(drops_of "$port")
    echo "$line" >>"$rawfile"
    v=$(field rate "$line")
    [ -n "$v" ] || v=0
    add "$key" "$v"
    DROPS[$key]=$(( ${DROPS[$key]:-0} + d1 - d0 ))
    if [ "$mode" = transfer ] && [ "$(field bad "$line")" != 0 ]; then echo "$me: bad transfer data: $line" >&2; fi
    printf '  %-12s %10s/s  drops %s\n' "$key" "$v" "$((d1 - d0))" >&2
}

echo "vxdirsrv grow bench: build $build, runs of ${D}s (transfers ${D2}s), $reps alternations, $([ "$pin" = 1 ] && echo "server and vxecho on CPU 0, load on CPU 1" || echo "not pinned")" >&2
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
"${cpu0[@]}" "$echo_bin" "$PECHO" 2>/dev/null &
ECHO_PID=$!
pids+=("$ECHO_PID")
vxload_ready "$PECHO" || { echo "$me: vxecho did not come up" >&2; exit 1; }

# G1, G2: one server with room for 10,000 hosts and a full zone table.
start_server big VXDIRSRV_MAX_CONNECTIONS=10000
"$load" fill --port "$PZONE" >/dev/null
for r in $(seq "$reps"); do
    echo " alternation $r/$reps" >&2
    for h in 64 1000 5000; do
        measure "echo$h/base" "$PECHO" echo --hosts "$h"
        measure "echo$h/srv" "$PCLIENT" echo --hosts "$h"
    done
    for h in 8 64 1000; do
        [ "$h" = 64 ] || measure "echo$h/base" "$PECHO" echo --hosts "$h"
        measure "xfer$h/srv" "$PCLIENT" transfer --hosts "$h" --expect-len 123104
    done
done
stop_server

# G3: refreshes of the full table, the zones file off and on.
for r in $(seq "$reps"); do
    for z in off on; do
        if [ "$z" = on ]; then start_server "post-$z-$r" VXDIRSRV_ZONES_FILE=zones.dat; else start_server "post-$z-$r"; fi
        "$load" fill --port "$PZONE" >/dev/null
        measure "post/$z" "$PZONE" post --prefix fill --names 257 --desc-len 400
        stop_server
    done
    measure "post/base" "$PECHO" post --prefix fill --names 257 --desc-len 400
done

# G4: new names against 1,000 locks (every new name is tested against each).
for r in $(seq "$reps"); do
    start_server "new-none-$r"
    measure "new/none" "$PZONE" post-new
    stop_server
    mkdir -p "$scratch/new-locks-$r"
    (cd "$scratch/new-locks-$r" && "$load" mklocks --count 1000 >/dev/null)
    start_server "new-locks-$r" VXDIRSRV_MAX_LOCKS=1000
    measure "new/locks" "$PZONE" post-new
    stop_server
    measure "new/base" "$PECHO" post-new
done

# M: resident memory.
start_server mem10k VXDIRSRV_MAX_CONNECTIONS=10000
"$load" fill --port "$PZONE" >/dev/null
rss10k_idle=$(rss_kb)
line=$("$load" spray --port "$PCLIENT" --hosts 10000 --lists 1000 --label mem10k)
echo "$line" >>"$rawfile"
rss10k=$(rss_kb)
answers10k=$(field answers "$line")
files10k=$(find "$SRV_DIR" -name 'ds*' | wc -l)
stop_server
start_server mem64k VXDIRSRV_MAX_CONNECTIONS=65536
rss64k_idle=$(rss_kb)
line=$("$load" spray --port "$PCLIENT" --hosts 65536 --label mem64k)
echo "$line" >>"$rawfile"
rss64k=$(rss_kb)
answers64k=$(field answers "$line")
stop_server

# ---------------------------------------------------------------- table
m() { median "${S[$1]:-}"; }
printf '\n%-44s %10s %10s %6s %8s\n' figure baseline server ratio drops
row() { # row LABEL BASEKEY SRVKEY
    local b s
    b=$(m "$2") s=$(m "$3")
    printf '%-44s %10s %10s %6s %8s\n' "$1" "$b" "$s" "$(ratio "$b" "$s")" "${DROPS[$3]:--}"
}
row "G1 echo/s, 64 hosts" echo64/base echo64/srv
row "G1 echo/s, 1,000 hosts" echo1000/base echo1000/srv
row "G1 echo/s, 5,000 hosts" echo5000/base echo5000/srv
row "G2 chunks/s, 8 clients (vs echo, 8 hosts)" echo8/base xfer8/srv
row "G2 chunks/s, 64 clients (vs echo, 64 hosts)" echo64/base xfer64/srv
row "G2 chunks/s, 1,000 clients (vs echo, 1,000)" echo1000/base xfer1000/srv
row "G3 posts/s, refresh, zones file off" post/base post/off
row "G3 posts/s, refresh, zones file on" post/base post/on
row "G4 new posts/s, no locks" new/base new/none
row "G4 new posts/s, 1,000 locks" new/base new/locks
e64=$(m echo64/srv)
echo "G1 5,000 hosts / 64 hosts (server): $(ratio "$e64" "$(m echo5000/srv)"), 1,000 / 64: $(ratio "$e64" "$(m echo1000/srv)")"
echo "G3 zones file on / off: $(ratio "$(m post/off)" "$(m post/on)")"
echo "M  VXDIRSRV_MAX_CONNECTIONS=10000, 257 zones: idle $rss10k_idle kB; 10,000 hosts with 1,000 transfers running $rss10k kB ($files10k zone-list files, $answers10k answers)"
echo "M  VXDIRSRV_MAX_CONNECTIONS=65536: idle $rss64k_idle kB; 65,536 hosts $rss64k kB ($answers64k hosts answered)"
[ "$pin" = 1 ] && echo "(server and vxecho on CPU 0, vxload on CPU 1)"
echo "(load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores;"
echo " medians per second; drops: datagrams the kernel dropped at the server's port, all runs of the row)"
[ -n "$raw" ] && echo "raw vxload lines in $raw"
exit 0
