#!/usr/bin/env bash
# Several vxdirsrv sharing one zone registry through Redis: a soak with
# failures, and the figures of sharing.
#
#   bench/cluster.sh soak  [BUILD_DIR] [--seconds S] [--redis-every S] [--kill-every S]
#                          [--partition-every S] [--partition-for S] [--hold-every S]
#                          [--flush-every S] [--lock-every S] [--failover-every S] [--skew S]
#                          [--zones N] [--seed N] [--scratch DIR] [--keep]
#   bench/cluster.sh bench [BUILD_DIR] [--reps N] [--duration S] [--scratch DIR] [--keep]
#
# soak (default 600 s): its own redis-server on a loopback port (a password,
# no persistence) and three instances in plain mode on spare ports, cluster
# "soak". vxcluster's zone servers post to all three (a new zone every so
# often, each zone every 20 s) and its clients fetch and check the list from
# all three. Each instance reaches Redis through a vxproxy of its own, and
# their calendars are apart (libfaketime: +0s, +S s, -S s; --skew, 3; 0:
# none moved). The faults, each printed as it comes and counted at the end
# (a period of 0 turns one off), none in the last 15 s:
#   - Redis killed and started again empty on the same port every
#     --redis-every seconds (60);
#   - one instance after the other killed (SIGKILL) and started again every
#     --kill-every seconds (120, the first at three quarters of that);
#   - a partition: one instance's Redis traffic held both ways, new
#     connections too, for --partition-for seconds (6) every
#     --partition-every (50): it goes alone; then the held bytes are
#     delivered late and it must be back;
#   - a hold of one instance's open connections every --hold-every seconds
#     (70): it gives up on them and syncs through new ones, then the old
#     ones' bytes reach Redis;
#   - the registry flushed (FLUSHALL) under connected instances every
#     --flush-every seconds (45);
#   - a lock or unlock of one of six names through a random instance's
#     operator channel every --lock-every seconds (2), while all three are
#     connected and none is cut off or held;
#   - with --failover-every S (0, off, by default): a Sentinel failover
#     every S seconds (the first at half of it), asked of one Sentinel
#     ("SENTINEL FAILOVER"), every other one (the first among them) to a
#     replica that lacks the last writes: the replica stopped (SIGSTOP)
#     while a 32 MiB value fills its link and the servers write on (lock
#     changes among them), then the primary stopped and the replica let go,
#     the primary let go once the Sentinels name the replica. The registry
#     is then a primary, one replica and three Sentinels (redis-sentinel)
#     in place of one redis-server; instance 0 finds the primary through
#     the Sentinels, instances 1 and 2 keep their proxy, whose new
#     connections go where the Sentinels say (vxproxy --target-file) and
#     whose open ones are cut when the primary moves; partitions and holds
#     are of instances 1 and 2 only. "Redis restarted" and "flushed" are of
#     the current primary (its replica syncs again and is emptied too), and
#     the end checks read the current primary.
# The first partition, hold and flush come at half their period. Every instance
# started again must list what the others list at once, except a zone that
# expires then: each server removes it at its own sweep, so they may differ
# about it within one sweep window of its expiry (the soak's journal tells
# when each zone expires), not longer. At the end every
# instance must list the same zones with the same fields, every zone that
# should live must be there and none that must have expired (see
# bench/README.md for what "should live" means), the list every client
# fetched must have held only posted zones with their fields, every
# instance must be connected to Redis again, and every instance's locks.dat
# and the registry's locks must hold the last acknowledged change of each
# name (what differs is printed). Prints PASS or FAIL (with the
# reasons); exit code 0 or 1.
#
# bench: the same set-up with a fourth instance that does not share; prints
# the time from a post on one instance to its listing on another (p50, p99),
# posts/s (repeated refreshes, and refreshes that each change the player
# count) and echo/s with sharing on as a ratio to off, and echo, chunks and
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
partition_every=50 partition_for=6 hold_every=70 flush_every=45 lock_every=2 skew=3 failover_every=0
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=$2; shift ;;
    --redis-every) redis_every=$2; shift ;;
    --kill-every) kill_every=$2; shift ;;
    --partition-every) partition_every=$2; shift ;;
    --partition-for) partition_for=$2; shift ;;
    --hold-every) hold_every=$2; shift ;;
    --flush-every) flush_every=$2; shift ;;
    --lock-every) lock_every=$2; shift ;;
    --failover-every) failover_every=$2; shift ;;
    --skew) skew=$2; shift ;;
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
use_build srv=vxdirsrv load=bench/vxload cl=bench/vxcluster px=bench/vxproxy ctl=vxdirsrv-ctl
for v in redis_every kill_every partition_every partition_for hold_every flush_every lock_every failover_every skew; do
    [[ ${!v} =~ ^[0-9]+$ ]] || { echo "$me: --${v//_/-} wants whole seconds: ${!v}" >&2; exit 2; }
