# shellcheck shell=sh disable=SC2034  # sets variables for the scripts that source it
# The common half of scripts/setup-web.sh and scripts/setup-windows.sh, for sourcing (POSIX sh):
# installing missing Debian packages, and building libraries from Debian's source packages into
# a cache, each rebuilt only when its Debian version changes.
#
# debsrc_init LABEL TARGET CACHE   the messages' prefix ("pakmill web setup"), what the libraries
#                                  are built for ("WebAssembly"), the cache folder; sets $cache,
#                                  $prefix (the cache's common prefix) and $jobs
# debsrc_install PACKAGE...        installs those of the packages that are missing
# build_lib NAME SOURCE DEV        runs build_NAME in the unpacked Debian source package SOURCE
#                                  ($src; "-" fetches nothing), in a scratch folder $work, unless
#                                  the version of the installed package DEV is built already

SUDO=""
[ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1 && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive

debsrc_init() {
  debsrc_label=$1
  debsrc_target=$2
  cache=$3
  mkdir -p "$cache"
  prefix="$cache/prefix"
  jobs=${PAKMILL_JOBS:-$(nproc)}
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_updated=""
apt_update() {
  [ -n "$apt_updated" ] && return 0
  $SUDO apt-get update -q >&2
  apt_updated=1
}

debsrc_install() {
  missing=""
  for p in "$@"; do installed "$p" || missing="$missing $p"; done
  [ -n "$missing" ] || return 0
  echo "$debsrc_label: installing$missing" >&2
  apt_update
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing >&2
}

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

# fetch SOURCE VERSION: unpacks Debian's source package (with Debian's patches) into $work and
# sets $src.
fetch() {
  # The exact version first; an index that has moved on since still has the package.
  (cd "$work" && { apt-get source -q "$1=$2" >&2 || apt-get source -q "$1" >&2; })
  for d in "$work"/*/; do src=${d%/}; done
}

# Each library is stamped with the version it was built from; its files go into the common prefix.
build_lib() {  # NAME SOURCE-PACKAGE DEV-PACKAGE
  ver=$(version "$3")
  stamp="$cache/$1-$(echo "$ver" | tr ':~' '__').done"
  [ -f "$stamp" ] && return 0
  echo "$debsrc_label: building $1 $ver for $debsrc_target" >&2
  work=$(mktemp -d "$cache/build.XXXXXX")
  [ "$2" = - ] || { enable_sources; fetch "$2" "$ver"; }
  "build_$1"
  rm -rf "$work"
  rm -f "$cache/$1"-*.done
  touch "$stamp"
}

# Builds that are the same for every target but for the compiler.

# install_libjpeg: libjpeg-turbo's static library (built in $work/build), its headers and its
# licence texts into the prefix.
install_libjpeg() {
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/libjpeg-turbo"
  cp "$work/build/libjpeg.a" "$prefix/lib/"
  cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$work/build/jconfig.h" "$prefix/include/"
  cp "$src/LICENSE.md" "$src/README.ijg" "$prefix/licenses/libjpeg-turbo/"
}

# build_giflib_with CC AR CFLAGS...: giflib builds with a Makefile that also wants to make tools
# and documentation; the library is its few C files.
build_giflib_with() {
  gif_cc=$1
  gif_ar=$2
  shift 2
  mkdir -p "$prefix/include" "$prefix/lib" "$prefix/licenses/giflib" "$work/obj"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    [ -f "$src/$f.c" ] || continue
    "$gif_cc" "$@" -c "$src/$f.c" -I"$src" -o "$work/obj/$f.o"
  done
  rm -f "$prefix/lib/libgif.a"
  "$gif_ar" rcs "$prefix/lib/libgif.a" "$work"/obj/*.o
  cp "$src/gif_lib.h" "$prefix/include/"
  cp "$src/COPYING" "$prefix/licenses/giflib/"
}

# build_zopfli_with CC AR CFLAGS...: the library is the C files of src/zopfli without the
# command-line tool.
build_zopfli_with() {
  zopfli_cc=$1
  zopfli_ar=$2
  shift 2
  mkdir -p "$prefix/include/zopfli" "$prefix/lib" "$prefix/licenses/zopfli" "$work/obj"
  for f in "$src"/src/zopfli/*.c; do
    case $(basename "$f") in zopfli_bin.c) continue ;; esac
    "$zopfli_cc" "$@" -c "$f" -o "$work/obj/$(basename "$f" .c).o"
  done
  rm -f "$prefix/lib/libzopfli.a"
  "$zopfli_ar" rcs "$prefix/lib/libzopfli.a" "$work"/obj/*.o
  cp "$src"/src/zopfli/*.h "$prefix/include/zopfli/"
  cp "$src/COPYING" "$prefix/licenses/zopfli/"
}
