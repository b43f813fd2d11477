#!/usr/bin/env bash
# The package's round trip, as root on a machine without a running systemd:
# install the .deb with apt, verify its units (Type=notify with a watchdog),
# check its conffiles (the settings file with VXDIRSRV_PUBLIC=1, the
# logrotate file), run the installed server the way its unit's ExecStart
# line and settings would (plain mode, an unprivileged user, the state
# directory as working directory, the settings file read) on loopback ports,
# ask it for its version on the control port, type a command through
# vxdirsrv-ctl, read its manual page, stop it with SIGTERM, remove the
# package (the conffiles stay), then purge it and check that nothing of it
# is left but the state directory.
#   packaging/roundtrip.sh PATH/TO/vxdirsrv_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
fail() { echo "roundtrip: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive

dpkg -s vxdirsrv >/dev/null 2>&1 && fail "vxdirsrv is installed already"
apt-get install -y -qq "$deb" >/dev/null
unit=/lib/systemd/system/vxdirsrv.service
[ -f "$unit" ] && [ -f /lib/systemd/system/vxdirsrv@.service ] || fail "units missing"

for u in "$unit" /lib/systemd/system/vxdirsrv@.service; do
  grep -qx Type=notify "$u" && grep -qx 'WatchdogSec=30s' "$u" || fail "$u is no Type=notify unit with a watchdog"
  grep -qx 'EnvironmentFile=-/etc/vxdirsrv/vxdirsrv.env' "$u" || fail "$u does not read the settings file"
done
if command -v systemd-analyze >/dev/null; then
  scratch=$(mktemp -d)
  cp /lib/systemd/system/vxdirsrv@.service "$scratch/vxdirsrv@rt.service"
  SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$unit" "$scratch/vxdirsrv@rt.service"
  rm -rf "$scratch"
  echo "roundtrip: both units verified (Type=notify, WatchdogSec=30s)"
fi

# The conffiles: the settings the units read, safe on a public address, and
# the logs' rotation, which logrotate reads without complaint.
envfile=/etc/vxdirsrv/vxdirsrv.env
rotate=/etc/logrotate.d/vxdirsrv
conffiles=$(dpkg-query -W -f='${Conffiles}\n' vxdirsrv)
for f in "$envfile" "$rotate"; do
  [ -f "$f" ] || fail "$f is not installed"
  grep -q "^ $f " <<<"$conffiles" || fail "$f is not a conffile: $conffiles"
done
grep -qx 'VXDIRSRV_PUBLIC=1' "$envfile" || fail "$envfile does not set VXDIRSRV_PUBLIC=1"
grep -qx '#VXDIRSRV_HTTP=127.0.0.1:[0-9]*' "$envfile" && grep -qx '#VXDIRSRV_METRICS=127.0.0.1:[0-9]*' "$envfile" ||
  fail "$envfile does not show the web side on loopback"
grep -q 'SIGUSR1' "$rotate" || fail "$rotate does not make the server reopen its logs"
if command -v logrotate >/dev/null; then
  logrotate -d -s "$(mktemp -u)" "$rotate" >/dev/null 2>&1 || fail "logrotate does not read $rotate"
fi
dpkg-query -W -f='${Depends}' vxdirsrv | grep -q libsystemd0 || fail "no dependency on libsystemd0"
echo "roundtrip: conffiles $envfile (VXDIRSRV_PUBLIC=1) and $rotate installed"

# The command line and the settings the unit gives the server.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
[ "${exec_line%% *}" = /usr/bin/vxdirsrv ] || fail "ExecStart is $exec_line"
state=/var/lib/vxdirsrv
run=$(mktemp -d)
mkdir -p "$state" "$run/tmp"
chown nobody:nogroup "$state" "$run" "$run/tmp"
base=$((30000 + RANDOM % 20000))
ports="$base,$((base + 1)),$((base + 2))"
# The settings file's lines, as EnvironmentFile= reads them.
mapfile -t settings < <(grep -E '^[A-Z_]+=' "$envfile")
cd "$state"
setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin VXDIRSRV_UI=plain VXDIRSRV_CONTROL_SOCKET="$run/control" TMP="$run/tmp" \
  "${settings[@]}" VXDIRSRV_PORTS="$ports" $exec_line </dev/null >"$run/console.log" 2>&1 &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT

# "," on the control port is answered with the version.
answer=""
for _ in $(seq 50); do
  exec 3<>/dev/udp/127.0.0.1/$((base + 2))
  printf , >&3
  answer=$(timeout 0.2 head -c 9 <&3 || true)
  exec 3<&-
  [ "$answer" = "VORK 1.08" ] && break
  sleep 0.1
done
[ "$answer" = "VORK 1.08" ] || { cat "$run/console.log"; fail "no version answer on the control port"; }
echo "roundtrip: the installed server answers: $answer"

said=$(vxdirsrv-ctl -s "$run/control" unlock Nobody)
[ "$said" = "Name is not locked!" ] || fail "vxdirsrv-ctl said: $said"
man vxdirsrv 2>/dev/null | grep -q "directory server" || fail "man vxdirsrv shows no manual"
[ "$(vxdirsrv --version)" = "vxdirsrv $(dpkg-query -W -f='${Version}' vxdirsrv) (protocol version 1.08)" ] ||
  fail "--version says $(vxdirsrv --version)"

kill -TERM $pid
rc=0
wait $pid || rc=$?
trap - EXIT
[ $rc -eq 0 ] || fail "the server ended with $rc on SIGTERM"
grep -q "INIT: Winsock OK." "$run/console.log" || fail "no console"

# Removed, the package keeps the conffiles; purged, it leaves nothing but
# the state directory.
owned=$(dpkg -L vxdirsrv)
apt-get remove -y -qq vxdirsrv >/dev/null
[ -f "$envfile" ] && [ -f "$rotate" ] || fail "removing the package took its conffiles"
[ -e /usr/bin/vxdirsrv ] && fail "removing the package left the program"
apt-get purge -y -qq vxdirsrv >/dev/null
[ -e "$envfile" ] && fail "purging the package left $envfile"
left=""
for f in $owned; do
  [ -e "$f" ] || continue
  [ -d "$f" ] && dpkg -S "$f" >/dev/null 2>&1 && continue # shared with other packages
  [ -d "$f" ] && [ -n "$(ls -A "$f")" ] && continue       # holds other packages' files
  left="$left $f"
done
[ -z "$left" ] || fail "left behind:$left"
[ -d "$state" ] || fail "the state directory went too"
rm -rf "$run" "$state"
echo "roundtrip: installed, ran, answered, purged; only the state directory was left"
