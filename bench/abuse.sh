#!/usr/bin/env bash
# Bench of the abuse controls: what a banned datagram costs the server, and
# what a flood of them does to an honest client.
#
#   bench/abuse.sh [BUILD_DIR] [--duration S] [--flood-rate R] [--prefixes N]
#                  [--scratch DIR]
#
# The server runs with a ban file of N prefixes (default 50,000: /32s and
# /24s spread over the address space, and 127.0.0.128/25 where the flood
# comes from). Figures:
#   1. server CPU time per answered echo (one honest host, 64 in flight);
#   2. server CPU time per dropped banned datagram (8 banned hosts at full
#      speed), and its ratio to 1.; then the same with one prefix listed;
#   3. an honest client's echo loss (1 host, 8 in flight) while the banned
#      hosts send R datagrams a second (default 200,000).
# CPU time is the server's user + system time from /proc; datagrams the
# kernel dropped for a full socket are not counted as handled.
set -u
. "$(dirname "$0")/lib.sh"
dur=3 flood_rate=200000 nprefixes=50000 scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --duration) dur=$2; shift ;;
    --flood-rate) flood_rate=$2; shift ;;
    --prefixes) nprefixes=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv load=bench/vxload
make_scratch vxabuse

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
drops_of() {
    local hex
    hex=$(printf ':%04X ' "$1")
    awk -v h="$hex" 'index($2 " ", h) { d += $NF } END { print d + 0 }' /proc/net/udp
}
# The server's user + system time in clock ticks.
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
tck=$(getconf CLK_TCK)

free_ports 3 || { echo "$me: no free ports" >&2; exit 1; }
PCLIENT=$b PZONE=$((b + 1)) PCTL=$((b + 2))

# The ban list: the flood's /25 and N-1 prefixes that miss 127.0.0.0/24.
awk -v n="$nprefixes" 'BEGIN {
    srand(14); print "# bench ban list"; print "127.0.0.128/25"
    for (i = 1; i < n; i++) {
        a = 1 + int(rand() * 223); if (a == 127) a = 128
        if (i % 4) printf "%d.%d.%d.%d\n", a, int(rand() * 256), int(rand() * 256), int(rand() * 256)
        else printf "%d.%d.%d.0/24\n", a, int(rand() * 256), int(rand() * 256)
    } }' >"$scratch/bans.txt"

(cd "$scratch" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$PCLIENT,$PZONE,$PCTL" TMP="$scratch" \
    VXDIRSRV_BANS="$scratch/bans.txt" "$srv" v </dev/null >"$scratch/console.out" 2>&1) &
SRV=$!
pids+=("$SRV")
vxload_ready "$PCTL" || { echo "$me: vxdirsrv did not come up" >&2; cat "$scratch/console.out" >&2; exit 1; }
entries=$(grep -c . "$scratch/bans.txt")
echo "vxdirsrv abuse bench: $((entries - 1)) ban lines, runs of ${dur}s, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

# 1. Answering echoes.
c0=$(cpu_of "$SRV")
line=$("$load" echo --port "$PCLIENT" --hosts 1 --first-host 2 --window 64 --duration "$dur" | grep '^vxload')
c1=$(cpu_of "$SRV")
echoes=$(field replies "$line")
echo_us=$(awk -v c=$((c1 - c0)) -v t="$tck" -v n="$echoes" 'BEGIN { printf "%.2f", n ? c / t * 1e6 / n : 0 }')
echo "echo:  $echoes answered in ${dur}s, server CPU $((c1 - c0)) ticks, ${echo_us} us per echo" >&2

# 2. Dropping banned datagrams at full speed: sets drop_us.
measure_drop() {
    local d0 d1 c0 c1 line sent handled
    d0=$(drops_of "$PCLIENT")
    c0=$(cpu_of "$SRV")
    line=$("$load" flood --port "$PCLIENT" --hosts 8 --first-host 130 --duration "$dur" | grep '^vxload')
    sleep 0.3
    c1=$(cpu_of "$SRV")
    d1=$(drops_of "$PCLIENT")
    sent=$(field sent "$line")
    handled=$((sent - (d1 - d0)))
    drop_us=$(awk -v c=$((c1 - c0)) -v t="$tck" -v n="$handled" 'BEGIN { printf "%.2f", n ? c / t * 1e6 / n : 0 }')
    echo "drop ($1):  $sent sent ($(field rate "$line")/s), $((d1 - d0)) lost in the kernel, $handled dropped by" \
        "the server, server CPU $((c1 - c0)) ticks, ${drop_us} us per drop, $(field answers "$line") answered" >&2
}
measure_drop "$((entries - 1)) prefixes"
ratio=$(awk -v a="$drop_us" -v e="$echo_us" 'BEGIN { printf "%.2f", (e > 0 ? a / e : 0) }')
big_us=$drop_us
# The same with the flood's prefix alone: the look-up cost should not depend
# on the list's length. The server loads the changed file within a second.
printf '# bench ban list, short\n127.0.0.128/25\n' >"$scratch/bans.txt.short"
mv "$scratch/bans.txt.short" "$scratch/bans.txt"
sleep 1
grep -q "Ban list reloaded: 1 entries" "$scratch/console.out" || echo "$me: the server did not reload the ban file" >&2
measure_drop "1 prefix"
small_us=$drop_us

# 3. An honest client under a flood of banned datagrams, sent by two
# processes of half the rate each (one alone does not reach 200,000/s here).
d0=$(drops_of "$PCLIENT")
floods=()
for k in 0 1; do
    "$load" flood --port "$PCLIENT" --hosts 8 --first-host $((130 + 8 * k)) --rate "$((flood_rate / 2))" \
        --duration "$((dur + 1))" >"$scratch/flood$k.out" 2>&1 &
    floods+=($!)
    pids+=($!)
done
sleep 0.5
line=$("$load" echo --port "$PCLIENT" --hosts 1 --first-host 2 --window 8 --timeout 0.5 --duration "$dur" | grep '^vxload')
for p in "${floods[@]}"; do
    wait "$p"
    forget_pid "$p"
done
d1=$(drops_of "$PCLIENT")
fl="x rate=$(cat "$scratch"/flood[01].out | grep '^vxload' | sed -n 's/.* rate=\([^ ]*\).*/\1/p' | awk '{ s += $1 } END { print s }')"
esent=$(field sent "$line")
elost=$(field lost "$line")
loss=$(awk -v l="$elost" -v s="$esent" 'BEGIN { printf "%.3f", s ? 100 * l / s : 0 }')
echo "flood: banned hosts sent $(field rate "$fl")/s (asked $flood_rate/s); honest echo: $esent sent," \
    "$(field replies "$line") answered, $elost lost (${loss} %), p50 $(field p50_us "$line") us," \
    "p99 $(field p99_us "$line") us; kernel drops on the client port $((d1 - d0))" >&2

printf 'banned drop / echo CPU ratio: %s (%s us / %s us, %d prefixes; %s us with 1 prefix)\n' "$ratio" "$big_us" \
    "$echo_us" "$((entries - 1))" "$small_us"
printf 'honest echo loss under %s/s banned: %s %% (%s of %s)\n' "$(field rate "$fl")" "$loss" "$elost" "$esent"
grep -q "ABUSE: dropped" "$scratch/console.out" || echo "$me: the server's console shows no drop summary" >&2
