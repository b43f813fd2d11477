# Shell helpers shared by the bench scripts; each sources this file right
# after `set -u`:
#
#   . "$(dirname "$0")/lib.sh"
#
# and may then set: stop_tries (how many 50 ms waits stop_pid grants a
# process after TERM, default 60) and keep (1: leave the scratch directory).

me=$(basename "$0")
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../build"

# The options every script shares, for the last branch of its option loop:
# --help prints the comment block at the top of the script, any other option
# is refused, anything else is the build directory.
other_arg() {
    case "$1" in
    -h|--help) awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    -*) echo "$me: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
    esac
}

# use_build VAR=BINARY...: make $build absolute, check that it holds every
# BINARY (a path inside the build directory) and set each VAR to its full
# path; nothing is built here.
use_build() {
    local a
    build=$(cd "$build" 2>/dev/null && pwd) || { echo "$me: no build directory" >&2; exit 2; }
    for a in "$@"; do
        [ -x "$build/${a#*=}" ] || { echo "$me: $build/${a#*=} is missing; build first (cmake --build $build)" >&2; exit 2; }
        printf -v "${a%%=*}" '%s' "$build/${a#*=}"
    done
}

# make_scratch NAME: a scratch directory under $scratch_base, removed on
# exit (unless keep=1) after every process in $pids is stopped, also on
# Ctrl-C. A script with more to undo defines its own cleanup afterwards.
make_scratch() {
    scratch=$(mktemp -d "$scratch_base/$1.XXXXXX") || exit 2
    pids=()
    trap cleanup EXIT
    trap 'exit 130' INT TERM
}
cleanup() {
    stop_all
    drop_scratch
}
drop_scratch() {
    if [ "${keep:-0}" = 1 ]; then echo "$me: kept $scratch"; else rm -rf "$scratch"; fi
}

# wait_gone PID TRIES STEP: wait while PID lives, at most TRIES times STEP
# seconds; status 1 when it is still there.
wait_gone() {
    for _ in $(seq "$2"); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep "$3"
    done
    ! kill -0 "$1" 2>/dev/null
}

# Stop one process we started: TERM, a grace period, then KILL; reap it.
stop_pid() {
    local p=$1
    kill -TERM "$p" 2>/dev/null || { wait "$p" 2>/dev/null; return; }
    wait_gone "$p" "${stop_tries:-60}" 0.05
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
}
stop_all() {
    local p
    for p in "${pids[@]}"; do stop_pid "$p"; done
    pids=()
}
# Take a process out of $pids once it has been stopped or reaped.
forget_pid() {
    local p keep_=()
    for p in "${pids[@]}"; do [ "$p" != "$1" ] && keep_+=("$p"); done
    pids=("${keep_[@]}")
}

# free_ports N [FROM]: N consecutive UDP ports nobody listens on, starting at
# a random port in [FROM, FROM + 20000) (FROM default 20000); sets b to the
# first. After 50 tries it gives up: b is the last one tried, status 1.
port_free() { ! ss -Hlun "sport = :$1" 2>/dev/null | grep -q .; }
free_ports() {
    local n=$1 from=${2:-20000} k
    for _ in $(seq 50); do
        b=$((from + RANDOM % 20000))
        for ((k = 0; k < n; k++)); do port_free $((b + k)) || break; done
        [ "$k" = "$n" ] && return 0
    done
    return 1
}

# Wait until vxload ($load) gets an answer to a control query on port $1.
vxload_ready() {
    for _ in $(seq 100); do
        "$load" control --port "$1" --count 1 --duration 0.1 --timeout 0.1 >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}
