#!/usr/bin/env bash
# Prove the README's quick start on a fresh machine: a minimal Debian 12 root
# (debootstrap, from the mirror this machine's apt uses) that has only git and
# a clone of this checkout's HEAD, in which the README's two commands run as
# written: the first until the server answers "," on its control port, then
# SIGTERM; the second to its end. Run as root:
#   packaging/fresh-root.sh [--user] [--keep] [ROOTDIR]
# --user runs the commands as a user with sudo (sudo for apt only) instead of
# root; --keep leaves the root behind for a look.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
as_user=0 keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --user) as_user=1 ;;
    --keep) keep=1 ;;
    -*) echo "usage: $0 [--user] [--keep] [ROOTDIR]" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
root=${1:-/var/tmp/vx-fresh-root}
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: run as root (debootstrap, chroot)" >&2; exit 2; }
# Mounts of our own, invisible outside and gone with the script.
if [ -z "${VX_FRESH_NS:-}" ]; then
  args=()
  [ $as_user -eq 1 ] && args+=(--user)
  [ $keep -eq 1 ] && args+=(--keep)
  exec unshare --mount --propagation private env VX_FRESH_NS=1 bash "$0" "${args[@]}" "$root"
fi
[ -e "$root" ] && { echo "fresh-root: $root exists; remove it first" >&2; exit 2; }
log() { echo "fresh-root: $(date +%T) $*"; }

# The README's two commands, the lines of the quick start's sh block.
mapfile -t cmds < <(sed -n '/^## Quick start/,/^## /p' "$here/README.md" | sed -n '/^```sh/,/^```/p' | sed '1d;$d')
[ ${#cmds[@]} -eq 2 ] || { echo "fresh-root: the quick start should hold two commands" >&2; exit 1; }

# The mirror of this machine's apt.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

mounted=()
cleanup() {
  set +e
  # Whatever still runs inside the root ends with it.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}"; done
  [ $keep -eq 1 ] || rm -rf --one-file-system "$root"
}
trap cleanup EXIT
mnt() { mount "$@"; mounted+=("${@: -1}"); }

log "debootstrap bookworm from $mirror"
include=git
[ $as_user -eq 1 ] && include=git,sudo
debootstrap --variant=minbase --include=$include bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; exit 1; }
rm -f "$root.debootstrap.log"
mnt -t proc proc "$root/proc"
mnt -t sysfs sys "$root/sys"
mnt --bind /dev "$root/dev"
mnt --bind /dev/pts "$root/dev/pts"
mnt -t tmpfs -o mode=1777 shm "$root/dev/shm" # shared memory any user may use (chromium)
mnt -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"

if [ $as_user -eq 1 ]; then
  chroot "$root" useradd -m -s /bin/bash player
  echo "player ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/player"
  home=/home/player
  inroot() { chroot "$root" su - player -c "$1"; }
else
  home=/root
  inroot() { chroot "$root" bash -lc "$1"; }
fi
git clone -q "$here" "$root$home/vxdirsrv"
[ $as_user -eq 1 ] && chroot "$root" chown -R player: "$home/vxdirsrv"

log "first command: ${cmds[0]}"
setsid bash -c "$(declare -f inroot); root=$root; inroot 'cd ~/vxdirsrv && ${cmds[0]}'" </dev/null >"$root/first.log" 2>&1 &
first=$!
answered=0
for _ in $(seq 1800); do # half an hour at most
  kill -0 $first 2>/dev/null || break
  if exec 3<>/dev/udp/127.0.0.1/4988 2>/dev/null; then
    printf , >&3
    [ "$(timeout 0.5 head -c 9 <&3 2>/dev/null)" = "VORK 1.08" ] && answered=1
    exec 3<&-
  fi
  [ $answered -eq 1 ] && break
  sleep 0.5
done
kill -TERM -- -$first 2>/dev/null || true
wait $first || true
if [ $answered -ne 1 ]; then
  tail -n 40 "$root/first.log"
  log "FAILED: the first command did not bring up a server answering on port 4988"
  exit 1
fi
log "the server answered \"VORK 1.08\"; stopped with SIGTERM"

log "second command: ${cmds[1]}"
if ! inroot "cd ~/vxdirsrv && ${cmds[1]}" </dev/null >"$root/second.log" 2>&1; then
  tail -n 60 "$root/second.log"
  log "FAILED: the second command"
  exit 1
fi
grep -E 'tests passed|tests failed' "$root/second.log" | tail -n 1
log "both commands of the quick start work on a fresh Debian 12 root"
