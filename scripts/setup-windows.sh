#!/bin/sh
# Installs what the Windows build needs (the MinGW-w64 cross compiler, Wine to run what it
# builds, nasm for libjpeg-turbo's SIMD code), then builds the libraries that Debian has no
# MinGW package of — libjpeg-turbo, giflib, libdeflate, zopfli, and GoogleTest for the unit tests — from
# Debian's source packages, as static libraries, into a cache outside the source tree:
#   ${PAKMILL_WIN_CACHE:-$HOME/.cache/pakmill-win}/prefix
# A library is rebuilt only when its Debian version changes. Prints the prefix that holds them.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

. ./scripts/debsrc.sh
debsrc_init "pakmill windows setup" Windows "${PAKMILL_WIN_CACHE:-${HOME:-/root}/.cache/pakmill-win}"

debsrc_install g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-common wine64 \
  nasm cmake ninja-build make dpkg-dev libjpeg62-turbo-dev libgif-dev libdeflate-dev libzopfli-dev libgtest-dev zip \
  unzip
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cross=x86_64-w64-mingw32

build_libjpeg() {
  # The static library alone: its tools and test programs are not needed.
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF >&2
  ninja -C "$work/build" -j"$jobs" jpeg-static >&2
  install_libjpeg
}

build_giflib() {
  build_giflib_with "$cross-gcc-posix" "$cross-ar" -O2
}

build_libdeflate() {
  make -C "$src" -j"$jobs" CC=$cross-gcc-posix AR=$cross-ar libdeflatestatic.lib >&2
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/libdeflate"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/COPYING" "$prefix/licenses/libdeflate/"
}

build_zopfli() {
  build_zopfli_with "$cross-gcc-posix" "$cross-ar" -O2
}

build_gtest() {
  # libgtest-dev ships GoogleTest's source; only the unit tests link it.
  src=/usr/src/googletest
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=OFF >&2
  ninja -C "$work/build" -j"$jobs" install >&2
}

build_lib libjpeg libjpeg-turbo libjpeg62-turbo-dev
build_lib giflib giflib libgif-dev
build_lib libdeflate libdeflate libdeflate-dev
build_lib zopfli zopfli libzopfli-dev
build_lib gtest - libgtest-dev

# The licence texts of what pakmill.exe contains besides the libraries above.
mkdir -p "$prefix/licenses/zlib" "$prefix/licenses/mingw-w64"
cp /usr/share/doc/libz-mingw-w64-dev/copyright "$prefix/licenses/zlib/copyright"
cp /usr/share/doc/mingw-w64-common/copyright "$prefix/licenses/mingw-w64/copyright"
echo "$prefix"
