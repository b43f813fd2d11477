#!/usr/bin/env bash
# What the registry's lock test costs Redis: the script's time per post of
# a new name with 65 and with 32,767 locks in the registry, as Redis counts
# it (INFO commandstats, cmdstat_evalsha usec_per_call after CONFIG
# RESETSTAT). No server runs: the script is loaded into a redis-server of
# the bench's own, on loopback, and called as the servers call it.
#
#   bench/locks.sh [--before REV] [--reps N] [--posts N] [--counts "65 32767"] [--zones "0 250"]
#                  [--scratch DIR]
#
# Each rep fills the registry with each count of locks ("benchlock00042 ":
# all of one length, so the counts differ in number only; no bench zone
# name matches one), makes one first call (which builds the lock index
# where the script keeps one; its time is shown apart), loads the script
# afresh, then posts --posts new names (default 1000, in rounds of 200 with
# the zones emptied between rounds, so the 257-zone limit is never
# reached) and reads the script's time per call. With --before, the
# script of commit REV (git show REV:src/cluster/script.cpp) is measured
# in turn with the working tree's, in the same Redis; figures are medians
# over the reps (default 3). --zones: the registry also holds that many
# other zones while the posts are decided (default "0 250"), each at an
# address of its own, and every post is under the zones-per-address cap
# (16), as with VXDIRSRV_ZONES_PER_ADDR: the cap's count and the 257-zone
# limit are decided as the servers' posts are. Needs redis-server,
# redis-cli and perl.
set -u
. "$(dirname "$0")/lib.sh"

before='' reps=3 posts=1000 counts="65 32767" fills="0 250" scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --before) before=$2; shift ;;
    --reps) reps=$2; shift ;;
    --posts) posts=$2; shift ;;
    --counts) counts=$2; shift ;;
    --zones) fills=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    *) other_arg "$1" ;;
    esac
    shift
done
for c in redis-server redis-cli perl; do
    command -v "$c" >/dev/null || { echo "$me: $c is missing (Debian packages redis-server, redis-tools, perl)" >&2; exit 2; }
done
src=$here/../src/cluster/script.cpp

make_scratch vxlocks
export LC_ALL=C

# The script's text from script.cpp: between R"LUA( and )LUA".
extract() { sed -n '/R"LUA(/,/)LUA"/p' | sed '1d;$d'; }
extract <"$src" >"$scratch/after.lua"
versions=(after)
if [ -n "$before" ]; then
    git -C "$here/.." show "$before:src/cluster/script.cpp" | extract >"$scratch/before.lua"
    [ -s "$scratch/before.lua" ] || { echo "$me: no script at $before" >&2; exit 2; }
    versions=(before after)
fi

tcp_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
for _ in $(seq 50); do
    RPORT=$((30000 + RANDOM % 20000))
    tcp_free "$RPORT" && break
done
redis-server --bind 127.0.0.1 --port "$RPORT" --save '' --appendonly no --dir "$scratch" \
    --logfile "$scratch/redis.log" </dev/null >/dev/null 2>&1 &
pids+=($!)
rcli() { redis-cli -h 127.0.0.1 -p "$RPORT" "$@"; }
for _ in $(seq 200); do
    [ "$(rcli ping 2>/dev/null)" = PONG ] && break
    sleep 0.05
done
[ "$(rcli ping 2>/dev/null)" = PONG ] || { echo "$me: redis-server did not start" >&2; exit 1; }

