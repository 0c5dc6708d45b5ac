#!/bin/bash
# Round trips through the real binary: a ZIP that pakmill wrote, renamed to .wad, converts into
# the same archive byte for byte; ZIPs made by Info-ZIP zip and by Python's zipfile, with
# Cyrillic names, convert into archives that hold the same files under the same names.
#
# The binary comes from $PAKMILL_BIN (default ./build/pakmill), the archive generator from
# $PAKGEN_BIN (default: tools/pakgen next to the binary).
set -u

bin=$(realpath "${PAKMILL_BIN:-./build/pakmill}")
gen=$(realpath "${PAKGEN_BIN:-$(dirname "$bin")/tools/pakgen}")
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export LC_ALL=C PYTHONIOENCODING=utf-8

failed=0
bad() {
  failed=$((failed + 1))
  echo "FAIL: $*"
}

# The names and contents of an archive as pakmill means them: the UTF-8 name of the Unicode Path
# field when there is one, otherwise the raw name (UTF-8 when flag bit 11 says so, else
# Windows-1251), one "name<TAB>sha1" line per entry, in order.
cat >entries.py <<'PYEOF'
import hashlib, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    for zi in zf.infolist():
        if zi.is_dir():
            continue
        raw = zi.orig_filename.encode("utf-8" if zi.flag_bits & 0x800 else "cp437")
        name = raw.decode("utf-8") if zi.flag_bits & 0x800 else raw.decode("cp1251")
        extra = zi.extra
        while len(extra) >= 4:
            hid, ln = struct.unpack("<HH", extra[:4])
            if hid == 0x7075 and ln > 5 and extra[4] == 1:
                name = extra[9:4 + ln].decode("utf-8")
            extra = extra[4 + ln:]
        print(name.replace("\\", "/") + "\t" + hashlib.sha1(zf.read(zi)).hexdigest())
PYEOF

# 1. pakmill's own output, converted again, is the same archive.
"$gen" sample sample.wad || exit 1
for opts in "" "--apng --tga --recompress --locase"; do
  # shellcheck disable=SC2086
  "$bin" $opts sample.wad first.pk3 >/dev/null 2>err || bad "first conversion ($opts): $(cat err)"
  cp first.pk3 again.wad
  # shellcheck disable=SC2086
  "$bin" $opts again.wad second.pk3 >/dev/null 2>err || bad "second conversion ($opts): $(cat err)"
  cmp -s first.pk3 second.pk3 || bad "pakmill's own archive does not convert into itself ($opts)"
done

# 2. Archives of other writers, with Cyrillic names and sub-folders.
mkdir -p src/Текстуры src/docs
printf 'stone wall texture data %.0s' $(seq 200) >src/Текстуры/Стена.dat
head -c 3000 /dev/urandom >src/docs/noise.bin
printf 'hello\n' >src/readme.txt
: >src/docs/empty.txt
(cd src && find . -type f | sort | sed 's|^\./||' | while read -r f; do
  printf '%s\t%s\n' "$f" "$(sha1sum <"$f" | cut -d' ' -f1)"; done) | sort >want.txt

check() {  # NAME ARCHIVE: converts ARCHIVE (as .wad) and compares with the source files
  cp "$2" "$1.wad"
  if ! "$bin" "$1.wad" "$1.pk3" >/dev/null 2>err; then
    bad "$1: conversion failed: $(cat err)"
    return
  fi
  $py entries.py "$1.pk3" | sort >got.txt
  cmp -s want.txt got.txt || { bad "$1: entries differ"; diff want.txt got.txt | head -10; }
}

if command -v zip >/dev/null 2>&1; then
  (cd src && zip -q -r -9 ../infozip.zip .)
  check infozip infozip.zip
  (cd src && find . -type f | sort | zip -q -@ -0 ../infozip-stored.zip)
  check infozip-stored infozip-stored.zip
fi
$py - <<'PYEOF'
import os, zipfile
for name, method in (("python.zip", zipfile.ZIP_DEFLATED), ("python-stored.zip", zipfile.ZIP_STORED)):
    with zipfile.ZipFile(name, "w", method) as zf:
        for root, _, files in os.walk("src"):
            for f in sorted(files):
                p = os.path.join(root, f)
                zf.write(p, os.path.relpath(p, "src"))
PYEOF
check python python.zip
check python-stored python-stored.zip

if [ "$failed" -ne 0 ]; then
  echo "$failed round-trip check(s) failed"
  exit 1
fi
echo "round trips: all passed"
