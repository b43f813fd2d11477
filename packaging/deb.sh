#!/usr/bin/env bash
# Build the Debian package: a release build below /usr with Debian's
# hardening flags, then cpack -G DEB. The .deb lands in OUTDIR.
#   packaging/deb.sh [OUTDIR]      (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-deb}
# The changelog's newest entry is the release being packaged.
release=$(cat VERSION)
head -n 1 packaging/changelog | grep -q "^vxdirsrv ($release) " ||
  { echo "deb.sh: packaging/changelog has no entry for $release on top" >&2; exit 1; }
# All of Debian's hardening for a network daemon: PIE, full RELRO, bindnow.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
  -DVX_SYSTEMD_UNITDIR=/lib/systemd/system -DVX_TESTS=OFF >/dev/null
cmake --build "$out" --target vxdirsrv vxdirsrv-ctl manpages changelog
(cd "$out" && cpack -G DEB >/dev/null)
ls "$out"/vxdirsrv_*.deb
# What it needs (computed from the binaries: libsystemd0 for readiness and
# the watchdog, libmicrohttpd, hiredis, ncurses) and its conffiles.
for deb in "$out"/vxdirsrv_*.deb; do
  echo "Depends: $(dpkg-deb -f "$deb" Depends)"
  echo "Conffiles: $(dpkg-deb -I "$deb" conffiles | tr '\n' ' ')"
done
