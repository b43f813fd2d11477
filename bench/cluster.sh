#!/usr/bin/env bash
# Several vxdirsrv sharing one zone registry through Redis: a soak with
# failures, and the figures of sharing.
#
#   bench/cluster.sh soak  [BUILD_DIR] [--seconds S] [--redis-every S] [--kill-every S]
#                          [--zones N] [--seed N] [--scratch DIR] [--keep]
#   bench/cluster.sh bench [BUILD_DIR] [--reps N] [--duration S] [--scratch DIR] [--keep]
#
# soak (default 600 s): its own redis-server on a loopback port (a password,
# no persistence) and three instances in plain mode on spare ports, cluster
# "soak". vxcluster's zone servers post to all three (a new zone every so
# often, each zone every 20 s) and its clients fetch and check the list from
# all three. Meanwhile Redis is killed and started again empty on the same
# port every --redis-every seconds (60), and one instance after the other is
# killed (SIGKILL) and started again every --kill-every seconds (120, the
# first at three quarters of that), none in the last 15 s. Every instance
# started again must list what the others list at once, except a zone that
# expires then: each server removes it at its own sweep, so they may differ
# about it within one sweep window of its expiry (the soak's journal tells
# when each zone expires), not longer. At the end every
# instance must list the same zones with the same fields, every zone that
# should live must be there and none that must have expired (see
# bench/README.md for what "should live" means), the list every client
# fetched must have held only posted zones with their fields, and every
# instance must be connected to Redis again. Prints PASS or FAIL (with the
# reasons); exit code 0 or 1.
#
# bench: the same set-up with a fourth instance that does not share; prints
# the time from a post on one instance to its listing on another (p50, p99),
# posts/s and echo/s with sharing on as a ratio to off, and echo, chunks and
# posts per second while Redis is stopped (SIGSTOP) as a ratio to Redis
# running, then how long the instances take to agree after SIGCONT.
#
# Loopback only; a scratch directory removed at the end (unless --keep);
# every process started here is stopped on exit, also on failure or Ctrl-C.
set -u
. "$(dirname "$0")/lib.sh"
what=${1:-}
case "$what" in
soak|bench) shift ;;
-h|--help) other_arg --help ;;
*) echo "$me: soak or bench first (--help)" >&2; exit 2 ;;
esac
seconds=600 redis_every=60 kill_every=120 zones=96 seed=1 reps=3 D=2 keep=0 scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift ;;
    --redis-every) redis_every=$2; shift ;;
    --kill-every) kill_every=$2; shift ;;
    --zones) zones=$2; shift ;;
    --seed) seed=$2; shift ;;
    --reps) reps=$2; shift ;;
    --duration) D=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    --keep) keep=1 ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv load=bench/vxload cl=bench/vxcluster
for c in redis-server redis-cli; do
    command -v "$c" >/dev/null || { echo "$me: $c is missing (Debian packages redis-server, redis-tools)" >&2; exit 2; }
done

make_scratch "vxcluster-$what"
fails=()
say() { echo "$me: $*"; }
failed() { fails+=("$*"); say "FAIL: $*"; }

# Ports: three per instance (four instances for bench), and Redis's TCP port.
free_ports 12 || { echo "$me: no free UDP ports" >&2; exit 1; }
for i in 0 1 2 3; do
    CP[$i]=$((b + 3 * i)) ZP[$i]=$((b + 3 * i + 1)) KP[$i]=$((b + 3 * i + 2))
done
tcp_free() { ! ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }
for _ in $(seq 50); do
    RPORT=$((30000 + RANDOM % 20000))
    tcp_free "$RPORT" && break
done
CLUSTER=$what
KEYS="vxdirsrv:{$CLUSTER}"