done
# Each instance's calendar apart from the others' (libfaketime): 0, +skew, -skew.
libfaketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
if [ "$what" = soak ] && [ "$skew" -gt 0 ] && [ ! -r "$libfaketime" ]; then
    echo "$me: $libfaketime is missing (Debian package libfaketime): calendars not moved" >&2
    skew=0
fi
for c in redis-server redis-cli; do
    command -v "$c" >/dev/null || { echo "$me: $c is missing (Debian packages redis-server, redis-tools)" >&2; exit 2; }
done
# Failovers: the registry on a primary, a replica and three Sentinels (the soak only).
FO=0
if [ "$what" = soak ] && [ "$failover_every" -gt 0 ]; then
    FO=1
    command -v redis-sentinel >/dev/null || { echo "$me: redis-sentinel is missing (Debian package redis-sentinel)" >&2; exit 2; }
fi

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
taken=" "
# pick_port VAR: a free loopback TCP port not picked before, into VAR;
# below the ephemeral range, so that no outgoing connection holds it when
# a node starts again on it.
pick_port() {
    local p
    for _ in $(seq 50); do
        p=$((21000 + RANDOM % 11000))
        if tcp_free "$p" && [[ $taken != *" $p "* ]]; then
            taken+="$p " && printf -v "$1" '%s' "$p"
            return 0
        fi
    done
    echo "$me: no free TCP port" >&2
    exit 1
}
pick_port RPORT
# The data nodes (with failovers: node 0 the first primary, node 1 its
# replica) and which one is the primary now; the Sentinels' ports.
NPORT=("$RPORT") PRIMARY=0
declare -a SPORT
if [ "$FO" = 1 ]; then
    pick_port 'NPORT[1]'
    for k in 0 1 2; do pick_port "SPORT[$k]"; done
fi
MASTER=vx
CLUSTER=$what
KEYS="vxdirsrv:{$CLUSTER}"

# Redis as the README's minimal redis.conf has it: loopback, no persistence
# (a Redis started again is empty), no default user, and an ACL user that
# may use the cluster's keys and channel and the commands of the registry
# only.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$scratch/redis.pw"
chmod 600 "$scratch/redis.pw"
ndir() { if [ "$1" = 0 ]; then echo "$scratch/redis"; else echo "$scratch/redis$1"; fi; }
# With failovers each node may become a replica (of the admin user's
# data), and the servers ask it its ROLE.
for n in "${!NPORT[@]}"; do
    mkdir -p "$(ndir "$n")"
    cat >"$(ndir "$n")/redis.conf" <<EOF
bind 127.0.0.1
port ${NPORT[$n]}
protected-mode yes
user default off
user admin on >$(cat "$scratch/redis.pw") ~* &* +@all
user vxdirsrv on >$(cat "$scratch/redis.pw") resetkeys ~$KEYS:* resetchannels &$KEYS:* -@all +evalsha +script|load +subscribe +publish +select +ping +get +set +incr +del +time +hincrby +hget +hmget +hset +hdel +hgetall +hlen +hvals$([ "$FO" = 1 ] && echo ' +role')
save ""
appendonly no
dir $(ndir "$n")
logfile $(ndir "$n")/redis.log
$([ "$FO" = 1 ] && printf 'masteruser admin\nmasterauth %s\n' "$(cat "$scratch/redis.pw")")
$([ "$n" = 1 ] && echo "replicaof 127.0.0.1 $RPORT")
EOF
    chmod 600 "$(ndir "$n")/redis.conf"
done
export REDISCLI_AUTH
REDISCLI_AUTH=$(cat "$scratch/redis.pw")
rcli() { redis-cli -h 127.0.0.1 -p "${NPORT[$PRIMARY]}" --user vxdirsrv "$@" 2>/dev/null; }
# The soak's own hand on Redis (FLUSHALL): a user of its own; nadmin N on node N.
radmin() { redis-cli -h 127.0.0.1 -p "${NPORT[$PRIMARY]}" --user admin "$@" 2>/dev/null; }
nadmin() { local n=$1; shift; redis-cli -h 127.0.0.1 -p "${NPORT[$n]}" --user admin "$@" 2>/dev/null; }

