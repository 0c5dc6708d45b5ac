#!/bin/sh
# Builds pakmill for the browser: the core as a WebAssembly module and the page around it, as a
# static folder build-web/site/ that any static host can serve, and build-web/pakmill-web-VERSION.zip
# of it. Installs what is missing first (Debian's emscripten, and the libraries built from
# Debian's source packages: scripts/setup-web.sh). Nothing is downloaded but Debian packages,
# and for the tests the npm package puppeteer-core (never a browser: Debian's Chromium runs).
#
#   ./scripts/build-web.sh          build and package
#   ./scripts/build-web.sh --test   also run the tests: the module in node against the Linux
#                                   build, and the page in headless Chromium
#
# PAKMILL_JOBS sets the parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${PAKMILL_JOBS:-$(nproc)}
# emscripten's tools are node programs whose modules are Debian's, outside node's own path.
export NODE_PATH=/usr/share/nodejs

[ "${1:-}" = --test ] || export PAKMILL_WEB_NO_BROWSER=1
./scripts/setup.sh
prefix=$(./scripts/setup-web.sh | tail -n 1)
build_start=$(date +%s)

emcmake cmake -S . -B build-web -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DPAKMILL_TOOLS=OFF \
  -DCMAKE_FIND_ROOT_PATH="$prefix" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
ninja -C build-web -j"$jobs" pakmill_web

site=build-web/site
rm -rf "$site"
mkdir -p "$site/licenses"
cp web/index.html web/style.css web/app.js web/worker.js web/convert.js web/opfsfs.js "$site/"
cp build-web/src/web/pakmill-core.js build-web/src/web/pakmill-core.wasm "$site/"
cp README.md "$site/"
cp -r "$prefix/licenses/." "$site/licenses/"
mkdir -p "$site/licenses/emscripten"
cp /usr/share/doc/emscripten/copyright "$site/licenses/emscripten/copyright"
version=$(sed -n 's/^project(pakmill VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
package="build-web/pakmill-web-$version.zip"
rm -f "$package"
(cd build-web && mv site "pakmill-web-$version" && zip -q -r "$root/$package" "pakmill-web-$version" \
  && mv "pakmill-web-$version" site)
echo "== $package ($(wc -c <build-web/site/pakmill-core.wasm) bytes of WebAssembly," \
  "$(gzip -9 <build-web/site/pakmill-core.wasm | wc -c) gzipped), built in $(($(date +%s) - build_start)) s"

[ "${1:-}" = --test ] || exit 0

# The Linux build provides the archive generator and the reference outputs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"$jobs" pakmill pakgen
./web/tests/run_tests.sh "$root/build" "$root/$site"