# Redis as the README's minimal redis.conf has it: loopback, no persistence
# (a Redis started again is empty), no default user, and an ACL user that
# may use the cluster's keys and channel and the commands of the registry
# only.
mkdir -p "$scratch/redis"
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$scratch/redis.pw"
chmod 600 "$scratch/redis.pw"
cat >"$scratch/redis/redis.conf" <<EOF
bind 127.0.0.1
port $RPORT
protected-mode yes
user default off
user vxdirsrv on >$(cat "$scratch/redis.pw") resetkeys ~$KEYS:* resetchannels &$KEYS:* -@all +evalsha +script|load +subscribe +publish +select +ping +get +set +incr +expire +time +hget +hmget +hset +hdel +hgetall +hlen +hvals +del
save ""
appendonly no
dir $scratch/redis
logfile $scratch/redis/redis.log
EOF
chmod 600 "$scratch/redis/redis.conf"
export REDISCLI_AUTH
REDISCLI_AUTH=$(cat "$scratch/redis.pw")
rcli() { redis-cli -h 127.0.0.1 -p "$RPORT" --user vxdirsrv "$@" 2>/dev/null; }

REDIS_PID=
redis_start() {
    rm -f "$scratch/redis/dump.rdb"
    redis-server "$scratch/redis/redis.conf" </dev/null >>"$scratch/redis/stdout" 2>&1 &
    REDIS_PID=$!
    pids+=("$REDIS_PID")
    for _ in $(seq 200); do
        [ "$(rcli ping)" = PONG ] && return 0
        sleep 0.05
    done
    failed "redis-server did not come up on port $RPORT"
    tail -5 "$scratch/redis/redis.log" >&2
    exit 1
}
redis_kill() {
    kill -KILL "$REDIS_PID" 2>/dev/null
    wait "$REDIS_PID" 2>/dev/null
    forget_pid "$REDIS_PID"
}

# inst_start I [SHARE(1|0)]: instance I in plain mode in its own directory,
# its console appended to console.out; back when its control port answers.
declare -a IPID
inst_start() {
    local i=$1 share=${2:-1} dir=$scratch/i$1 env=()
    mkdir -p "$dir/tmp"
    # The bench's tools use more than 65 client hosts in 20 s.
    [ "$what" = bench ] && env=(VXDIRSRV_MAX_CONNECTIONS=1000)
    [ "$share" = 1 ] && env+=(VXDIRSRV_REDIS="127.0.0.1:$RPORT" VXDIRSRV_CLUSTER="$CLUSTER"
        VXDIRSRV_REDIS_USER=vxdirsrv VXDIRSRV_REDIS_PASSWORD_FILE="$scratch/redis.pw")
    echo "=== started $(date +%s.%N)" >>"$dir/console.out"
    (cd "$dir" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="${CP[$i]},${ZP[$i]},${KP[$i]}" TMP="$dir/tmp" \
        "${env[@]}" "$srv" </dev/null >>"$dir/console.out" 2>&1) &
    IPID[$i]=$!
    pids+=("${IPID[$i]}")
    if ! vxload_ready "${KP[$i]}"; then
        failed "instance $i did not come up"
        tail -20 "$dir/console.out" >&2
        exit 1
    fi
}
inst_kill() {
    kill -KILL "${IPID[$1]}" 2>/dev/null
    wait "${IPID[$1]}" 2>/dev/null
    forget_pid "${IPID[$1]}"
}
# The console lines of the instance's current process.
console_now() { awk '/^=== started/ { n = NR } { l[NR] = $0 } END { for (i = n + 1; i <= NR; i++) print l[i] }' "$scratch/i$1/console.out"; }
# The last REGISTRY line of the current process: joined or back is up.
registry_up() { console_now "$1" | grep -a '^REGISTRY: ' | tail -1 | grep -Eq '^REGISTRY: (joined cluster|back at) '; }
wait_registry() {
    for _ in $(seq "$((${2:-15} * 10))"); do
        registry_up "$1" && return 0
        sleep 0.1
    done
    return 1
}
instances() { local i; for i in "$@"; do printf -- '--instance %s,%s ' "${CP[$i]}" "${ZP[$i]}"; done; }

