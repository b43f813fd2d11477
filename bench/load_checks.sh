#!/usr/bin/env bash
# Load checks of vxdirsrv, each against a fresh server of its own:
#   a  overload: 65 hosts hold every connection, a 66th is refused ("USERS
#      Overloaded! Too many users!"); the 65 fall silent and the 66th,
#      asking once a second, is let in within 21 s            (about 30 s)
#   b  flood: 30 s of echo requests and junk from 200 addresses as fast as one
#      thread sends them; the version query under 100 ms at p99, every
#      ten-second sweep at most 1 s late; afterwards the table empties, no
#      zone-list file is left and the descriptors are back      (about 75 s)
#   c  names: 5,000 zone posts with over-long names at 1,000 per second
#      against the terminal screen in a pseudo-terminal (tmux), nobody
#      pressing OK: at most 8 boxes open, the rest on stderr; the server
#      stays alive and answers                                   (about 10 s)
#
#   bench/load_checks.sh [BUILD_DIR] [--only a|b|c] [--scratch DIR] [--keep]
#
# BUILD_DIR (default build/) must hold vxdirsrv and bench/vxsoak; c needs
# tmux. Prints each check's figures and PASS or FAIL, exit code 0 when all
# pass. Loopback only, spare ports, a scratch directory removed at the end
# (unless --keep); every process started here is stopped on exit.
set -u
. "$(dirname "$0")/lib.sh"
only="abc" keep=0 scratch_base=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
    case "$1" in
    --only) only=$2; shift ;;
    --scratch) scratch_base=$2; shift ;;
    --keep) keep=1 ;;
    *) other_arg "$1" ;;
    esac
    shift
done
use_build srv=vxdirsrv soak=bench/vxsoak

make_scratch vxload_checks
tmux_sock="vxsoak-$$"
tmux_used=0
cleanup() {
    stop_all
    # Our own tmux server, on its own socket.
    [ "$tmux_used" = 1 ] && tmux -L "$tmux_sock" kill-server 2>/dev/null
    drop_scratch
}

pick_ports() {
    free_ports 3
    ports=(--client-port $b --zone-port $((b + 1)) --control-port $((b + 2)))
    envports="$b,$((b + 1)),$((b + 2))"
}
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# Kernel drop counter of the socket bound to port $1 (its receive buffer was full).
drops_of() {
    local hex
    hex=$(printf ':%04X ' "$1")
    awk -v h="$hex" 'index($2 " ", h) { d += $NF } END { print d + 0 }' /proc/net/udp
}

