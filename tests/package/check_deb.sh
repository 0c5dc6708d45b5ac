#!/bin/sh
# Builds the Debian package from a finished build and checks that it carries the binary and the
# manual page.
set -eu
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
listing=$(dpkg-deb -c "$deb")
echo "$listing" | grep -q '\./usr/bin/pakmill$' || { echo "binary missing from $deb"; echo "$listing"; exit 1; }
echo "$listing" | grep -q '\./usr/share/man/man1/pakmill\.1' || { echo "manual missing from $deb"; echo "$listing"; exit 1; }
dpkg-deb -f "$deb" Package Version Depends
echo "ok: $(basename "$deb")"