echo "$me: $what; ports ${CP[0]}-$((KP[3])), Redis on 127.0.0.1:$RPORT; load average $(cut -d' ' -f1-3 /proc/loadavg)"
redis_start
for i in 0 1 2; do inst_start "$i"; done
for i in 0 1 2; do
    wait_registry "$i" 10 || { failed "instance $i did not join the cluster:"; console_now "$i" | tail -5 >&2; exit 1; }
done

# ---------------------------------------------------------------- soak

soak() {
    local t0 el next_redis next_kill victim=0 stop_at vx vxrc ckrc td tu
    : >"$scratch/events.txt"
    say "soak of ${seconds} s: Redis restarted every ${redis_every} s, an instance killed every ${kill_every} s, seed $seed"
    t0=$(date +%s)
    # shellcheck disable=SC2046
    "$cl" soak $(instances 0 1 2) --seconds "$seconds" --zones "$zones" --seed "$seed" \
        --state "$scratch/state.txt" --journal "$scratch/journal.txt" >"$scratch/soak.out" 2>"$scratch/soak.err" &
    vx=$!
    pids+=("$vx")
    next_redis=$redis_every
    next_kill=$((kill_every * 3 / 4))
    stop_at=$((seconds - 15))
    while kill -0 "$vx" 2>/dev/null; do
        el=$(($(date +%s) - t0))
        if [ "$el" -ge "$next_redis" ] && [ "$el" -lt "$stop_at" ]; then
            td=$(date +%s.%N)
            redis_kill
            redis_start
            tu=$(date +%s.%N)
            echo "redis $td $tu" >>"$scratch/events.txt"
            say "$el s: Redis killed and started again empty ($(awk -v a="$td" -v b="$tu" 'BEGIN { printf "%.2f", b - a }') s)"
            next_redis=$((next_redis + redis_every))
        fi
        if [ "$el" -ge "$next_kill" ] && [ "$el" -lt "$stop_at" ]; then
            td=$(date +%s.%N)
            inst_kill "$victim"
            inst_start "$victim"
            tu=$(date +%s.%N)
            echo "kill $victim $td $tu" >>"$scratch/events.txt"
            # Started again, it lists the registry's zones at once (the
            # others may be a change ahead for a moment: 3 s to agree; a
            # zone that expires meanwhile: until the end of its sweep window).
            # shellcheck disable=SC2046
            if out=$("$cl" same $(instances "$victim" $(((victim + 1) % 3))) --settle 3 --state "$scratch/journal.txt" 2>&1); then
                say "$el s: instance $victim killed and started again; it lists the same $(sed -n 's/.* listed=\([0-9]*\).*/\1/p' <<<"$out") zones as instance $(((victim + 1) % 3))$(sed -n 's/.* agreed_after_s=\([0-9.]*\) .* expiring=\([1-9][0-9]*\)\(.*\)/ after \1 s; \2 differed within their sweep window (s past expiry):\3/p' <<<"$out")"
            else
                failed "instance $victim, started again at $el s, did not list the registry's zones: $out"
            fi
            victim=$(((victim + 1) % 3))
            next_kill=$((next_kill + kill_every))
        fi
        sleep 0.2
    done
    wait "$vx"
    vxrc=$?
    forget_pid "$vx"
    cat "$scratch/soak.out"
    [ -s "$scratch/soak.err" ] && sed 's/^/  /' "$scratch/soak.err" | head -20
    [ "$vxrc" = 0 ] || failed "vxcluster soak exit code $vxrc (a wrong list, or an instance that served none)"

    for i in 0 1 2; do
        kill -0 "${IPID[$i]}" 2>/dev/null || failed "instance $i is gone"
        wait_registry "$i" 15 || failed "instance $i is not connected to Redis at the end: $(console_now "$i" | grep -a '^REGISTRY' | tail -1)"
    done
    kill -0 "$REDIS_PID" 2>/dev/null || failed "redis-server is gone"
    # shellcheck disable=SC2046
    "$cl" check $(instances 0 1 2) --state "$scratch/state.txt" --events "$scratch/events.txt" --settle 30 \
        >"$scratch/check.out" 2>"$scratch/check.err"
    ckrc=$?
    cat "$scratch/check.out"
    [ -s "$scratch/check.err" ] && sed 's/^/  /' "$scratch/check.err"
    [ "$ckrc" = 0 ] || failed "the end check failed (exit code $ckrc)"
    say "registry: $(rcli HLEN "$KEYS:zones") zones in Redis, $(sed -n 's/.* listed=\([0-9]*\).*/\1/p' "$scratch/check.out") listed"
    for i in 0 1 2; do
        local c=$scratch/i$i/console.out
        say "instance $i: $(grep -ac '^=== started' "$c") starts, lost Redis $(grep -ac '^REGISTRY: lost ' "$c") times," \
            "back $(grep -ac '^REGISTRY: back at ' "$c"), joined $(grep -ac '^REGISTRY: joined ' "$c")," \
            "could not reach it at a start $(grep -ac '^REGISTRY: cannot reach ' "$c"); $(grep -ac '^REGISTRY OVERRULED' "$c") overruled," \
            "$(grep -ac '^ZONE POSTED:$' "$c") posted, $(grep -ac '^Zone Removed:$' "$c") removed"
        grep -aq '^REGISTRY: not joining' "$c" && failed "instance $i refused to join: $(grep -a '^REGISTRY: not joining' "$c" | head -1)"
    done
}