results=()
verdict() { # verdict NAME FAILS...
    local name=$1
    shift
    if [ $# -eq 0 ]; then
        echo "load_checks.sh: $name: PASS"
        results+=("$name PASS")
    else
        for f in "$@"; do echo "load_checks.sh: $name: FAIL: $f"; done
        results+=("$name FAIL")
    fi
}

# Start a plain-mode server in $scratch/NAME with its console to OUT (a file
# or a FIFO). Sets SRV and dir.
start_plain() {
    dir=$scratch/$1
    mkdir -p "$dir/tmp"
    (cd "$dir" && exec env VXDIRSRV_UI=plain VXDIRSRV_PORTS="$envports" TMP="$dir/tmp" \
        "$srv" </dev/null >"$2" 2>&1) &
    SRV=$!
    pids+=("$SRV")
}

echo "load_checks.sh: load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ------------------------------------------------------------------ a
if [[ $only == *a* ]]; then
    pick_ports
    start_plain overload "$scratch/overload/console.out"
    fails=()
    if ! "$soak" ready "${ports[@]}"; then
        fails+=("the server did not come up")
    else
        timeout 90 "$soak" overload "${ports[@]}" || fails+=("vxsoak overload failed (see its line)")
        n=$(grep -ac '^USERS Overloaded! Too many users!$' "$dir/console.out")
        [ "$n" -ge 1 ] || fails+=("no \"USERS Overloaded! Too many users!\" line on the console")
        echo "load_checks.sh: a: console: $n overload lines, last count line: $(grep -a ' Connections established\.$' "$dir/console.out" | tail -1)"
    fi
    stop_pid "$SRV"
    forget_pid "$SRV"
    verdict "a overload" "${fails[@]}"
fi

# ------------------------------------------------------------------ b
if [[ $only == *b* ]]; then
    pick_ports
    mkdir -p "$scratch/flood"
    fifo=$scratch/flood/console.fifo
    mkfifo "$fifo"
    # vxsoak opens the FIFO first: it reads the console while it floods.
    "$soak" flood "${ports[@]}" --console "$fifo" --console-copy "$scratch/flood/console.copy" \
        >"$scratch/flood/vxsoak.out" &
    VX=$!
    pids+=("$VX")
    start_plain flood "$fifo"
    fails=()
    if ! "$soak" ready "${ports[@]}"; then
        fails+=("the server did not come up")
    else
        fd0=$(fds "$SRV") drops0=$(drops_of "$b")
        if ! wait_gone "$VX" 240 0.5; then
            fails+=("vxsoak flood did not end in 120 s")
            stop_pid "$VX"
        fi
        wait "$VX" || fails+=("vxsoak flood failed (see its lines)")
        forget_pid "$VX"
        cat "$scratch/flood/vxsoak.out"
        kill -0 "$SRV" 2>/dev/null || fails+=("the server is gone")
        "$soak" ready "${ports[@]}" --seconds 2 || fails+=("no version reply after the flood")
        fd1=$(fds "$SRV")
        [ "$fd1" = "$fd0" ] || fails+=("descriptors: $fd0 before, $fd1 after")
        left=$(find "$dir/tmp" -name 'ds*.$$$' | wc -l)
        [ "$left" = 0 ] || fails+=("$left zone-list files left")
        echo "load_checks.sh: b: datagrams dropped by the kernel at the client port (buffer full):" \
            "$(($(drops_of "$b") - drops0)); descriptors $fd0 -> $fd1, zone-list files left: $left," \
            "VmRSS $(awk '/^VmRSS:/ { print $2 }' "/proc/$SRV/status" 2>/dev/null) kB"
    fi
    # Nobody reads the FIFO any more: the server's last lines would block it.
    stop_pid "$SRV"
    forget_pid "$SRV"
    verdict "b flood" "${fails[@]}"
fi

# ------------------------------------------------------------------ c
if [[ $only == *c* ]]; then
    fails=()
    if ! command -v tmux >/dev/null; then
        verdict "c names" "tmux is not installed"
    else
        pick_ports
        dir=$scratch/names
        mkdir -p "$dir/tmp"
        tmux_used=1
        # The terminal screen in a pseudo-terminal nobody types into; its
        # stderr (the boxes over the limit) to a file.
        tmux -L "$tmux_sock" -f /dev/null new-session -d -s names -x 120 -y 40 \
            "cd '$dir' && echo \$\$ >server.pid && exec env VXDIRSRV_UI=curses VXDIRSRV_PORTS=$envports TMP='$dir/tmp' TERM=xterm '$srv' 2>stderr.txt"
        for _ in $(seq 100); do
            [ -s "$dir/server.pid" ] && break
            sleep 0.05
        done
        SRV=$(cat "$dir/server.pid" 2>/dev/null)
        if [ -z "$SRV" ] || ! "$soak" ready "${ports[@]}"; then
            fails+=("the server did not come up in tmux")
        else
            timeout 60 "$soak" names "${ports[@]}" --count 5000 --rate 1000 || fails+=("vxsoak names failed (see its line)")
            kill -0 "$SRV" 2>/dev/null || fails+=("the server is gone")
            warn=$(grep -ac 'SECURITY WARNING!! The Zone name is too long' "$dir/stderr.txt")
            err=$(grep -ac 'SECURITY ERROR sent from IP: 127\.0\.0\.2' "$dir/stderr.txt")
            # Eight boxes stay open on the screen; every later post has both
            # its boxes on stderr.
            [ "$warn" = 4992 ] && [ "$err" = 4992 ] ||
                fails+=("stderr holds $warn warnings and $err sender lines, 4992 each expected")
            screen=$(tmux -L "$tmux_sock" capture-pane -p -t names 2>/dev/null)
            grep -q 'SECURITY WARNING' <<<"$screen" || fails+=("no box on the screen")
            echo "load_checks.sh: c: stderr: $warn warnings, $err sender lines; screen:"
            sed -n '1,40p' <<<"$screen" | grep -v '^ *$' | head -14
            # A clean quit still works with the boxes open.
            kill -TERM "$SRV" 2>/dev/null
            if ! wait_gone "$SRV" 60 0.05; then
                fails+=("SIGTERM did not end the server within 3 s")
                kill -KILL "$SRV" 2>/dev/null
            fi
        fi
        tmux -L "$tmux_sock" kill-server 2>/dev/null
        tmux_used=0
        verdict "c names" "${fails[@]}"
    fi
fi

echo "load_checks.sh: load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in "${results[@]}"; do
    case "$r" in *FAIL) echo "load_checks.sh: ${results[*]}"; echo FAIL; exit 1 ;; esac
done
echo PASS
