#!/usr/bin/env bash
# Benchmark of vxdirsrv against vxecho, the one-core UDP echo baseline.
#
#   bench/run.sh [BUILD_DIR] [--quick] [--callgrind] [--no-memory] [--no-log]
#                [--reps N] [--duration S] [--raw FILE] [--scratch DIR]
#
# BUILD_DIR (default build/) must already hold vxdirsrv and bench/vxload,
# bench/vxecho; nothing is built here. Everything runs on loopback, on spare
# ports, in a scratch directory that is removed at the end; every process
# started here is stopped on exit, also on Ctrl-C. See bench/README.md.
set -u
. "$(dirname "$0")/lib.sh"
stop_tries=40
quick=0 callgrind=0 memory=1 logging=1 reps=3 dur="" raw="" scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --quick) quick=1 ;;
    --callgrind) callgrind=1 ;;
    --no-memory) memory=0 ;;
    --no-log) logging=0 ;;
    --reps) reps=$2; shift ;;
    --duration) dur=$2; shift ;;
    --raw) raw=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv load=bench/vxload echo_bin=bench/vxecho
if [ "$quick" = 1 ]; then
    D=${dur:-0.5} logreps=1 newsamples=4
else
    D=${dur:-2} logreps=$reps newsamples=$((4 * reps))
fi
# A transfer of the full list takes 64 clients about a second: longer runs.
D2=$(awk -v d="$D" 'BEGIN { print (d < 1.5) ? 1.5 : d }')

make_scratch vxbench
rawfile=${raw:-$scratch/raw.txt}
: >"$rawfile"

# Free ports: three for the server and one for vxecho, picked at random and
# checked by binding (the server only says on its console when it cannot).
pick_ports() {
    free_ports 4 || { echo "run.sh: no free ports" >&2; exit 1; }
    PCLIENT=$b PZONE=$((b + 1)) PCTL=$((b + 2)) PECHO=$((b + 3))
}