# ---------------------------------------------------------------- bench

declare -A S
add() { S[$1]="${S[$1]:-} $2"; }
median() {
    tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print 0; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
echo_rate() { field rate "$("$load" echo --port "${CP[$1]}" --hosts 64 --duration "$D" 2>/dev/null)"; }
# The same 64 names every time: the cluster lists 257 zones at most.
post_rate() { field rate "$("$load" post --port "${ZP[$1]}" --names 64 --prefix pz --duration "$D" 2>/dev/null)"; }
chunk_rate() {
    local out
    out=$("$load" transfer --port "${CP[$1]}" --hosts 16 --duration "$D" 2>/dev/null)
    field file_len "$out" >"$scratch/file_len"
    field rate "$out"
}

bench() {
    local r out v
    inst_start 3 0
    say "bench: $reps alternations of ${D} s runs; instances 0-2 share (cluster \"$CLUSTER\"), instance 3 does not"
    printf '\n%-58s %8s %8s %8s\n' "time from a post on instance 0 to its listing on 1" p50_ms p99_ms max_ms
    for k in refresh new alone; do
        # shellcheck disable=SC2046
        case $k in
        refresh) out=$("$cl" latency $(instances 0 1) --samples 500) ;;
        new) out=$("$cl" latency $(instances 0 1) --kind new --samples 100) ;;
        alone) out=$("$cl" latency $(instances 3) --from 0 --to 0 --samples 500) ;;
        esac
        [ "$(field lost "$out")" = 0 ] || failed "latency $k: $out"
        printf '%-58s %8.2f %8.2f %8.2f\n' "$([ $k = alone ] && echo "refresh on instance 3, alone (the tool's resolution)" || echo "$k") ($(field seen "$out") samples)" \
            "$(awk -v v="$(field p50_us "$out")" 'BEGIN { print v / 1000 }')" \
            "$(awk -v v="$(field p99_us "$out")" 'BEGIN { print v / 1000 }')" \
            "$(awk -v v="$(field max_us "$out")" 'BEGIN { print v / 1000 }')"
    done
    # 64 zones with 400-character descriptions, so that a list is 64 chunks.
    "$load" post-new --port "${ZP[0]}" --names 64 --prefix big --desc-len 400 --duration 3 >/dev/null 2>&1
    "$load" post-new --port "${ZP[3]}" --names 64 --prefix big --desc-len 400 --duration 3 >/dev/null 2>&1
    for r in $(seq "$reps"); do
        echo " alternation $r/$reps" >&2
        # Echo first: the changes of a post run keep Redis and the other
        # servers busy for a moment after it.
        for cfg in on off; do
            i=$([ "$cfg" = on ] && echo 0 || echo 3)
            v=$(echo_rate "$i"); add "echo/$cfg" "${v:-0}"
            v=$(post_rate "$i"); add "post/$cfg" "${v:-0}"
            sleep 1
        done
        for cfg in up stopped; do
            [ "$cfg" = stopped ] && kill -STOP "$REDIS_PID"
            v=$(echo_rate 0); add "echo/$cfg" "${v:-0}"
            v=$(chunk_rate 0); add "chunk/$cfg" "${v:-0}"
            if [ "$cfg" = stopped ]; then
                # Redis stopped just before the runs above (an answer that
                # takes 3 s counts as lost); then posts, so that changes wait
                # for the stopped Redis, and the two again.
                v=$(post_rate 0); add "post/$cfg" "${v:-0}"
                v=$(echo_rate 0); add "echo2/$cfg" "${v:-0}"
                v=$(chunk_rate 0); add "chunk2/$cfg" "${v:-0}"
            fi
            if [ "$cfg" = up ]; then
                v=$(post_rate 0); add "post/$cfg" "${v:-0}"
                sleep 1
            fi
            if [ "$cfg" = stopped ]; then
                kill -CONT "$REDIS_PID"
                # shellcheck disable=SC2046
                out=$("$cl" same $(instances 0 1 2) --settle 30 2>&1) || failed "no agreement after SIGCONT: $out"
                add agree "$(field agreed_after_s "$out")"
            fi
        done
    done
    local pon poff eon eoff
    pon=$(median "${S[post/on]}") poff=$(median "${S[post/off]}") eon=$(median "${S[echo/on]}") eoff=$(median "${S[echo/off]}")
    printf '\n%-58s %10s %10s %6s\n' "medians per second" "sharing" "alone" ratio
    printf '%-58s %10.0f %10.0f %6s\n' "posts/s (refreshes of 64 zones), sharing on / off" "$pon" "$poff" "$(ratio "$pon" "$poff")"
    printf '%-58s %10.0f %10.0f %6s\n' "echo/s (64 hosts), sharing on / off" "$eon" "$eoff" "$(ratio "$eon" "$eoff")"
    printf '\n%-58s %10s %10s %6s\n' "instance 0, medians per second" "stopped" "running" ratio
    for k in echo chunk post echo2 chunk2; do
        local a z
        a=$(median "${S[$k/stopped]}") z=$(median "${S[${k%2}/up]}")
        case $k in
        echo) what="echo/s, Redis SIGSTOPped / running" ;;
        echo2) what="echo/s after 2 s of posts, Redis SIGSTOPped / running" ;;
        chunk) what="chunks/s (16 clients), Redis SIGSTOPped / running" ;;
        chunk2) what="chunks/s after 2 s of posts, Redis SIGSTOPped / running" ;;
        post) what="posts/s, Redis SIGSTOPped / running" ;;
        esac
        printf '%-58s %10.0f %10.0f %6s\n' "$what" "$a" "$z" "$(ratio "$a" "$z")"
    done
    say "chunks: 16 clients fetching a list of $(cat "$scratch/file_len") bytes"
    say "after SIGCONT the three instances agreed within$(for a in ${S[agree]}; do printf ' %s' "$a"; done) s"
    say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    for k in $(printf '%s\n' "${!S[@]}" | sort); do say "runs $k:${S[$k]}"; done
}

"$what"
if [ ${#fails[@]} -gt 0 ]; then
    for f in "${fails[@]}"; do say "FAIL: $f"; done
    echo FAIL
    exit 1
fi
echo PASS