# Commands in Redis's protocol, for redis-cli --pipe. Zone records hold
# zero bytes, which no shell word can.
P='vxdirsrv:{bench}:'
gen_locks() { # N
    perl -e '
        my ($n, $k) = @ARGV;
        sub cmd { my $s = "*" . @_ . "\r\n"; $s .= "\$" . length($_) . "\r\n$_\r\n" for @_; print $s }
        for (my $i = 0; $i < $n; $i += 1000) {
            my @a = ("HSET", $k);
            for my $j ($i .. ($i + 999 < $n ? $i + 999 : $n - 1)) { push @a, sprintf("benchlock%05d ", $j), "1\0lockpw$j" }
            cmd(@a);
        }' "$1" "${P}locks"
}
# Posts of new names, each from an address of its own, as the script of
# VERSION takes them: the current one names the server and its connection
# (the bench's "bench", number 1, known to the registry) after the operation.
gen_posts() { # VERSION SHA FIRST COUNT [NAME]
    perl -e '
        my ($v, $sha, $first, $n, $p, $name) = @ARGV;
        sub cmd { my $s = "*" . @_ . "\r\n"; $s .= "\$" . length($_) . "\r\n$_\r\n" for @_; print $s }
        my @k = map { "$p$_" } ($v eq "before" ? qw(zones locks zgone lgone rev settings changes)
                                                : qw(zones locks zgone lgone rev settings changes meta addrs lockidx));
        my @who = $v eq "before" ? () : ("bench", 1);
        my $live = time() + 185;
        for my $i ($first .. $first + $n - 1) {
            my $ip = 33554432 + $i;
            my $rec = join("\0", $live, $ip, 11853, 3, 100, "benchpw", "a bench zone");
            cmd("EVALSHA", $sha, scalar(@k), @k, "post", @who, "$name $i", "benchpw", $rec, $ip, 0, 0, 16);
        }' "$1" "$2" "$3" "$4" "$P" "${5:-Bench zone}"
}
# The names FIRST.. of a round, removed again.
gen_unpost() { # FIRST COUNT
    perl -e '
        my ($first, $n, $k) = @ARGV;
        my @a = ("HDEL", $k, map { "Bench zone $_" } $first .. $first + $n - 1);
        my $s = "*" . @a . "\r\n"; $s .= "\$" . length($_) . "\r\n$_\r\n" for @a; print $s' "$1" "$2" "${P}zones"
}
pipe() { rcli --pipe >"$scratch/pipe.out" 2>&1 || { echo "$me: redis-cli --pipe failed:" >&2; cat "$scratch/pipe.out" >&2; exit 1; }; }
evalsha_stat() { rcli info commandstats | tr -d '\r' | sed -n 's/^cmdstat_evalsha:.*usec_per_call=\([0-9.]*\).*/\1/p'; }

# measure VERSION N ZONES: prints "FIRST PER_CALL" (microseconds).
measure() {
    local v=$1 n=$2 fill=$3 sha first per next=0 round most
    rcli flushall >/dev/null
    rcli hset "${P}meta" conn:bench 1 >/dev/null
    gen_locks "$n" | pipe
    [ "$(rcli hlen "${P}locks")" = "$n" ] || { echo "$me: the registry did not take $n locks" >&2; exit 1; }
    sha=$(rcli -x script load <"$scratch/$v.lua")
    if [ "$fill" -gt 0 ]; then
        gen_posts "$v" "$sha" 1000000 "$fill" "Other zone" | pipe
        [ "$(rcli hlen "${P}zones")" = "$fill" ] || { echo "$me: the registry did not take $fill zones" >&2; exit 1; }
    fi
    most=$((257 - fill - 1))
    [ "$most" -gt 200 ] && most=200
    rcli config resetstat >/dev/null
    gen_posts "$v" "$sha" 0 1 | pipe
    first=$(evalsha_stat)
    # A Lua state of its own for the calls measured: the garbage of a first
    # call that built the index slows Lua's collector for a few thousand
    # calls after it, a one-off that is not the lock test's.
    rcli script flush >/dev/null
    sha=$(rcli -x script load <"$scratch/$v.lua")
    gen_unpost 0 1 | pipe
    rcli config resetstat >/dev/null
    while [ "$next" -lt "$posts" ]; do
        round=$((posts - next < most ? posts - next : most))
        gen_posts "$v" "$sha" $((next + 1)) "$round" | pipe
        [ "$(rcli hlen "${P}zones")" = $((fill + round)) ] || { echo "$me: $v, $n locks: not every new name was posted" >&2; exit 1; }
        gen_unpost $((next + 1)) "$round" | pipe
        next=$((next + round))
    done
    per=$(evalsha_stat)
    echo "$first $per"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "$me: load average $(cut -d' ' -f1-3 /proc/loadavg); $reps reps of $posts posts; Redis $(rcli info server | tr -d '\r' | sed -n 's/^redis_version://p')"
declare -A firsts pers
for r in $(seq "$reps"); do
    for n in $counts; do
        for z in $fills; do
            for v in "${versions[@]}"; do
                read -r f p < <(measure "$v" "$n" "$z")
                [ -n "$p" ] || exit 1
                firsts[$v,$n,$z]+="$f "
                pers[$v,$n,$z]+="$p "
                echo "$me: rep $r, $v, $n locks, $z other zones: first call $f us, then $p us per post"
            done
        done
    done
done
echo
printf '%-8s %8s %8s %22s %18s\n' script locks zones "us per post (median)" "first call (us)"
for n in $counts; do
    for z in $fills; do
        for v in "${versions[@]}"; do
            printf '%-8s %8s %8s %22s %18s\n' "$v" "$n" "$z" "$(tr ' ' '\n' <<<"${pers[$v,$n,$z]}" | grep . | median)" \
                "$(tr ' ' '\n' <<<"${firsts[$v,$n,$z]}" | grep . | median)"
        done
    done
done
echo "$me: load average $(cut -d' ' -f1-3 /proc/loadavg)"