# Start vxdirsrv in its own directory: start_server NAME LETTERS. Sets SRV_PID.
start_server() {
    local dir=$scratch/$1
    mkdir -p "$dir"
    (cd "$dir" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$PCLIENT,$PZONE,$PCTL" TMP="$dir" \
        "$srv" $2 </dev/null >"$dir/console.out" 2>&1) &
    SRV_PID=$!
    pids+=("$SRV_PID")
    if ! vxload_ready "$PCTL" || grep -q "not open" "$dir/console.out"; then
        echo "run.sh: vxdirsrv did not come up; console:" >&2
        cat "$dir/console.out" >&2
        exit 1
    fi
}
stop_server() {
    stop_pid "$SRV_PID"
    forget_pid "$SRV_PID"
}

start_echo() {
    "$echo_bin" "$PECHO" 2>/dev/null &
    ECHO_PID=$!
    pids+=("$ECHO_PID")
    vxload_ready "$PECHO" || { echo "run.sh: vxecho did not come up" >&2; exit 1; }
}

# Kernel drop counter of the socket bound to port $1 (receive buffer full).
drops_of() {
    local hex
    hex=$(printf ':%04X ' "$1")
    awk -v h="$hex" 'index($2 " ", h) { d += $NF } END { print d + 0 }' /proc/net/udp
}

# One key=value field from a vxload line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# Run vxload, keep its line; prints the line. load_run LABEL ARGS...
load_run() {
    local label=$1 out
    shift
    out=$(timeout 120 "$load" "$@" --label "$label" 2>&1 | grep '^vxload' | tail -1)
    echo "$out" >>"$rawfile"
    echo "$out"
}

# Samples per figure: S_<key> holds "value value ..."; L_<key> "p50/p99".
declare -A S DROPS
add() { S[$1]="${S[$1]:-} $2"; }
median() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "-"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One measured run of a figure against one target.
# measure KEY TARGET(base|srv|log) PORT MODE ARGS...
measure() {
    local key=$1 target=$2 port=$3 mode=$4 line d0 d1 v d=$D
    shift 4
    [ "$mode" = transfer ] && d=$D2
    # With logging a datagram takes milliseconds: wait longer before calling
    # a request lost, or the clients' resends would swamp the server.
    [ "$target" = log ] && set -- "$@" --timeout 3
    d0=$(drops_of "$port")
    line=$(load_run "$key/$target" "$mode" --port "$port" --duration "$d" "$@")
    d1=$(drops_of "$port")
    v=$(field rate "$line")
    [ -n "$v" ] || v=0
    add "$key/$target" "$v"
    if [ "$target" != base ]; then
        DROPS[$key/$target]=$(( ${DROPS[$key/$target]:-0} + d1 - d0 ))
        add "p50/$key/$target" "$(field p50_us "$line")"
        add "p99/$key/$target" "$(field p99_us "$line")"
    fi
    if [ "$key" = P2 ] && [ "$target" != base ]; then
        add "P2x/$target" "$(field transfer_rate "$line")"
        [ "$(field bad "$line")" = 0 ] || echo "run.sh: transfer run reported bad data: $line" >&2
    fi
    printf '  %-10s %-4s %10s/s\n' "$key" "$target" "$v" >&2
}

pick_ports
echo "vxdirsrv bench: build $build, runs of ${D}s, $reps alternations, ports $PCLIENT-$PECHO" >&2
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
start_echo

# The server figures, against target $1 (srv or log) whose server is running.
# Baseline runs against vxecho alternate with them when $2 is 1.
server_figures() {
    local tgt=$1 with_base=$2 r n order
    n=$reps
    [ "$tgt" = log ] && n=$logreps
    for r in $(seq "$n"); do
        echo " alternation $r/$n ($tgt)" >&2
        # Odd rounds start with the baseline, even ones with the server.
        if [ $((r % 2)) = 1 ]; then order="base $tgt"; else order="$tgt base"; fi
        for t in $order; do
            [ "$t" = base ] && [ "$with_base" = 0 ] && continue
            if [ "$t" = base ]; then
                measure P0 base "$PECHO" control
                measure P1-1 base "$PECHO" echo --hosts 1
                measure P1-64 base "$PECHO" echo --hosts 64
                measure P3-hs base "$PECHO" handshake
                measure P3-ref base "$PECHO" post --prefix fill --names 257 --desc-len 400
            else
                measure P0 "$t" "$PCTL" control
                measure P1-1 "$t" "$PCLIENT" echo --hosts 1
                measure P1-64 "$t" "$PCLIENT" echo --hosts 64
                measure P3-hs "$t" "$PZONE" handshake
                measure P3-ref "$t" "$PZONE" post --prefix fill --names 257 --desc-len 400
                measure P2 "$t" "$PCLIENT" transfer --hosts 64 --expect-len 123104
            fi
        done
    done
}

# New names need an empty zone table: one fresh server per sample.
post_new_figures() {
    local tgt=$1 letters=$2 with_base=$3 i n=$newsamples
    [ "$tgt" = log ] && n=$logreps
    for i in $(seq "$n"); do
        [ "$with_base" = 1 ] && measure P3-new base "$PECHO" post-new
        start_server "new-$tgt-$i" "$letters"
        measure P3-new "$tgt" "$PZONE" post-new
        stop_server
    done
}

echo "main figures (server holds 257 zones with 400-character descriptions)" >&2
start_server main ""
load_run fill fill --port "$PZONE" >/dev/null
server_figures srv 1
stop_server
post_new_figures srv "" 1

if [ "$logging" = 1 ]; then
    echo "the same server figures with process logging on (letter l)" >&2
    start_server logged "l"
    load_run fill-log fill --port "$PZONE" >/dev/null
    server_figures log 0
    stop_server
    post_new_figures log "l" 0
    rm -rf "$scratch"/logged "$scratch"/new-log-*
fi

# ---------------------------------------------------------------- table
rows=("P0:control queries/s:P0:P0"
    "P1-1:echo/s, 1 host:P1-1:P1-1"
    "P1-64:echo/s, 64 hosts:P1-64:P1-64"
    "P2:chunks/s, 64 transfers:P1-64:P2"
    "P2x:transfers/s (123104 B):-:P2x"
    "P3-new:posts/s, new names:P3-new:P3-new"
    "P3-ref:posts/s, refresh (257):P3-ref:P3-ref"
    "P3-hs:handshakes/s:P3-hs:P3-hs")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b != "-") printf (b / a < 0.1 ? "%.4f" : "%.2f"), b / a; else printf "-" }'; }
printf '\n%-30s %10s %10s %6s %14s %6s' figure baseline server ratio 'p50/p99 us' drops
[ "$logging" = 1 ] && printf ' %10s %6s %6s' 'logged' ratio 'drops'
printf '\n'
for row in "${rows[@]}"; do
    IFS=: read -r key name basekey srvkey <<<"$row"
    b="-"
    [ "$basekey" != - ] && b=$(median "${S[$basekey/base]:-}")
    s=$(median "${S[$srvkey/srv]:-}")
    lat="$(median "${S[p50/$srvkey/srv]:-}")/$(median "${S[p99/$srvkey/srv]:-}")"
    [ "$key" = P2x ] && lat=-
    printf '%-30s %10s %10s %6s %14s %6s' "$key $name" "$b" "$s" "$(ratio "$b" "$s")" "$lat" "${DROPS[$srvkey/srv]:--}"
    if [ "$logging" = 1 ]; then
        l=$(median "${S[$srvkey/log]:-}")
        printf ' %10s %6s %6s' "$l" "$(ratio "$b" "$l")" "${DROPS[$srvkey/log]:--}"
    fi
    printf '\n'