# node_start N: data node N started empty (a replica syncs from its primary).
declare -a NPID
REDIS_PID=
node_start() {
    local n=$1 d
    d=$(ndir "$1")
    rm -f "$d/dump.rdb"
    redis-server "$d/redis.conf" </dev/null >>"$d/stdout" 2>&1 &
    NPID[$n]=$!
    pids+=("${NPID[$n]}")
    [ "$n" = 0 ] && REDIS_PID=${NPID[0]}
    for _ in $(seq 200); do
        [ "$(nadmin "$n" ping)" = PONG ] && return 0
        sleep 0.05
    done
    failed "redis-server did not come up on port ${NPORT[$n]}"
    tail -5 "$d/redis.log" >&2
    exit 1
}
node_kill() {
    kill -KILL "${NPID[$1]}" 2>/dev/null
    wait "${NPID[$1]}" 2>/dev/null
    forget_pid "${NPID[$1]}"
}
redis_start() { node_start "$PRIMARY"; }
redis_kill() { node_kill "$PRIMARY"; }

# Three Sentinels watching node 0 as the primary MASTER, quorum 2, quick to
# call it down; each rewrites its configuration as it learns.
scli() { local k=$1; shift; env -u REDISCLI_AUTH redis-cli -h 127.0.0.1 -p "${SPORT[$k]}" "$@" 2>/dev/null; }
declare -a SPID
sentinel_start() {
    local k=$1 d=$scratch/s$1
    mkdir -p "$d"
    cat >"$d/sentinel.conf" <<EOF
port ${SPORT[$k]}
bind 127.0.0.1
daemonize no
dir $d
logfile $d/sentinel.log
sentinel monitor $MASTER 127.0.0.1 $RPORT 2
sentinel auth-user $MASTER admin
sentinel auth-pass $MASTER $(cat "$scratch/redis.pw")
sentinel down-after-milliseconds $MASTER 2000
sentinel failover-timeout $MASTER 6000
EOF
    chmod 600 "$d/sentinel.conf"
    redis-sentinel "$d/sentinel.conf" </dev/null >>"$d/stdout" 2>&1 &
    SPID[$k]=$!
    pids+=("${SPID[$k]}")
}
# The field F of SENTINEL MASTER as Sentinel K sees it.
master_field() { scli "$1" SENTINEL MASTER "$MASTER" | awk -v f="$2" 'NR % 2 == 1 && $0 == f { getline; print; exit }'; }
# The primary's port as the Sentinels name it (the first that answers).
sentinel_primary() {
    local k p
    for k in 0 1 2; do
        p=$(scli "$k" SENTINEL get-master-addr-by-name "$MASTER" | tail -1)
        [[ $p =~ ^[0-9]+$ ]] && { echo "$p"; return 0; }
    done
    return 1
}
# Follow the Sentinels: the node they name is the primary, the proxies'
# new connections go to it (the target file, replaced whole), and their
# open ones are cut, as a Sentinel client leaves at "+switch-master" (and a
# proxy that checks the role, at its primary's demotion). Left open, they
# would write on to the old primary, a primary still until the Sentinels
# demote it some 10 s later: two registries, and whatever the servers
# wrote to the old one lost.
follow() {
    local p n
    p=$(sentinel_primary) || return 0
    for n in 0 1; do
        if [ "${NPORT[$n]}" = "$p" ] && [ "$n" != "$PRIMARY" ]; then
            PRIMARY=$n
            echo "$p" >"$scratch/primary.new" && mv "$scratch/primary.new" "$scratch/primary.port"
            proxy_do 1 cut
            proxy_do 2 cut
            say "${el:-0} s: the Sentinels name node $n (port $p) the primary; the proxies' connections cut"
        fi
    done
}

# The soak's instances reach Redis each through a proxy of its own
# (vxproxy), which holds and releases their traffic on cue; the bench's
# go straight to it.
declare -a PPORT PXPID
proxy_start() {
    local i=$1 out=$scratch/proxy$1.out
    "$px" serve "$RPORT" "$scratch/proxy$i.ctl" $([ "$FO" = 1 ] && echo --target-file "$scratch/primary.port") >"$out" 2>&1 &
    PXPID[$i]=$!
    pids+=("${PXPID[$i]}")
    for _ in $(seq 100); do
        PPORT[$i]=$(sed -n 's/^port //p' "$out" 2>/dev/null)
        [ -n "${PPORT[$i]}" ] && return 0
        sleep 0.05
    done
    failed "proxy $i did not come up: $(cat "$out")"
    exit 1
}
# proxy_do I COMMAND...: one command to instance I's proxy, acknowledged.
proxy_do() {
    local i=$1 out
    shift
    out=$("$px" ctl "$scratch/proxy$i.ctl" "$@") || { failed "proxy $i: \"$*\" answered ${out:-nothing}"; return 1; }
}
redis_of() { if [ "$what" = soak ]; then echo "127.0.0.1:${PPORT[$1]}"; else echo "127.0.0.1:$RPORT"; fi; }

