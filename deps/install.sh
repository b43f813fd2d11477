#!/bin/sh
# Install the Debian packages the project needs and the machine lacks:
#   deps/install.sh          what building and running need (deps/build.txt)
#   deps/install.sh test     that and what the tests need (deps/test.txt)
# As root it runs apt-get itself; otherwise through sudo. Only apt runs as
# root: the build and the server run as the user.
set -eu
here=$(dirname "$0")
lists="$here/build.txt"
[ "${1:-}" = test ] && lists="$lists $here/test.txt"
need=""
for p in $(cat $lists | sed 's/#.*//'); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "installing:$need"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
