#!/usr/bin/env bash
# What the web side costs the UDP side: echo requests per second from 64
# hosts with the web side off, on and idle, on with 256 idle keep-alive
# connections, and on under a wrk flood of /zones.json, each as a ratio to
# the web-off figure (medians of alternating runs).
#
#   bench/web.sh [BUILD_DIR] [--reps N] [--duration S] [--scratch DIR] [--callgrind]
#
# --callgrind adds instructions per echo request (callgrind, the difference
# of two runs of 500 and 3000 requests) with the web side off, on and idle,
# and on with 256 held connections: a figure the machine's load does not move.
#
# The server runs on CPU 0; vxload, vxhold and wrk (Debian wrk) on CPU 1.
# The server holds 64 zones so that /zones.json is a real list. Everything
# runs on loopback; every process started here is stopped on exit.
set -u
. "$(dirname "$0")/lib.sh"
reps=3 D=2 scratch_base=${TMPDIR:-/tmp} callgrind=0
while [ $# -gt 0 ]; do
    case "$1" in
    --reps) reps=$2; shift ;;
    --duration) D=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    --callgrind) callgrind=1 ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv load=bench/vxload hold=bench/vxhold
command -v wrk >/dev/null || { echo "$me: wrk is missing (Debian package wrk)" >&2; exit 2; }
ncpu=$(nproc)
srv_cpu=0 load_cpu=$((ncpu > 1 ? 1 : 0))

make_scratch vxweb
free_ports 5 || { echo "$me: no free ports" >&2; exit 1; }
PCLIENT=$b PZONE=$((b + 1)) PCTL=$((b + 2)) PHTTP=$((b + 3)) PMET=$((b + 4))

# start_server NAME WEB(0|1) [WRAPPER...]
start_server() {
    local dir=$scratch/$1 web=() on=$2
    shift 2
    mkdir -p "$dir"
    [ "$on" = 1 ] && web=(VXDIRSRV_HTTP=127.0.0.1:$PHTTP VXDIRSRV_METRICS=127.0.0.1:$PMET)
    (cd "$dir" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$PCLIENT,$PZONE,$PCTL" TMP="$dir" "${web[@]}" \
        taskset -c "$srv_cpu" "$@" "$srv" </dev/null >"$dir/console.out" 2>&1) &
    SRV_PID=$!
    pids+=("$SRV_PID")
    for _ in $(seq 10); do vxload_ready "$PCTL" && break; done
    vxload_ready "$PCTL" || { echo "$me: the server did not come up" >&2; cat "$dir/console.out" >&2; exit 1; }
    taskset -c "$load_cpu" "$load" post-new --port "$PZONE" --names 64 --duration 2 >/dev/null 2>&1
}
stop_server() {
    stop_pid "$SRV_PID"
    forget_pid "$SRV_PID"
}

declare -A S
add() { S[$1]="${S[$1]:-} $2"; }
median() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print 0; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
echo_rate() {
    taskset -c "$load_cpu" "$load" echo --port "$PCLIENT" --hosts 64 --duration "$D" 2>/dev/null |
        sed -n 's/.* rate=\([0-9.]*\).*/\1/p'
}

# hold_start: 256 idle keep-alive connections; sets HOLD_PID.
hold_start() {
    : >"$scratch/hold.out"
    taskset -c "$load_cpu" "$hold" "$PHTTP" 256 30 "$1" >"$scratch/hold.out" &
    HOLD_PID=$!
    pids+=("$HOLD_PID")
    for _ in $(seq 300); do grep -q open= "$scratch/hold.out" && break; sleep 0.1; done
    grep -q "answered=256" "$scratch/hold.out" || echo "$me: not all 256 connections answered: $(cat "$scratch/hold.out")" >&2
}

# One run of a configuration: off, idle, hold or flood.
run_one() {
    local cfg=$1 extra="" v
    start_server "$cfg" "$([ "$cfg" = off ] && echo 0 || echo 1)"
    case "$cfg" in
    hold)
        hold_start $((${D%.*} + 30))
        extra=$HOLD_PID
        ;;
    flood)
        taskset -c "$load_cpu" wrk -t1 -c64 -d$((${D%.*} + 1))s "http://127.0.0.1:$PHTTP/zones.json" \
            >"$scratch/wrk.out" 2>&1 &
        extra=$!
        pids+=("$extra")
        sleep 0.5
        ;;
    esac
    v=$(echo_rate)
    add "$cfg" "${v:-0}"
    printf '  %-6s echo %8s/s\n' "$cfg" "${v:-0}" >&2
    if [ "$cfg" = flood ]; then
        # wrk prints its figures when its own duration ends.
        wait_gone "$extra" 100 0.1
        add wrk "$(sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' "$scratch/wrk.out")"
    fi
    if [ -n "$extra" ]; then
        stop_pid "$extra"
        forget_pid "$extra"
    fi
    stop_server
}

# Instructions per echo request under callgrind: cg_echo CFG N -> Ir total.
cg_echo() {
    local cfg=$1 n=$2 ir
    start_server "cg-$cfg-$n" "$([ "$cfg" = off ] && echo 0 || echo 1)" \
        valgrind --tool=callgrind --callgrind-out-file="$scratch/cg-$cfg-$n.out"
    [ "$cfg" = hold ] && hold_start 600
    "$load" echo --port "$PCLIENT" --hosts 64 --count "$n" --window 8 --duration 300 --timeout 2 >/dev/null
    [ "$cfg" = hold ] && { stop_pid "$HOLD_PID"; forget_pid "$HOLD_PID"; }
    kill -TERM "$SRV_PID"
    wait "$SRV_PID" 2>/dev/null
    forget_pid "$SRV_PID"
    sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$scratch/cg-$cfg-$n.out" | head -1
}
if [ "$callgrind" = 1 ]; then
    command -v valgrind >/dev/null || { echo "$me: valgrind is missing" >&2; exit 2; }
    echo "instructions per echo request (callgrind, 3000 minus 500 requests):"
    for c in off idle hold; do
        a=$(cg_echo "$c" 500) z=$(cg_echo "$c" 3000)
        printf '  %-5s %6.0f\n' "$c" "$(awk -v a="$a" -v b="$z" 'BEGIN { print (b - a) / 2500 }')"
    done
fi

echo "$me: $reps alternations of ${D}s runs, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq "$reps"); do
    echo " alternation $r/$reps" >&2
    if [ $((r % 2)) = 1 ]; then order="off idle hold flood"; else order="flood hold idle off"; fi
    for c in $order; do run_one "$c"; done
done

[ "$reps" -gt 0 ] || exit 0
off=$(median "${S[off]}")
printf '\n%-44s %10s %6s\n' "figure (echo/s from 64 hosts, median)" "echo/s" "ratio"
for c in off idle hold flood; do
    m=$(median "${S[$c]}")
    case $c in
    off) what="web side off" ;;
    idle) what="web side on, idle" ;;
    hold) what="web side on, 256 idle keep-alive connections" ;;
    flood) what="web side on, wrk flood of /zones.json" ;;
    esac
    printf '%-44s %10.0f %6.2f\n' "$what" "$m" "$(awk -v a="$m" -v b="$off" 'BEGIN { print (b > 0) ? a / b : 0 }')"
done
printf '%-44s %10.0f\n' "wrk: /zones.json requests/s during the flood" "$(median "${S[wrk]}")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