# inst_start I [SHARE(1|0)]: instance I in plain mode in its own directory,
# its console appended to console.out; back when its control port answers.
declare -a IPID
inst_start() {
    local i=$1 share=${2:-1} dir=$scratch/i$1 env=()
    mkdir -p "$dir/tmp"
    # The bench's tools use more than 65 client hosts in 20 s.
    [ "$what" = bench ] && env=(VXDIRSRV_MAX_CONNECTIONS=1000)
    # With failovers instance 0 asks the Sentinels; 1 and 2 keep their proxy.
    if [ "$share" = 1 ] && [ "$FO" = 1 ] && [ "$i" = 0 ]; then
        env+=(VXDIRSRV_REDIS_SENTINELS="127.0.0.1:${SPORT[0]},127.0.0.1:${SPORT[1]},127.0.0.1:${SPORT[2]}"
            VXDIRSRV_REDIS_MASTER="$MASTER")
    elif [ "$share" = 1 ]; then
        env+=(VXDIRSRV_REDIS="$(redis_of "$i")")
    fi
    [ "$share" = 1 ] && env+=(VXDIRSRV_CLUSTER="$CLUSTER"
        VXDIRSRV_REDIS_USER=vxdirsrv VXDIRSRV_REDIS_PASSWORD_FILE="$scratch/redis.pw"
        VXDIRSRV_CONTROL_SOCKET="$dir/control")
    # The soak's calendars: 0, +skew and -skew seconds off.
    if [ "$what" = soak ] && [ "$skew" -gt 0 ]; then
        env+=(LD_PRELOAD="$libfaketime" FAKETIME="$(offset_of "$i")" FAKETIME_DONT_FAKE_MONOTONIC=1)
    fi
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

offset_of() { case $1 in 0) echo +0s ;; 1) echo "+${skew}s" ;; *) echo "-${skew}s" ;; esac; }

echo "$me: $what; ports ${CP[0]}-$((KP[3])), Redis on 127.0.0.1:${NPORT[*]}$([ "$FO" = 1 ] && echo ", Sentinels on ${SPORT[*]}"); load average $(cut -d' ' -f1-3 /proc/loadavg)"
node_start 0
if [ "$FO" = 1 ]; then
    echo "$RPORT" >"$scratch/primary.port"
    node_start 1
    for k in 0 1 2; do sentinel_start "$k"; done
    # Until every Sentinel knows the replica and the two others, and the
    # replica follows.
    for _ in $(seq 150); do
        ok=1
        for k in 0 1 2; do
            [ "$(master_field "$k" num-slaves)" = 1 ] && [ "$(master_field "$k" num-other-sentinels)" = 2 ] || ok=0
        done
        nadmin 1 INFO replication | grep -q 'master_link_status:up' || ok=0
        [ "$ok" = 1 ] && break
        sleep 0.2
    done
    [ "$ok" = 1 ] || { failed "the Sentinels did not find the replica and each other within 30 s"; exit 1; }
fi
if [ "$what" = soak ]; then for i in 0 1 2; do [ "$FO" = 1 ] && [ "$i" = 0 ] || proxy_start "$i"; done; fi
for i in 0 1 2; do inst_start "$i"; done
for i in 0 1 2; do
    wait_registry "$i" 10 || { failed "instance $i did not join the cluster:"; console_now "$i" | tail -5 >&2; exit 1; }
done

# ---------------------------------------------------------------- soak

# --- the soak's faults, each printed as it comes and counted at the end

