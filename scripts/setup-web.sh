#!/bin/sh
# Installs what the browser build needs (Debian's emscripten, and for the page's tests Debian's
# Chromium and npm), then builds the libraries pakmill links — zlib, libdeflate, libjpeg-turbo
# (without its SIMD code, which has no WebAssembly form), giflib and zopfli — from Debian's source
# packages, as static WebAssembly libraries, into a cache outside the source tree:
#   ${PAKMILL_WEB_CACHE:-$HOME/.cache/pakmill-web}/prefix
# emscripten's own ports would download their sources at build time; these come from the same
# Debian mirror as everything else. A library is rebuilt only when its Debian version changes.
# Prints the prefix that holds them.
set -eu
cd "$(dirname "$0")/.."

# emscripten's tools are node programs whose modules are Debian's, outside node's own path.
export NODE_PATH=/usr/share/nodejs
. ./scripts/debsrc.sh
debsrc_init "pakmill web setup" WebAssembly "${PAKMILL_WEB_CACHE:-${HOME:-/root}/.cache/pakmill-web}"

PACKAGES="emscripten cmake ninja-build make dpkg-dev zlib1g-dev libdeflate-dev libjpeg62-turbo-dev libgif-dev libzopfli-dev zip"
[ "${PAKMILL_WEB_NO_BROWSER:-0}" = 1 ] || PACKAGES="$PACKAGES chromium"
# npm comes with some node packages and is a Debian package of its own with others.
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"
# shellcheck disable=SC2086
debsrc_install $PACKAGES

CFLAGS_WASM="-O2"

build_zlib() {
  # zlib's own configure script makes the static library only when told the compiler is not gcc.
  (cd "$src" && CC=emcc AR=emar RANLIB=emranlib CFLAGS="$CFLAGS_WASM" ./configure --static --prefix="$prefix" >&2 \
    && make -j"$jobs" libz.a >&2)
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/zlib"
  cp "$src/libz.a" "$prefix/lib/"
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  sed -n '/Copyright/,$p' "$src/README" >"$prefix/licenses/zlib/README"
}

build_libjpeg() {
  # The type sizes are given: CMake's probe of them runs a test program, which here reports
  # nonsense.
  emcmake cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF \
    -DHAVE_SIZE_T=TRUE -DSIZE_T=4 -DHAVE_UNSIGNED_LONG=TRUE -DUNSIGNED_LONG=4 >&2
  ninja -C "$work/build" -j"$jobs" jpeg-static >&2
  install_libjpeg
}

build_giflib() {
  # shellcheck disable=SC2086
  build_giflib_with emcc emar $CFLAGS_WASM
}

build_libdeflate() {
  make -C "$src" -j"$jobs" CC=emcc AR=emar CFLAGS="$CFLAGS_WASM" libdeflate.a >&2
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/libdeflate"
  cp "$src/libdeflate.a" "$prefix/lib/"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/COPYING" "$prefix/licenses/libdeflate/"
}

build_zopfli() {
  # With zopfli, --best writes the same small PNG images as the Linux build.
  # shellcheck disable=SC2086
  build_zopfli_with emcc emar $CFLAGS_WASM
}

build_lib zlib zlib zlib1g-dev
build_lib libjpeg libjpeg-turbo libjpeg62-turbo-dev
build_lib giflib giflib libgif-dev
build_lib libdeflate libdeflate libdeflate-dev
build_lib zopfli zopfli libzopfli-dev
echo "$prefix"
