#!/bin/bash
# The page's tests: the module in node against the Linux build on the round-trip archives, a
# ZIP, PACK and SPAK archive and a damaged one, each with no option and with every conversion
# option, and the sample and the image fixtures in the other pack modes; the output file system
# on an archive that keeps many spill files open; then the page in Debian's headless Chromium
# (PAKMILL_SKIP_BROWSER=1 leaves it out).
#   run_tests.sh LINUX-BUILD-DIR SITE-DIR
set -euo pipefail
build=$1
site=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck source=../../tests/cli/roundtrip_fixtures.sh
. "$root/tests/cli/roundtrip_fixtures.sh"
cd "$work"
zips=$(make_roundtrip_fixtures "$build/tools/pakgen")
"$build/tools/pakgen" zip zip.wad >/dev/null
"$build/tools/pakgen" pack pack.wad >/dev/null
"$build/tools/pakgen" spak spak.wad >/dev/null
# Every image fixture of the unit tests (every format the converters read, damaged ones too, and
# the PFM files whose scale's sign gives their byte order), as a ZIP named .wad.
python3 - "$root/tests/fixtures/imaging" images.wad <<'PYEOF'
import os, sys, zipfile
src, out = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as zf:
    for root, _, files in sorted(os.walk(src)):
        for f in sorted(files):
            if not f.endswith((".md", ".f32", ".ref")):
                zf.write(os.path.join(root, f), os.path.relpath(os.path.join(root, f), src))
PYEOF
# Many spill files open at once: 28 entries of 1 MiB (hex digits, which deflate to about half)
# whose content 28 later entries share, so that each first one's packed data waits for its
# second in a file (a PACK archive whose records point twice at each piece of data).
python3 - shared.wad <<'PYEOF'
import os, struct, sys
pieces = [os.urandom(1 << 19).hex().encode() for _ in range(28)]
data, offsets = bytearray(12), []
for p in pieces:
    offsets.append(len(data))
    data += p
records = b"".join((folder + "piece%02d.bin" % i).encode().ljust(56, b"\0") + struct.pack("<II", offsets[i], len(p))
                   for folder in ("", "again/") for i, p in enumerate(pieces))
data[0:12] = b"PACK" + struct.pack("<ii", len(data), len(records))
open(sys.argv[1], "wb").write(data + records)
PYEOF
# A damaged archive: the sample cut short in its data.
head -c "$(($(stat -c %s sample.wad) * 2 / 3))" sample.wad >damaged.wad
inputs="sample.wad zip.wad pack.wad spak.wad images.wad damaged.wad"
for z in $zips; do inputs="$inputs $z"; done

echo "== the module in node"
# shellcheck disable=SC2086
node --no-experimental-fetch "$here/node_test.js" "$site" "$build/pakmill" "$work" $inputs
echo "== the output file system in node"
node --no-experimental-fetch "$here/opfsfs_test.js" "$site" "$build/pakmill" "$work" shared.wad

[ "${PAKMILL_SKIP_BROWSER:-0}" = 1 ] && exit 0
echo "== the page in headless Chromium"
npmdir="$root/build-web/npm"
mkdir -p "$npmdir"
cp "$root/web/package.json" "$root/web/package-lock.json" "$npmdir/"
if ! cmp -s "$root/web/package-lock.json" "$npmdir/node_modules/.package-lock.json" 2>/dev/null; then
  (cd "$npmdir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi
NODE_PATH="$npmdir/node_modules" node "$here/browser_test.js" "$site" "$build/pakmill" "$work" \
  "$root/build-web/test-artifacts" "$work/shared.wad" sample.wad python.zip damaged.wad
