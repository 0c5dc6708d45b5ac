#!/bin/sh
# Installs what the Windows build needs (the MinGW-w64 cross compiler, Wine to run what it
# builds, nasm for libjpeg-turbo's SIMD code), then builds the libraries that Debian has no
# MinGW package of — libjpeg-turbo, giflib, libdeflate, zopfli, and GoogleTest for the unit tests — from
# Debian's source packages, as static libraries, into a cache outside the source tree:
#   ${PAKMILL_WIN_CACHE:-$HOME/.cache/pakmill-win}/<package>-<version>/
# A library is rebuilt only when its Debian version changes. Prints the prefix that holds them.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_updated=""
apt_update() {
  [ -n "$apt_updated" ] && return 0
  $SUDO apt-get update -q >&2
  apt_updated=1
}

PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev mingw-w64-common wine64
nasm cmake ninja-build make dpkg-dev libjpeg62-turbo-dev libgif-dev libdeflate-dev libzopfli-dev libgtest-dev zip
unzip"
missing=""
for p in $PACKAGES; do installed "$p" || missing="$missing $p"; done
if [ -n "$missing" ]; then
  echo "pakmill windows setup: installing$missing" >&2
  apt_update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing >&2
fi

cache=${PAKMILL_WIN_CACHE:-${HOME:-/root}/.cache/pakmill-win}
mkdir -p "$cache"
prefix="$cache/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=${PAKMILL_JOBS:-$(nproc)}
cross=x86_64-w64-mingw32

# The version of a library's source is the version of its installed Linux development package.
version() { dpkg-query -W -f='${Version}' "$1"; }

# Adds deb-src entries made from the machine's own apt sources, once, when none exist.
enable_sources() {
  if ! grep -rqs '^\(Types:.*deb-src\|deb-src \)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      sed -n '/./{H;$!d};x;/\nTypes:[^\n]*\bdeb\b/p' "$f" | sed 's/^Types:.*/Types: deb-src/' \
        | $SUDO tee "/etc/apt/sources.list.d/pakmill-src-$(basename "$f")" >/dev/null
    done
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list | $SUDO tee /etc/apt/sources.list.d/pakmill-src.list >/dev/null
    fi
    apt_updated=""
  fi
  apt_update
}

# fetch SOURCE VERSION: unpacks Debian's source package (with Debian's patches) and sets $src.
fetch() {
  work=$(mktemp -d "$cache/build.XXXXXX")
  # The exact version first; an index that has moved on since still has the package.
  (cd "$work" && { apt-get source -q "$1=$2" >&2 || apt-get source -q "$1" >&2; })
  for d in "$work"/*/; do src=${d%/}; done
}

# Each library goes into its own stamped folder, then into the common prefix.
build_lib() {  # NAME SOURCE-PACKAGE DEV-PACKAGE
  ver=$(version "$3")
  stamp="$cache/$1-$(echo "$ver" | tr ':~' '__').done"
  [ -f "$stamp" ] && return 0
  echo "pakmill windows setup: building $1 $ver for Windows" >&2
  [ "$2" = - ] || { enable_sources; fetch "$2" "${ver}"; }
  "build_$1"
  [ "$2" = - ] || rm -rf "$work"
  rm -f "$cache/$1"-*.done
  touch "$stamp"
}

build_libjpeg() {
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF >&2
  ninja -C "$work/build" -j"$jobs" install >&2
  mkdir -p "$prefix/licenses/libjpeg-turbo"
  cp "$src/LICENSE.md" "$src/README.ijg" "$prefix/licenses/libjpeg-turbo/"
}

build_giflib() {
  # giflib builds with a Makefile that also wants to make tools and documentation; the library
  # is its few C files.
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/giflib" "$work/obj"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    [ -f "$src/$f.c" ] || continue
    $cross-gcc-posix -O2 -c "$src/$f.c" -I"$src" -o "$work/obj/$f.o"
  done
  rm -f "$prefix/lib/libgif.a"
  $cross-ar rcs "$prefix/lib/libgif.a" "$work"/obj/*.o
  cp "$src/gif_lib.h" "$prefix/include/"
  cp "$src/COPYING" "$prefix/licenses/giflib/"
}

build_libdeflate() {
  make -C "$src" -j"$jobs" CC=$cross-gcc-posix AR=$cross-ar libdeflatestatic.lib >&2
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/libdeflate"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/COPYING" "$prefix/licenses/libdeflate/"
}

build_zopfli() {
  # The library is the C files of src/zopfli without the command-line tool.
  mkdir -p "$prefix/include/zopfli" "$prefix/lib" "$prefix/licenses/zopfli" "$work/obj"
  for f in "$src"/src/zopfli/*.c; do
    case $(basename "$f") in zopfli_bin.c) continue ;; esac
    $cross-gcc-posix -O2 -c "$f" -o "$work/obj/$(basename "$f" .c).o"
  done
  rm -f "$prefix/lib/libzopfli.a"
  $cross-ar rcs "$prefix/lib/libzopfli.a" "$work"/obj/*.o
  cp "$src"/src/zopfli/*.h "$prefix/include/zopfli/"
  cp "$src/COPYING" "$prefix/licenses/zopfli/"
}

build_gtest() {
  # libgtest-dev ships GoogleTest's source; only the unit tests link it.
  src=/usr/src/googletest
  work=$(mktemp -d "$cache/build.XXXXXX")
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON >&2
  ninja -C "$work/build" -j"$jobs" install >&2
  rm -rf "$work"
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