done
echo "(load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores;"
echo " medians per second; ratio = server / baseline; P2 compares with the 64-host echo baseline;"
echo " p50/p99: median latencies of the server runs (transfers: a whole transfer);
 drops: datagrams the kernel dropped at the server's port, all runs of the row)"

# ---------------------------------------------------------------- memory
if [ "$memory" = 1 ]; then
    start_server memory ""
    rss_idle=$(awk '/^VmRSS/ { print $2 }' /proc/$SRV_PID/status)
    stop_server
    mkdir -p "$scratch/memory-full"
    (cd "$scratch/memory-full" && "$load" mklocks --out locks.dat --count 65 >/dev/null)
    start_server memory-full ""
    load_run mem-fill fill --port "$PZONE" >/dev/null
    "$load" hold --port "$PCLIENT" --hosts 65 --duration 2 >"$scratch/hold.txt" 2>&1 &
    hold_pid=$!
    pids+=("$hold_pid")
    sleep 1
    rss_full=$(awk '/^VmRSS/ { print $2 }' /proc/$SRV_PID/status)
    files=$(find "$scratch/memory-full" -name 'ds*' | wc -l)
    conns=$(grep 'Connections established' "$scratch/memory-full/console.out" | tail -1)
    wait "$hold_pid"
    forget_pid "$hold_pid"
    stop_server
    echo
    echo "resident memory (VmRSS): idle ${rss_idle} kB; 257 zones + 65 locks + 65 transfers held ${rss_full} kB"
    echo "  ($files zone-list files in TMP at the time; console: \"$conns\")"
fi

# ---------------------------------------------------------------- callgrind
# Instructions per datagram: the server runs under callgrind twice per kind,
# with a small and a large number of datagrams; the difference of the two
# totals divided by the difference of the counts cancels start-up, shutdown
# and the set-up traffic (readiness query, priming posts, the fill).
ir_of() { sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$1" | head -1; }
cg_server() { # cg_server NAME -> starts vxdirsrv under callgrind, sets SRV_PID
    local dir=$scratch/$1
    mkdir -p "$dir"
    (cd "$dir" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$PCLIENT,$PZONE,$PCTL" TMP="$dir" \
        valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$srv" </dev/null >"$dir/console.out" 2>"$dir/vg.err") &
    SRV_PID=$!
    pids+=("$SRV_PID")
    for _ in $(seq 200); do
        "$load" control --port "$PCTL" --count 1 --duration 0.2 --timeout 0.2 >/dev/null 2>&1 && return 0
    done
    echo "run.sh: server under callgrind did not come up" >&2
    exit 1
}
cg_stop() { # wait for callgrind to write its totals
    kill -TERM "$SRV_PID"
    wait "$SRV_PID" 2>/dev/null
    forget_pid "$SRV_PID"
}
cg_kind() { # cg_kind KIND N1 N2 -> "Ir per datagram"
    local kind=$1 n i ir=() cnt=() line
    for n in "$2" "$3"; do
        cg_server "cg-$kind-$n"
        case $kind in
        echo) line=$("$load" echo --port "$PCLIENT" --count "$n" --window 8 --duration 300 --timeout 2)
            cnt+=("$(field replies "$line")") ;;
        post) line=$("$load" post --port "$PZONE" --count "$n" --batch 100 --window 1 --duration 300 --timeout 2)
            cnt+=("$(( $(field posts "$line") + $(field barriers "$line") ))") ;;
        ack) "$load" fill --port "$PZONE" --timeout 2 >/dev/null
            line=$("$load" transfer --port "$PCLIENT" --hosts 1 --count "$n" --duration 300 --timeout 2)
            cnt+=("$(field acks "$line")") ;;
        esac
        echo "$line" >>"$rawfile"
        cg_stop
        ir+=("$(ir_of "$scratch/cg-$kind-$n/cg.out")")
    done
    awk -v a="${ir[0]}" -v b="${ir[1]}" -v x="${cnt[0]}" -v y="${cnt[1]}" \
        'BEGIN { if (y > x) printf "%.0f instructions per datagram (%d vs %d datagrams)\n", (b - a) / (y - x), x, y; else print "-" }'
}
if [ "$callgrind" = 1 ]; then
    echo
    if command -v valgrind >/dev/null; then
        echo "instructions per datagram (callgrind, Ir difference / datagram difference):"
        echo "  echo request:         $(cg_kind echo 500 3000)"
        echo "  zone post (refresh):  $(cg_kind post 500 3000)  (1 barrier handshake per 100 posts included)"
        echo "  chunk ack:            $(cg_kind ack 1 5)  (a list request and file per 257 acks included)"
    else
        echo "valgrind not found: no instruction counts"
    fi
fi

[ -n "$raw" ] && echo "raw vxload lines in $raw"
exit 0
