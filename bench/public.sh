#!/usr/bin/env bash
# What forged sources get out of vxdirsrv, at the defaults and with
# VXDIRSRV_PUBLIC=1, on loopback with a full zone table (257 zones,
# 400-character descriptions):
#   1. reflection: bytes in and bytes out for every port and request, each
#      from a fresh source address (vxforge reflect);
#   2. a forged flood: R list requests a second from N addresses that never
#      acknowledge, while K real clients fetch the whole list again and
#      again: their success rate, and the bytes sent to the forged addresses
#      per byte they sent (vxforge flood).
#
#   bench/public.sh [BUILD_DIR] [--seconds S] [--forged N] [--rate R]
#                   [--clients K] [--scratch DIR] [--only reflect|flood]
#
# Loopback only, spare ports, a scratch directory removed at the end; every
# process started here is stopped on exit, also on Ctrl-C.
set -u
. "$(dirname "$0")/lib.sh"
seconds=10 forged=3000 rate=2000 clients=8 only= scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift ;;
    --forged) forged=$2; shift ;;
    --rate) rate=$2; shift ;;
    --clients) clients=$2; shift ;;
    --only) only=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv forge=bench/vxforge load=bench/vxload
make_scratch vxpublic

# run NAME ENV... -- VXFORGE_ARGS...: one server with ENV, one vxforge run.
run() {
    local name=$1 env_=() dir
    shift
    while [ "$1" != -- ]; do env_+=("$1"); shift; done
    shift
    free_ports 3 || { echo "$me: no free ports" >&2; exit 1; }
    dir=$scratch/$name
    mkdir -p "$dir/tmp"
    (cd "$dir" && exec env "${env_[@]}" VXDIRSRV_UI=plain VXDIRSRV_PORTS="$b,$((b + 1)),$((b + 2))" TMP="$dir/tmp" \
        "$srv" </dev/null >"$dir/console.out" 2>&1) &
    local pid=$!
    pids+=("$pid")
    vxload_ready $((b + 2)) || { echo "$me: vxdirsrv did not come up" >&2; cat "$dir/console.out" >&2; exit 1; }
    echo "== $name: ${env_[*]:-defaults}"
    "$forge" "$@" --client-port "$b" --zone-port $((b + 1)) --control-port $((b + 2)) &
    local fp=$! most=0 most_b=0 n nb
    pids+=("$fp")
    # The zone-list files in TMP, sampled five times a second.
    while kill -0 "$fp" 2>/dev/null; do
        n=$(find "$dir/tmp" -name 'ds*' | wc -l)
        nb=$(du -sb "$dir/tmp" 2>/dev/null | cut -f1)
        [ "$n" -gt "$most" ] && most=$n
        [ "${nb:-0}" -gt "$most_b" ] && most_b=$nb
        sleep 0.2
    done
    wait "$fp"
    forget_pid "$fp"
    echo "TMP: at most $most zone-list files, $most_b bytes"
    echo "server: $(grep -ac 'Connections established' "$dir/console.out") count lines," \
        "$(grep -ac 'USERS Overloaded' "$dir/console.out") overload lines"
    stop_pid "$pid"
    forget_pid "$pid"
}

echo "$me: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$only" != flood ]; then
    run reflect-defaults -- reflect
    run reflect-public VXDIRSRV_PUBLIC=1 -- reflect
fi
if [ "$only" != reflect ]; then
    args=(flood --seconds "$seconds" --forged "$forged" --rate "$rate" --clients "$clients")
    run flood-defaults -- "${args[@]}"
    run flood-public VXDIRSRV_PUBLIC=1 -- "${args[@]}"
    # A table that outlasts the forged churn: 65,536 slots at 2,000 forged
    # hosts a second hold a host heard once for half a minute. (Not at the
    # defaults: every forged request there would leave a 123 kB file.)
    run flood-public-65536 VXDIRSRV_PUBLIC=1 VXDIRSRV_MAX_CONNECTIONS=65536 -- "${args[@]}"
fi
echo "$me: load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
