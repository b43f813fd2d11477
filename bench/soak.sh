#!/usr/bin/env bash
# Soak test of vxdirsrv: vxsoak's 257 zone posters and 65 list clients with a
# seeded loss of P % of the datagrams each way, for M minutes, against one
# server; then the server must be back where it started.
#
#   bench/soak.sh [BUILD_DIR] [--minutes M] [--loss P] [--seed N]
#                 [--scratch DIR] [--keep] [--public]
#
# --public runs the server with VXDIRSRV_PUBLIC=1, a zone cap of 32 (vxsoak's
# 16 zone servers list 17 zones at most each) and 65 transfers at once (its
# 65 clients all fetch at once; the switch's 16 leave most of them waiting
# past the 30 s a transfer may take).
# BUILD_DIR (default build/) must hold vxdirsrv and bench/vxsoak. Pass:
# every transfer verified, each within 30 s, the version query within 50 ms
# at p99 (overall and in every minute), no zone expired; afterwards no
# zone-list file left in TMP, no connection left ("0 Connections
# established." the last count line), the server's open descriptors as many
# as before the run and its resident memory flat within 2 MiB after the
# warm-up (a quarter of the run, at least 30 s, at most 5 minutes). Prints
# PASS or FAIL; exit code 0 or 1.
# Loopback only, spare ports, a scratch directory removed at the end (unless
# --keep); every process started here is stopped on exit, also on Ctrl-C.
set -u
. "$(dirname "$0")/lib.sh"
minutes=2 loss=5 seed=1 keep=0 scratch_base=${TMPDIR:-/tmp} public=()
while [ $# -gt 0 ]; do
    case "$1" in
    --scratch) scratch_base=$2; shift ;;
    --keep) keep=1 ;;
    --public) public=(VXDIRSRV_PUBLIC=1 VXDIRSRV_ZONES_PER_ADDR=32 VXDIRSRV_MAX_TRANSFERS=65) ;;
    --minutes) minutes=$2; shift ;;
    --loss) loss=$2; shift ;;
    --seed) seed=$2; shift ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv soak=bench/vxsoak
seconds=$(awk -v m="$minutes" 'BEGIN { s = m * 60; if (s < 10) s = 10; printf "%d", s }')
warmup=$(awk -v s="$seconds" 'BEGIN { w = s / 4; if (w < 30) w = 30; if (w > 300) w = 300; printf "%d", w }')

make_scratch vxsoak
free_ports 3
ports=(--client-port $b --zone-port $((b + 1)) --control-port $((b + 2)))

dir=$scratch/server
mkdir -p "$dir/tmp"
(cd "$dir" && exec env "${public[@]}" VXDIRSRV_UI=plain VXDIRSRV_PORTS="$b,$((b + 1)),$((b + 2))" TMP="$dir/tmp" \
    "$srv" </dev/null >"$dir/console.out" 2>&1) &
SRV=$!
pids+=("$SRV")
if ! "$soak" ready "${ports[@]}" || grep -q "not open" "$dir/console.out"; then
    echo "soak.sh: vxdirsrv did not come up; console:" >&2
    cat "$dir/console.out" >&2
    exit 1
fi

fds() { ls "/proc/$SRV/fd" 2>/dev/null | wc -l; }
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$SRV/status" 2>/dev/null; }
last_count() { grep -a ' Connections established\.$' "$dir/console.out" | tail -1 | cut -d' ' -f1; }

fd0=$(fds) rss0=$(rss)
echo "soak.sh: $minutes min, loss $loss %, seed $seed, ${public[*]:-defaults}, ports $b-$((b + 2)), server pid $SRV: $fd0 descriptors, VmRSS $rss0 kB"
echo "soak.sh: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# vxsoak runs; VmRSS is sampled every 5 s meanwhile.
t0=$(date +%s)
"$soak" soak "${ports[@]}" --seconds "$seconds" --loss "$loss" --seed "$seed" >"$scratch/vxsoak.out" &
VX=$!
pids+=("$VX")
: >"$scratch/rss.txt"
while kill -0 "$VX" 2>/dev/null; do
    echo "$(($(date +%s) - t0)) $(rss)" >>"$scratch/rss.txt"
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        kill -0 "$VX" 2>/dev/null || break
        sleep 0.5
    done
done
wait "$VX"
vxrc=$?
# And one at the end of the run, so that a short run past its warm-up still
# has two samples to compare.
echo "$(($(date +%s) - t0)) $(rss)" >>"$scratch/rss.txt"
pids=("$SRV")
cat "$scratch/vxsoak.out"

# Everyone the server still knows times out: eleven silent seconds and then
# sweeps, which each remove only part of the connections expiring together.
t_end=$(date +%s)
while [ "$(last_count)" != 0 ] && [ $(($(date +%s) - t_end)) -lt 150 ]; do sleep 1; done
wait_s=$(($(date +%s) - t_end))

fails=()
[ "$vxrc" = 0 ] || fails+=("vxsoak exit code $vxrc (transfers or version query)")
kill -0 "$SRV" 2>/dev/null || fails+=("the server is gone")
"$soak" ready "${ports[@]}" --seconds 2 || fails+=("no version reply after the run")
count=$(last_count)
[ "$count" = 0 ] || fails+=("connections left: last count line \"${count:-none} Connections established.\"")
removed=$(grep -ac '^Zone Removed:$' "$dir/console.out")
[ "$removed" = 0 ] || fails+=("$removed zones expired during the run")
left=$(find "$dir/tmp" "$dir" -maxdepth 1 -name 'ds*.$$$' | wc -l)
[ "$left" = 0 ] || fails+=("$left zone-list files left")
fd1=$(fds) rss1=$(rss)
[ "$fd1" = "$fd0" ] || fails+=("descriptors: $fd0 before, $fd1 after")
read -r rmin rmax n_rss < <(awk -v w="$warmup" '$1 >= w && $2 != "" { if (n == 0 || $2 < lo) lo = $2; if ($2 > hi) hi = $2; n++ }
    END { print lo + 0, hi + 0, n + 0 }' "$scratch/rss.txt")
spread=$((rmax - rmin))
if [ "$n_rss" -lt 2 ]; then
    fails+=("too few VmRSS samples after the ${warmup} s warm-up ($n_rss)")
elif [ "$spread" -gt 2048 ]; then
    fails+=("VmRSS not flat after the warm-up: $rmin to $rmax kB")
fi

echo "soak.sh: after the run: timed out in ${wait_s} s (\"USER Timed out.\" lines: $(grep -ac '^USER Timed out\.$' "$dir/console.out")," \
    "\"ZONE UPDATED:\" $(grep -ac '^ZONE UPDATED:$' "$dir/console.out"), \"Zone Removed:\" $removed)"
echo "soak.sh: descriptors $fd0 -> $fd1; VmRSS $rss0 kB at start, $rmin..$rmax kB after the ${warmup} s warm-up ($n_rss samples," \
    "spread $spread kB), $rss1 kB at the end; zone-list files left: $left; last count: ${count:-none}"
echo "soak.sh: transfers ended at their bound of sends: $(grep -a '^TRANSFERS:' "$dir/console.out" | awk '{ s += $2 } END { print s + 0 }')"
echo "soak.sh: load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#fails[@]} -gt 0 ]; then
    for f in "${fails[@]}"; do echo "soak.sh: FAIL: $f"; done
    echo "soak.sh: console tail:"
    tail -20 "$dir/console.out"
    echo FAIL
    exit 1
fi
echo PASS
