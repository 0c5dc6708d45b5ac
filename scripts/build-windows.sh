#!/bin/sh
# Builds the native 64-bit Windows pakmill.exe on this (Debian) machine, and the package
# build-win/pakmill-VERSION-win64.zip (the executable, the READMEs, the libraries' licence texts).
# Installs what is missing first: the MinGW-w64 cross compiler, Wine, and the libraries built
# from Debian's source packages (scripts/setup-windows.sh). A Linux Release build in build/
# provides the archive generator for the tests and the reference for the byte-identity check.
#
#   ./scripts/build-windows.sh          build and package
#   ./scripts/build-windows.sh --test   also run the tests under Wine
#
# PAKMILL_JOBS sets the parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${PAKMILL_JOBS:-$(nproc)}

./scripts/setup.sh
prefix=$(./scripts/setup-windows.sh | tail -n 1)
build_start=$(date +%s)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"$jobs" pakmill pakgen
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPAKMILL_WIN_PREFIX="$prefix" -DPAKMILL_HOST_BUILD="$root/build" >/dev/null
ninja -C build-win -j"$jobs"

(cd build-win && cpack -G ZIP >/dev/null)
package=$(ls build-win/pakmill-*-win64.zip)
listing=$(unzip -Z1 "$package")
for f in pakmill.exe README.md README-Windows.txt licenses/libjpeg-turbo/LICENSE.md licenses/giflib/COPYING \
  licenses/libdeflate/COPYING licenses/zopfli/COPYING licenses/zlib/copyright licenses/mingw-w64/copyright; do
  echo "$listing" | grep -q "/$f\$" || { echo "pakmill: $package lacks $f" >&2; exit 1; }
done
echo "== $package, built in $(($(date +%s) - build_start)) s"

[ "${1:-}" = --test ] || exit 0

# A Wine prefix of the build's own. The Wine server runs for the whole test run (each program
# would otherwise wait for one to start and stop), and the first start, which creates the prefix
# and its background services, happens with its output detached: services that inherited the
# test runner's pipes would keep it waiting for ever.
export WINEPREFIX="$root/build-win/wineprefix" WINEDEBUG=-all
wineserver=/usr/lib/wine/wineserver
$wineserver -p </dev/null >/dev/null 2>&1 || true  # "already running" is fine
trap '$wineserver -k 2>/dev/null || true' EXIT
LC_ALL=C.UTF-8 /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 || true
# Under heavy load a run under Wine has now and then ended with status 1 and printed nothing,
# then passed when repeated; a test that fails twice fails for real.
ctest --test-dir build-win -j"$jobs" --output-on-failure --repeat until-pass:2
