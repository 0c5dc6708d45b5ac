#!/bin/bash
# The deflate modes through the real binary: --fast and --best archives hold the same files as
# the default's (also with the converters on), are the same bytes at one thread and at several,
# pass --verify and an independent check, and entries larger than a chunk are joined into one
# valid stream; the default archive is the same whatever --fast or --best runs did before.
#
# The binary comes from $PAKMILL_BIN (default ./build/pakmill), the archive generator from
# $PAKGEN_BIN (default: tools/pakgen next to the binary). Needs /usr/bin/python3 with Pillow.
set -u

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/cli/suite_setup.sh
. "$here/suite_setup.sh"
$py -c 'import PIL' 2>/dev/null || { echo "SKIP: /usr/bin/python3 has no Pillow"; exit 0; }

# Name and SHA-1 of every entry, in order; of a PNG the SHA-1 of its decoded RGBA frames, since
# --best writes other (smaller) files of the same pixels.
cat >entries.py <<'PYEOF'
import hashlib, io, sys, zipfile
from PIL import Image, ImageSequence
with zipfile.ZipFile(sys.argv[1]) as zf:
    for zi in zf.infolist():
        data = zf.read(zi)
        if zi.orig_filename.endswith(".png"):
            h = hashlib.sha1()
            for frame in ImageSequence.Iterator(Image.open(io.BytesIO(data))):
                h.update(frame.convert("RGBA").tobytes())
            print(zi.orig_filename + "\tpixels " + h.hexdigest())
        else:
            print(zi.orig_filename + "\t" + hashlib.sha1(data).hexdigest())
PYEOF

# A ZIP input (pakmill reads it under .wad) with what the chunked packer must get right: entries
# of one chunk, of several, of a chunk and one byte, incompressible ones of several chunks
# (stored), empty and one-byte entries.
cat >mkinput.py <<'PYEOF'
import random, zipfile
from wordtext import word_text
rng = random.Random(7)
text = word_text(rng)
mib = 1 << 20
entries = [
    ("empty.txt", b""), ("one.txt", b"x"), ("small.txt", text(5000)),
    ("chunk.txt", text(mib)), ("chunkplus.txt", text(mib + 1)),
    ("five.txt", text(5 * mib + 12345)),
    ("mixed.bin", text(mib) + rng.randbytes(mib) + text(mib // 2)),
    ("noise.bin", rng.randbytes(3 * mib)),
]
with zipfile.ZipFile("input.wad", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for name, data in entries:
        z.writestr(name, data)
PYEOF
PYTHONPATH="$here" $py mkinput.py || exit 1
"$gen" bench images.wad 4 >/dev/null || exit 1

check_archive() {  # archive, label
  $py "$here/zipcheck.py" "$1" >/dev/null || bad "$2: the archive does not check"
  unzip -tqq "$1" >/dev/null 2>&1 || bad "$2: unzip -t fails"
}

for input in input.wad images.wad; do
  for opts in "" "--tga --recompress"; do
    label="$input${opts:+ $opts}"
    # shellcheck disable=SC2086
    "$bin" -j1 $opts "$input" ref.pk3 >ref.txt 2>err || { bad "$label: default run failed: $(cat err)"; continue; }
    $py entries.py ref.pk3 >want.txt
    for mode in --fast --best; do
      # shellcheck disable=SC2086
      "$bin" $mode -j1 $opts "$input" one.pk3 >one.txt 2>err || { bad "$label $mode -j1 failed: $(cat err)"; continue; }
      # shellcheck disable=SC2086
      "$bin" $mode -j4 $opts "$input" four.pk3 >four.txt 2>err || { bad "$label $mode -j4 failed: $(cat err)"; continue; }
      # shellcheck disable=SC2086
      "$bin" $mode -j3 --verify $opts "$input" verified.pk3 >/dev/null 2>err ||
        bad "$label $mode --verify failed: $(cat err)"
      cmp -s one.pk3 four.pk3 || bad "$label $mode: -j1 and -j4 archives differ"
      cmp -s one.txt four.txt || bad "$label $mode: -j1 and -j4 print differently"
      cmp -s one.pk3 verified.pk3 || bad "$label $mode: the verified archive differs"
      check_archive one.pk3 "$label $mode"
      $py entries.py one.pk3 >got.txt
      cmp -s want.txt got.txt || { bad "$label $mode: entries differ from the default's"; diff want.txt got.txt | head -5; }
      # Sizes differ, so do the lines; the count line does not.
      [ "$(tail -n 1 one.txt)" = "$(tail -n 1 ref.txt)" ] || bad "$label $mode: the count line differs"
    done
  done
done

# The modes make other bytes than the default, and the default stays what it was.
"$bin" -j2 input.wad default-after.pk3 >/dev/null 2>&1
"$bin" -j1 input.wad ref.pk3 >/dev/null 2>&1
cmp -s ref.pk3 default-after.pk3 || bad "the default archive changed between runs"
"$bin" --fast input.wad fast.pk3 >/dev/null 2>&1
cmp -s ref.pk3 fast.pk3 && bad "--fast made the default's bytes"
# Large entries are deflated in chunks; the incompressible one is still stored.
$py - <<'PYEOF' || bad "the chunked entries are not what they should be"
import sys, zipfile
with zipfile.ZipFile("fast.pk3") as z:
    info = {i.filename: i for i in z.infolist()}
    assert info["noise.bin"].compress_type == zipfile.ZIP_STORED, "noise.bin not stored"
    assert info["five.txt"].compress_type == zipfile.ZIP_DEFLATED
    assert info["five.txt"].compress_size < info["five.txt"].file_size // 2
PYEOF

# Under --best an animated texture is the same frames, in a file no larger.
"$gen" sample sample.wad >/dev/null || exit 1
"$bin" --best --apng sample.wad anim.pk3 >/dev/null 2>err || bad "--best --apng failed: $(cat err)"
"$bin" --apng sample.wad anim-ref.pk3 >/dev/null 2>&1
$py - <<'PYEOF' || bad "the animated textures of --best are not what they should be"
import io, zipfile
from PIL import Image, ImageSequence
best, ref = zipfile.ZipFile("anim.pk3"), zipfile.ZipFile("anim-ref.pk3")
animated = 0
for zi in ref.infolist():
    if not zi.filename.endswith(".png"):
        continue
    a, b = Image.open(io.BytesIO(ref.read(zi))), Image.open(io.BytesIO(best.read(zi.filename)))
    if getattr(a, "n_frames", 1) < 2:
        continue
    animated += 1
    fa = [f.convert("RGBA").tobytes() for f in ImageSequence.Iterator(a)]
    fb = [f.convert("RGBA").tobytes() for f in ImageSequence.Iterator(b)]
    assert fa == fb, zi.filename
    assert best.getinfo(zi.filename).file_size <= zi.file_size, zi.filename
assert animated > 0, "no animated texture in the sample"
PYEOF

# The help names the modes and says which one makes the reference bytes.
"$bin" --help >help.txt 2>&1
for word in --fast --best "only the default"; do
  grep -q -- "$word" help.txt || bad "the help does not mention \"$word\""
done

if [ "$failed" -ne 0 ]; then
  echo "$failed mode check(s) failed"
  exit 1
fi
echo "deflate modes: all passed"
