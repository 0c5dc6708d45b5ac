#!/bin/sh
# Installs the Debian packages pakmill needs to build and test, when any is missing; with
# --bench also the peers bench/modes.sh compares with (pigz; zip and 7-Zip are there already)
# and optipng for the PNG comparison.
# Runs as root (or through sudo when it is available). `file` is what CPack needs to build the
# .deb, `man-db` what `man pakmill` needs.
set -eu

PACKAGES="cmake ninja-build g++ clang zlib1g-dev libdeflate-dev libisal-dev libzopfli-dev libjpeg62-turbo-dev libgif-dev
libpng-dev libgtest-dev libbenchmark-dev zip unzip p7zip-full python3 python3-pil pngcheck mandoc dpkg-dev time
file man-db"
[ "${1:-}" = --bench ] && PACKAGES="$PACKAGES pigz optipng"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

echo "pakmill setup: installing$missing" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
