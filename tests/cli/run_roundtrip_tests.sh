#!/bin/bash
# Round trips through the real binary: a ZIP that pakmill wrote, renamed to .wad, converts into
# the same archive byte for byte; ZIPs made by Info-ZIP zip and by Python's zipfile, with
# Cyrillic names, convert into archives that hold the same files under the same names.
#
# The binary comes from $PAKMILL_BIN (default ./build/pakmill), the archive generator from
# $PAKGEN_BIN (default: tools/pakgen next to the binary); $PAKMILL_RUN, when set, is the command
# that runs the binary (Wine, for the Windows build). Every case runs on Windows too.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/cli/roundtrip_fixtures.sh
. "$here/roundtrip_fixtures.sh"
# shellcheck source=tests/cli/suite_setup.sh
. "$here/suite_setup.sh"
run=${PAKMILL_RUN:-}
export PYTHONIOENCODING=utf-8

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

zips=$(make_roundtrip_fixtures "$gen") || exit 1

# 1. pakmill's own output, converted again, is the same archive.
for opts in "" "--apng --tga --recompress --locase"; do
  # shellcheck disable=SC2086
  $run "$bin" $opts sample.wad first.pk3 >/dev/null 2>err || bad "first conversion ($opts): $(cat err)"
  cp first.pk3 again.wad
  # shellcheck disable=SC2086
  $run "$bin" $opts again.wad second.pk3 >/dev/null 2>err || bad "second conversion ($opts): $(cat err)"
  cmp -s first.pk3 second.pk3 || bad "pakmill's own archive does not convert into itself ($opts)"
done

# 2. Archives of other writers, with Cyrillic names and sub-folders, hold the same files under
# the same names once converted.
for z in $zips; do
  name=${z%.zip}
  cp "$z" "$name.wad"
  if ! $run "$bin" "$name.wad" "$name.pk3" >/dev/null 2>err; then
    bad "$name: conversion failed: $(cat err)"
    continue
  fi
  $py entries.py "$name.pk3" | sort >got.txt
  cmp -s want.txt got.txt || { bad "$name: entries differ"; diff want.txt got.txt | head -10; }
done

if [ "$failed" -ne 0 ]; then
  echo "$failed round-trip check(s) failed"
  exit 1
fi
echo "round trips: all passed"