declare -A N    # how many of each fault and change
busy=(0 0 0)    # an instance cut off or held, until it is back
any_busy() { [ "${busy[0]}${busy[1]}${busy[2]}" != 000 ]; }
backs() { grep -ac '^REGISTRY: back at ' "$scratch/i$1/console.out"; }
now_s() { date +%s.%N; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# The next instance to cut off or hold: with failovers instance 0 has no
# proxy, it goes to the nodes straight.
next_victim() { if [ "$FO" = 1 ]; then echo $((3 - $1)); else echo $((($1 + 1) % 3)); fi; }

# A partition: every byte between the instance and Redis held, both ways,
# also on the connections it makes meanwhile (it goes alone), then all of
# it delivered late; over when the instance says it is back.
part_i=-1 part_td=0 part_end=0 part_tu=0 part_b0=0 part_victim=2
partition_start() {
    part_i=$part_victim part_victim=$(next_victim "$part_victim")
    part_b0=$(backs "$part_i")
    proxy_do "$part_i" hold all || return
    part_td=$(now_s) part_end=$((el + partition_for)) part_tu=0 busy[part_i]=1
    say "$el s: instance $part_i cut off from Redis (its traffic held both ways) for $partition_for s"
}
partition_step() {
    if [ "$part_tu" = 0 ] && [ "$el" -ge "$part_end" ]; then
        proxy_do "$part_i" release
        part_tu=$(now_s)
        echo "alone $part_i $part_td $part_tu" >>"$scratch/events.txt"
        say "$el s: instance $part_i's traffic released: what was held delivered late"
    elif [ "$part_tu" != 0 ] && [ "$(backs "$part_i")" -gt "$part_b0" ] && registry_up "$part_i"; then
        say "$el s: instance $part_i back $(took "$part_tu" "$(now_s)") s after the release"
        N[partition]=$((${N[partition]:-0} + 1)) busy[part_i]=0 part_i=-1
    elif [ "$part_tu" != 0 ] && [ "$(took "$part_tu" "$(now_s)" | cut -d. -f1)" -ge 30 ]; then
        failed "instance $part_i not back 30 s after its partition ended: $(console_now "$part_i" | grep -a '^REGISTRY' | tail -1)"
        busy[part_i]=0 part_i=-1
    fi
}

# A hold of the connections open now: the instance gives up on them,
# syncs through new ones, and only then does what the old ones carried
# reach Redis.
hold_i=-1 hold_td=0 hold_b0=0 hold_victim=1
hold_start() {
    hold_i=$hold_victim hold_victim=$(next_victim "$hold_victim")
    hold_b0=$(backs "$hold_i")
    proxy_do "$hold_i" hold existing || return
    hold_td=$(now_s) busy[hold_i]=1
    say "$el s: instance $hold_i's connections to Redis held (new ones pass)"
}
hold_step() {
    local tu
    if [ "$(backs "$hold_i")" -gt "$hold_b0" ] && registry_up "$hold_i"; then
        proxy_do "$hold_i" release
        tu=$(now_s)
        echo "alone $hold_i $hold_td $tu" >>"$scratch/events.txt"
        say "$el s: instance $hold_i gave up the held connections and synced through new ones after $(took "$hold_td" "$tu") s; the old ones' bytes delivered after the sync"
        N[hold]=$((${N[hold]:-0} + 1)) busy[hold_i]=0 hold_i=-1
    elif [ "$(took "$hold_td" "$(now_s)" | cut -d. -f1)" -ge 30 ]; then
        proxy_do "$hold_i" release
        failed "instance $hold_i did not sync through new connections within 30 s of the hold: $(console_now "$hold_i" | grep -a '^REGISTRY' | tail -1)"
        busy[hold_i]=0 hold_i=-1
    fi
}

# The registry emptied under connected instances: they fill it again.
flush() {
    local td tu r
    td=$(now_s)
    r=$(radmin FLUSHALL)
    tu=$(now_s)
    [ "$r" = OK ] || { failed "FLUSHALL answered ${r:-nothing}"; return; }
    echo "flush $td $tu" >>"$scratch/events.txt"
    N[flush]=$((${N[flush]:-0} + 1))
    say "$el s: registry flushed (FLUSHALL) under connected instances"
}

# A lock change through an instance's operator channel, while all three
# are connected and none is under a fault (so that the last acknowledged
# change of each name is the one that must hold); six names, so the
# instances change each other's. locks.txt: NAME PASSWORD|- INSTANCE TIME.
lock_change() {
    local i=$((RANDOM % 3)) name=lk$((RANDOM % 6)) pw=p$RANDOM out
    if [ $((RANDOM % 3)) = 0 ]; then
        out=$("$ctl" -s "$scratch/i$i/control" unlock "$name" 2>&1)
        if grep -q 'Name set unlocked!' <<<"$out"; then
            echo "$name - $i $(now_s)" >>"$scratch/locks.txt"
            N[unlock]=$((${N[unlock]:-0} + 1))
        elif ! grep -q 'Name is not locked!' <<<"$out"; then
            failed "unlock $name on instance $i: ${out:-no answer}"
        fi
    else
        out=$("$ctl" -s "$scratch/i$i/control" lock "$name" "$pw" 2>&1)
        if grep -q 'Name set locked!' <<<"$out"; then
            echo "$name $pw $i $(now_s)" >>"$scratch/locks.txt"
            N[lock]=$((${N[lock]:-0} + 1))
        else
            failed "lock $name on instance $i: ${out:-no answer}"
        fi
    fi
}

# What each instance's locks.dat and the registry hold against the last
# acknowledged change of each name; one line per fault, none when all agree.
lock_problems() {
    radmin --raw HGETALL "$KEYS:locks" | tr '\0' ' ' >"$scratch/registry-locks.txt"
    python3 - "$scratch" <<'PY'
import sys
d = sys.argv[1]
want = {}
for l in open(d + "/locks.txt"):
    name, pw = l.split()[:2]
    if pw == "-": want.pop(name, None)
    else: want[name] = pw
def show(m): return "{" + ", ".join(f"{k}={v}" for k, v in sorted(m.items())) + "}"
reg, lines = {}, open(d + "/registry-locks.txt").read().split("\n")
for k in range(0, len(lines) - 1, 2):
    reg[lines[k].strip()] = lines[k + 1].split(" ", 1)[-1]
bad = []
if reg != want: bad.append(f"registry: locks {show(reg)}, expected {show(want)} (the last acknowledged change of each name)")
for i in range(3):
    try: f = open(f"{d}/i{i}/locks.dat", "rb").read()
    except FileNotFoundError: f = b""
    if f and (len(f) - 2) % 64: bad.append(f"instance {i}: locks.dat does not parse ({len(f)} bytes)"); continue
    have = {}
    for k in range(2, len(f), 64):
        r = f[k:k + 64]
        have[r[:32].split(b"\0")[0].decode().strip()] = r[32:].split(b"\0")[0].decode()
    if have != want: bad.append(f"instance {i}: locks.dat {show(have)}, expected {show(want)}")
    if have != reg: bad.append(f"instance {i}: locks.dat differs from the registry's {show(reg)}")
print("\n".join(bad), end="\n" if bad else "")
PY
}

# A Sentinel failover asked of one Sentinel ("SENTINEL FAILOVER"); every
# other one to a replica that lacks the last writes: the replica stopped
# (SIGSTOP) while a 32 MiB value fills its link and the servers go on
# writing (lock changes among them), then the primary stopped and the
# replica let go, so that it has what its socket held and no more. The
# primary is let go once the Sentinels name the replica; they make it a
# replica in turn, and its last writes are gone. Back when the Sentinels
# name the new primary (and the proxies follow).
failover() {
    local old=$PRIMARY new=$((1 - PRIMARY)) lag=$(((${N[failover]:-0} + 1) % 2)) td tu r c0=0 c1=0 cr=0 k moved=0
    # The replica in step first (a primary just started again empty is
    # copied whole).
    for k in $(seq 75); do
        nadmin "$new" INFO replication | tr -d '\r' | grep -q '^master_link_status:up' && break
        sleep 0.2
    done
    td=$(now_s)
    if [ "$lag" = 1 ]; then
        c0=$(radmin GET "$KEYS:rev")
        kill -STOP "${NPID[$new]}"
        radmin EVAL "redis.call('SET', KEYS[1], string.rep('x', 33554432))" 1 filler >/dev/null
        for k in 1 2 3 4; do
            registry_up 0 && registry_up 1 && registry_up 2 && lock_change
            sleep 0.5
        done
        c1=$(radmin GET "$KEYS:rev")
        kill -STOP "${NPID[$old]}"
        kill -CONT "${NPID[$new]}"
        # What the replica has once it read what its socket held.
        sleep 0.3
        cr=$(nadmin "$new" GET "$KEYS:rev")
    fi
    # A Sentinel that sees no replica fit yet (just let go) is asked again;
    # one that has begun on its own (the primary stopped) will do.
    for k in $(seq 100); do
        r=$(scli $((k % 3)) SENTINEL FAILOVER "$MASTER")
        [ "$r" = OK ] || [[ $r == INPROG* ]] && break
        sleep 0.2
    done
    for k in $(seq 150); do
        follow
        [ "$PRIMARY" = "$new" ] && { moved=1; break; }
        sleep 0.2
    done
    [ "$lag" = 1 ] && kill -CONT "${NPID[$old]}"
    tu=$(now_s)
    echo "failover $td $tu" >>"$scratch/events.txt"
    if [ "$moved" = 0 ]; then
        failed "Sentinel failover at $el s: the Sentinels did not name node $new within 30 s (\"SENTINEL FAILOVER\" answered ${r:-nothing})"
        return
    fi
    N[failover]=$((${N[failover]:-0} + 1))
    [ "$lag" = 1 ] && N[failover_lag]=$((${N[failover_lag]:-0} + 1))
    radmin DEL filler >/dev/null
    if [ "$lag" = 1 ]; then
        say "$el s: Sentinel failover to node $new, which lacks the last writes (the registry's counter went from ${c0:-0} to ${c1:-0} while it did not read; it has ${cr:-0}), in $(took "$td" "$tu") s"
        [ "${cr:-0}" -lt "${c1:-0}" ] && N[lacked]=$((${N[lacked]:-0} + c1 - cr))
    else
        say "$el s: Sentinel failover from node $old to node $new in $(took "$td" "$tu") s"
    fi
}

soak() {
    local t0 el next_redis next_kill victim=0 stop_at vx vxrc ckrc td tu next_part next_hold next_flush next_lock lp k quiet_until=0 next_failover
    : >"$scratch/events.txt"
    : >"$scratch/locks.txt"
    say "soak of ${seconds} s, seed $seed; faults (0: off): Redis restarted every ${redis_every} s, an instance killed every ${kill_every} s," \
        "one cut off every ${partition_every} s for ${partition_for} s, one's connections held every ${hold_every} s, the registry flushed every ${flush_every} s," \
        "a Sentinel failover every ${failover_every} s;" \
        "a lock change every ${lock_every} s; calendars $(offset_of 0) $(offset_of 1) $(offset_of 2)$([ "$skew" = 0 ] && echo ' (none moved)')"
    t0=$(date +%s)
    # shellcheck disable=SC2046
    "$cl" soak $(instances 0 1 2) --seconds "$seconds" --zones "$zones" --seed "$seed" \
        --state "$scratch/state.txt" --journal "$scratch/journal.txt" >"$scratch/soak.out" 2>"$scratch/soak.err" &
    vx=$!
    pids+=("$vx")
    # The first of each at a fraction of its period, so that a short soak has them all.
    next_redis=$redis_every
    next_kill=$((kill_every * 3 / 4))
    next_part=$((partition_every / 2)) next_hold=$((hold_every / 2)) next_flush=$((flush_every / 2)) next_lock=$lock_every
    next_failover=$((failover_every / 2))
    stop_at=$((seconds - 15))
    while kill -0 "$vx" 2>/dev/null; do
        el=$(($(date +%s) - t0))
        [ "$part_i" -ge 0 ] && partition_step
        [ "$hold_i" -ge 0 ] && hold_step
        [ "$FO" = 1 ] && follow
        if [ "$redis_every" -gt 0 ] && [ "$el" -ge "$next_redis" ] && [ "$el" -lt "$stop_at" ]; then
            td=$(date +%s.%N)
            redis_kill
            redis_start
            tu=$(date +%s.%N)
            echo "redis $td $tu" >>"$scratch/events.txt"
            N[redis]=$((${N[redis]:-0} + 1)) quiet_until=$((el + 3))
            say "$el s: Redis$([ "$FO" = 1 ] && echo "'s primary (node $PRIMARY)") killed and started again empty ($(awk -v a="$td" -v b="$tu" 'BEGIN { printf "%.2f", b - a }') s)"
            next_redis=$((next_redis + redis_every))
        fi
        # Not while an instance is cut off: the one started again is compared with another.
        if [ "$kill_every" -gt 0 ] && [ "$el" -ge "$next_kill" ] && [ "$el" -lt "$stop_at" ] && ! any_busy; then
            td=$(date +%s.%N)
            inst_kill "$victim"
            inst_start "$victim"
            tu=$(date +%s.%N)
            echo "kill $victim $td $tu" >>"$scratch/events.txt"
            N[kill]=$((${N[kill]:-0} + 1))
            # Started again, it lists the registry's zones at once (the
            # others may be a change ahead for a moment: 3 s to agree; a
            # zone that expires meanwhile: until the end of its sweep window).
            # shellcheck disable=SC2046
            if out=$("$cl" same $(instances "$victim" $(((victim + 1) % 3))) --settle 3 --skew $((2 * skew)) --state "$scratch/journal.txt" 2>&1); then
                say "$el s: instance $victim killed and started again; it lists the same $(sed -n 's/.* listed=\([0-9]*\).*/\1/p' <<<"$out") zones as instance $(((victim + 1) % 3))$(sed -n 's/.* agreed_after_s=\([0-9.]*\) .* expiring=\([1-9][0-9]*\)\(.*\)/ after \1 s; \2 differed within their sweep window (s past expiry):\3/p' <<<"$out")"
            else
                failed "instance $victim, started again at $el s, did not list the registry's zones: $out"
            fi
            victim=$(((victim + 1) % 3))
            next_kill=$((next_kill + kill_every))
        fi
        # One instance under a partition or a hold at a time, each over before the last 15 s.
        if [ "$partition_every" -gt 0 ] && [ "$el" -ge "$next_part" ] && ! any_busy; then
            [ "$el" -lt $((stop_at - partition_for - 5)) ] && partition_start
            next_part=$((next_part + partition_every))
        fi
        if [ "$hold_every" -gt 0 ] && [ "$el" -ge "$next_hold" ] && ! any_busy; then
            [ "$el" -lt $((stop_at - 10)) ] && hold_start
            next_hold=$((next_hold + hold_every))
        fi
        if [ "$flush_every" -gt 0 ] && [ "$el" -ge "$next_flush" ] && [ "$el" -lt "$stop_at" ]; then
            flush
            next_flush=$((next_flush + flush_every))
        fi
        # Not while an instance is cut off or held: the proxies follow the
        # primary for new connections only, and a failover takes a while.
        if [ "$FO" = 1 ] && [ "$el" -ge "$next_failover" ] && ! any_busy; then
            if [ "$el" -lt $((stop_at - 10)) ]; then
                failover
                quiet_until=$((el + 3))
            fi
            next_failover=$((next_failover + failover_every))
        fi
        if [ "$lock_every" -gt 0 ] && [ "$el" -ge "$next_lock" ] && [ "$el" -lt "$stop_at" ]; then
            if ! any_busy && [ "$el" -ge "$quiet_until" ] && registry_up 0 && registry_up 1 && registry_up 2; then
                lock_change
                next_lock=$((el + lock_every))
            fi
        fi
        sleep 0.2
    done
    # A fault still on is ended.
    [ "$part_i" -ge 0 ] && [ "$part_tu" = 0 ] && { proxy_do "$part_i" release; echo "alone $part_i $part_td $(now_s)" >>"$scratch/events.txt"; }
    [ "$hold_i" -ge 0 ] && { proxy_do "$hold_i" release; echo "alone $hold_i $hold_td $(now_s)" >>"$scratch/events.txt"; }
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
    for n in "${!NPORT[@]}"; do kill -0 "${NPID[$n]}" 2>/dev/null || failed "redis-server of node $n is gone"; done
    if [ "$FO" = 1 ]; then
        for k in 0 1 2; do kill -0 "${SPID[$k]}" 2>/dev/null || failed "Sentinel $k is gone"; done
        follow
        say "node $PRIMARY is the primary at the end; node $((1 - PRIMARY)): $(nadmin $((1 - PRIMARY)) ROLE | head -1)," \
            "$(nadmin $((1 - PRIMARY)) INFO replication | tr -d '\r' | grep '^master_link_status')"
    fi
    # shellcheck disable=SC2046
    "$cl" check $(instances 0 1 2) --state "$scratch/state.txt" --events "$scratch/events.txt" --settle 30 --skew $((2 * skew)) \
        >"$scratch/check.out" 2>"$scratch/check.err"
    ckrc=$?
    cat "$scratch/check.out"
    [ -s "$scratch/check.err" ] && sed 's/^/  /' "$scratch/check.err"
    [ "$ckrc" = 0 ] || failed "the end check failed (exit code $ckrc)"
    # The locks: every instance's locks.dat and the registry's hold the last
    # acknowledged change of each name (10 s to agree).
    for k in $(seq 20); do
        lp=$(lock_problems)
        [ -z "$lp" ] && break
        sleep 0.5
    done
    if [ -n "$lp" ]; then
        failed "the locks differ:"
        sed 's/^/  /' <<<"$lp"
    else
        say "locks: $(radmin HLEN "$KEYS:locks") in the registry, the same in every locks.dat, each name's last acknowledged change"
    fi
    say "registry: $(rcli HLEN "$KEYS:zones") zones in Redis, $(sed -n 's/.* listed=\([0-9]*\).*/\1/p' "$scratch/check.out") listed"
    for i in 0 1 2; do
        local c=$scratch/i$i/console.out
        say "instance $i: $(grep -ac '^=== started' "$c") starts, lost Redis $(grep -ac '^REGISTRY: lost ' "$c") times," \
            "back $(grep -ac '^REGISTRY: back at ' "$c"), joined $(grep -ac '^REGISTRY: joined ' "$c")," \
            "could not reach it at a start $(grep -ac '^REGISTRY: cannot reach ' "$c"); $(grep -ac '^REGISTRY OVERRULED' "$c") overruled," \
            "$(grep -ac '^ZONE POSTED:$' "$c") posted, $(grep -ac '^Zone Removed:$' "$c") removed"
        grep -aq '^REGISTRY: not joining' "$c" && failed "instance $i refused to join: $(grep -a '^REGISTRY: not joining' "$c" | head -1)"
    done
    say "faults: ${N[redis]:-0} Redis restarts, ${N[kill]:-0} instance kills, ${N[partition]:-0} partitions, ${N[hold]:-0} holds," \
        "${N[flush]:-0} flushes$([ "$FO" = 1 ] && echo ", ${N[failover]:-0} Sentinel failovers (${N[failover_lag]:-0} to a replica without the last writes, ${N[lacked]:-0} changes lacked in all)");" \
        "${N[lock]:-0} locks and ${N[unlock]:-0} unlocks acknowledged"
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
post_rate() { field rate "$("$load" post --port "${ZP[$1]}" --names 64 --prefix pz --duration "$D" "${@:2}" 2>/dev/null)"; }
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
            # Every post a new player count: each one goes to the registry.
            v=$(post_rate "$i" --vary); add "vary/$cfg" "${v:-0}"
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
    printf '%-58s %10.0f %10.0f %6s\n' "posts/s, each with a new player count, sharing on / off" \
        "$(median "${S[vary/on]}")" "$(median "${S[vary/off]}")" "$(ratio "$(median "${S[vary/on]}")" "$(median "${S[vary/off]}")")"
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
