#!/usr/bin/env bash
# Regenerates the fixtures of the PNM/PAM, PFM, PSD, PCX and XPM loaders under
# tests/fixtures/imaging/{pnm,pfm,psd,pcx,xpm}, with their reference pixels.
#
# Every fixture is written by a standard tool (netpbm, ImageMagick, Pillow) from small synthetic
# source images, and its reference pixels are decoded by a tool (or, for the few hand-made
# files, computed from the published colour tables), so the tests compare our decoders with an
# independent one and need no tool at run time.
#
# References are PAM files "<fixture>.ref.pam" (the channels of the image: GRAYSCALE,
# GRAYSCALE_ALPHA, RGB or RGB_ALPHA, or BLACKANDWHITE at maxval 1; maxval 255 or 65535; several
# images one after another for a multi-image file), and for PFM raw little-endian float32
# samples "<fixture>.ref.f32" in file channel order, top row first.
#
# Needs: netpbm, ImageMagick's convert, /usr/bin/python3 with Pillow.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/tests/fixtures/imaging"
PY=/usr/bin/python3
TMP="$(mktemp -d)"
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT"/{pnm,pfm,psd,pcx,xpm}

# ---- Synthetic sources ----
"$PY" - "$TMP" <<'EOF'
import sys
from PIL import Image
tmp = sys.argv[1]
W, H = 13, 7
def rgb(x, y):
    return ((x * 19 + y * 7) % 256, (x * 5 + y * 31 + 80) % 256, (x * y * 11 + 30) % 256)
im = Image.new("RGB", (W, H)); im.putdata([rgb(x, y) for y in range(H) for x in range(W)]); im.save(f"{tmp}/rgb.png")
im = Image.new("RGBA", (W, H))
im.putdata([rgb(x, y) + ((x * 20 + y * 9) % 256,) for y in range(H) for x in range(W)]); im.save(f"{tmp}/rgba.png")
im = Image.new("LA", (W, H))
im.putdata([((x * 19 + y * 7) % 256, (x * 20 + y * 9) % 256) for y in range(H) for x in range(W)]); im.save(f"{tmp}/graya.png")
# Binary transparency, for the formats that have only a transparent colour.
im = Image.new("RGBA", (W, H))
im.putdata([rgb(x // 3, y // 2) + (0 if (x + y) % 5 == 0 else 255,) for y in range(H) for x in range(W)])
im.save(f"{tmp}/keyed.png")
# A few colours: 12 (EGA planes), 4 (2-bit), 2 (monochrome).
pal12 = [(0, 0, 0), (255, 255, 255), (200, 30, 40), (30, 200, 40), (40, 30, 200), (250, 220, 10),
         (10, 220, 250), (220, 10, 250), (128, 128, 128), (90, 60, 30), (255, 128, 0), (0, 100, 50)]
for name, n in (("pal12", 12), ("pal4", 4)):
    im = Image.new("RGB", (W, H)); im.putdata([pal12[(x + 2 * y) % n] for y in range(H) for x in range(W)])
    im.save(f"{tmp}/{name}.png")
im = Image.new("RGB", (W, H)); im.putdata([(20, 40, 160) if (x * y + x) % 3 else (250, 240, 200) for y in range(H) for x in range(W)])
im.save(f"{tmp}/duo.png")
im = Image.new("1", (W, H)); im.putdata([255 if (x ^ y) & 1 or x == 0 else 0 for y in range(H) for x in range(W)]); im.save(f"{tmp}/mono.png")
# 400 distinct colours.
im = Image.new("RGB", (20, 20)); im.putdata([(x * 12, y * 12, (x * y) % 256) for y in range(20) for x in range(20)]); im.save(f"{tmp}/many.png")
# 16-bit sources, written as plain netpbm text (Pillow cannot write 16-bit colour).
def v16(x, y, k):
    return (x * 4099 + y * 7919 + k * 21011) % 65536
with open(f"{tmp}/rgb16.ppm", "w") as f:
    f.write(f"P3\n{W} {H}\n65535\n")
    for y in range(H):
        f.write(" ".join(f"{v16(x, y, 0)} {v16(x, y, 1)} {v16(x, y, 2)}" for x in range(W)) + "\n")
with open(f"{tmp}/alpha16.pgm", "w") as f:
    f.write(f"P2\n{W} {H}\n65535\n")
    for y in range(H):
        f.write(" ".join(str(v16(x, y, 3)) for x in range(W)) + "\n")
EOF

cd "$TMP"
pngtopam rgb.png > rgb.ppm
ppmtopgm rgb.ppm > gray.pgm
pgmtopbm -threshold gray.pgm > bw.pbm
ppmtopgm rgb16.ppm > gray16.pgm
pngtopam -alphapam rgba.png > rgba.pam
pngtopam -alphapam graya.png > graya.pam

ref() { pamtopam > "$2" < "$1"; }             # the image as netpbm decodes it
ref8() { pamdepth 255 "$1" | pamtopam > "$2"; }
ref16() { pamdepth 65535 "$1" | pamtopam > "$2"; }

# ---- PBM, PGM, PPM, PAM ----
D="$OUT/pnm"
# Comments wherever the header allows whitespace.
pnmtoplainpnm bw.pbm | sed -e '1s/^P1$/P1 # plain PBM/' -e '2s/^\([0-9]*\) \([0-9]*\)$/\1 # width\n# a comment line\n\2/' > "$D/p1_comments.pbm"
ref "$D/p1_comments.pbm" "$D/p1_comments.pbm.ref.pam"
cp bw.pbm "$D/p4.pbm"; ref bw.pbm "$D/p4.pbm.ref.pam"
pamdepth 100 gray.pgm | pnmtoplainpnm > "$D/p2_maxval100.pgm"; ref8 "$D/p2_maxval100.pgm" "$D/p2_maxval100.pgm.ref.pam"
cp gray.pgm "$D/p5.pgm"; ref gray.pgm "$D/p5.pgm.ref.pam"
pamdepth 1000 gray16.pgm > "$D/p5_maxval1000.pgm"; ref16 "$D/p5_maxval1000.pgm" "$D/p5_maxval1000.pgm.ref.pam"
cp gray16.pgm "$D/p5_16.pgm"; ref gray16.pgm "$D/p5_16.pgm.ref.pam"
pamdepth 15 rgb.ppm | pnmtoplainpnm > "$D/p3_maxval15.ppm"; ref8 "$D/p3_maxval15.ppm" "$D/p3_maxval15.ppm.ref.pam"
pnmtoplainpnm rgb16.ppm > "$D/p3_16.ppm"; ref "$D/p3_16.ppm" "$D/p3_16.ppm.ref.pam"
cp rgb.ppm "$D/p6.ppm"; ref rgb.ppm "$D/p6.ppm.ref.pam"
pnmtopnm < rgb16.ppm > "$D/p6_16.ppm"; ref "$D/p6_16.ppm" "$D/p6_16.ppm.ref.pam"
# A stream of three images of different sizes and kinds.
pamcut -width 5 -height 3 rgb.ppm > part.ppm
pamcut -left 2 -width 4 -height 6 gray.pgm > part.pgm
cat rgb.ppm part.ppm part.pgm > "$D/multi.ppm"
{ pamtopam < rgb.ppm; pamtopam < part.ppm; pamtopam < part.pgm; } > "$D/multi.ppm.ref.pam"
pamtopam < bw.pbm > "$D/pam_bw.pam"; ref "$D/pam_bw.pam" "$D/pam_bw.pam.ref.pam"
pgmtopbm -threshold -value 0.3 gray.pgm > bwalpha.pbm
pamstack -tupletype BLACKANDWHITE_ALPHA bw.pbm bwalpha.pbm > "$D/pam_bwa.pam"
pamdepth 255 "$D/pam_bwa.pam" | pamtopam | sed '0,/^TUPLTYPE/s/^TUPLTYPE.*/TUPLTYPE GRAYSCALE_ALPHA/' > "$D/pam_bwa.pam.ref.pam"
pamtopam < gray.pgm > "$D/pam_gray.pam"; ref "$D/pam_gray.pam" "$D/pam_gray.pam.ref.pam"
cp graya.pam "$D/pam_graya.pam"; ref graya.pam "$D/pam_graya.pam.ref.pam"
pamtopam < rgb.ppm > "$D/pam_rgb.pam"; ref "$D/pam_rgb.pam" "$D/pam_rgb.pam.ref.pam"
cp rgba.pam "$D/pam_rgba.pam"; ref rgba.pam "$D/pam_rgba.pam.ref.pam"
pamstack -tupletype GRAYSCALE_ALPHA gray16.pgm alpha16.pgm > "$D/pam_graya16.pam"; ref "$D/pam_graya16.pam" "$D/pam_graya16.pam.ref.pam"
pamstack -tupletype RGB_ALPHA rgb16.ppm alpha16.pgm > "$D/pam_rgba16.pam"; ref "$D/pam_rgba16.pam" "$D/pam_rgba16.pam.ref.pam"
# Damaged files.
head -c 200 rgb.ppm > "$D/p6_truncated.ppm"
sed '4s/^\([0-9]*\) /\1 x/' "$D/p3_maxval15.ppm" > "$D/p3_corrupt.ppm"
sed '/^ENDHDR$/d' "$D/pam_rgb.pam" > "$D/pam_no_endhdr.pam"

# ---- PFM ----
D="$OUT/pfm"
pamtopfm rgb.ppm > "$D/rgb_be.pfm"
pamtopfm -endian=little rgb16.ppm > "$D/rgb_le.pfm"
pamtopfm -endian=little gray.pgm > "$D/gray_le.pfm"
pamtopfm gray16.pgm > "$D/gray_be.pfm"
convert rgb.png "$D/rgb_im.pfm"
head -c 300 "$D/rgb_be.pfm" > "$D/rgb_truncated.pfm"
sed '3s/.*/1.0e99999/' "$D/gray_le.pfm" > "$D/gray_bad_scale.pfm"
"$PY" - "$D" <<'EOF'
# Reference decoder: the header as text, the floats by the scale's sign, rows bottom-up.
import struct, sys, os
d = sys.argv[1]
for name in ("rgb_be.pfm", "rgb_le.pfm", "gray_le.pfm", "gray_be.pfm", "rgb_im.pfm"):
    data = open(os.path.join(d, name), "rb").read()
    parts, pos = [], 0
    while len(parts) < 4:
        while data[pos:pos + 1].isspace(): pos += 1
        start = pos
        while not data[pos:pos + 1].isspace(): pos += 1
        parts.append(data[start:pos])
    pos += 1
    ch = 3 if parts[0] == b"PF" else 1
    w, h, scale = int(parts[1]), int(parts[2]), float(parts[3])
    fmt = "<" if scale < 0 else ">"
    n = w * ch
    rows = [struct.unpack(f"{fmt}{n}f", data[pos + 4 * n * r: pos + 4 * n * (r + 1)]) for r in range(h)]
    with open(os.path.join(d, name + ".ref.f32"), "wb") as f:
        for row in reversed(rows):
            f.write(struct.pack(f"<{n}f", *row))
EOF

# ---- PSD ----
D="$OUT/psd"
convert rgb.png -compress RLE "$D/rgb_rle.psd"
convert rgb.png -compress None "$D/rgb_raw.psd"
convert rgba.png -compress RLE "$D/rgba_rle.psd"
convert rgb.png -colorspace Gray -compress RLE "$D/gray_rle.psd"
convert graya.png -compress None "$D/graya_raw.psd"
convert rgb16.ppm -depth 16 -compress RLE "$D/rgb16_rle.psd"
pamstack -tupletype RGB_ALPHA rgb16.ppm alpha16.pgm | pamtopng > rgba16.png
convert rgba16.png -depth 16 -compress None "$D/rgba16_raw.psd"
convert gray16.pgm -depth 16 -compress RLE "$D/gray16_rle.psd"
convert pal12.png -type Palette -compress RLE "$D/indexed_rle.psd"
convert mono.png -type Bilevel -depth 1 -compress RLE "$D/bitmap_rle.psd"
"$PY" - "$D" <<'EOF'
# 8-bit references from Pillow's PSD decoder (the merged image).
import sys, os
from PIL import Image
d = sys.argv[1]
def pam(path, im):
    tt = {"L": ("GRAYSCALE", 1), "LA": ("GRAYSCALE_ALPHA", 2), "RGB": ("RGB", 3), "RGBA": ("RGB_ALPHA", 4)}
    if im.mode not in tt: im = im.convert("RGBA")
    t, depth = tt[im.mode]
    with open(path, "wb") as f:
        f.write(f"P7\nWIDTH {im.width}\nHEIGHT {im.height}\nDEPTH {depth}\nMAXVAL 255\nTUPLTYPE {t}\nENDHDR\n".encode())
        f.write(im.tobytes())
for name in ("rgb_rle.psd", "rgb_raw.psd", "rgba_rle.psd", "gray_rle.psd", "indexed_rle.psd"):
    pam(os.path.join(d, name + ".ref.pam"), Image.open(os.path.join(d, name)))
EOF
# Grey with alpha, 16-bit and bitmap documents: ImageMagick's decoder (Pillow has no 16-bit or
# grey-with-alpha PSD modes, and reads bitmap documents with black and white swapped).
for f in graya_raw rgb16_rle gray16_rle bitmap_rle; do
  convert "$D/$f.psd[0]" pam:- | pamtopam > "$D/$f.psd.ref.pam"
done
# ImageMagick alters the colour of a 16-bit composite under partial alpha when it reads it; the
# writer stores the composite with the pixels of its single layer, which it reads as they are.
convert "$D/rgba16_raw.psd[1]" pam:- | pamtopam > "$D/rgba16_raw.psd.ref.pam"
head -c 600 "$D/rgb_rle.psd" > "$D/rgb_truncated.psd"
# Damage the first PackBits row so that its runs overshoot the row.
cp "$D/rgb_rle.psd" "$D/rgb_corrupt.psd"
"$PY" - "$D/rgb_corrupt.psd" <<'EOF'
import struct, sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
pos = 26
for _ in range(3):  # colour mode data, resources, layers
    n = struct.unpack(">I", b[pos:pos + 4])[0]; pos += 4 + n
assert struct.unpack(">H", b[pos:pos + 2])[0] == 1
channels, height = struct.unpack(">H", b[12:14])[0], struct.unpack(">I", b[14:18])[0]
data = pos + 2 + 2 * channels * height
b[data] = 0x7F  # a literal of 128 bytes in a 13-pixel row
open(p, "wb").write(b)
EOF

# ---- PCX ----
D="$OUT/pcx"
"$PY" - "$TMP" "$D" <<'EOF'
import sys
from PIL import Image
tmp, d = sys.argv[1], sys.argv[2]
Image.open(f"{tmp}/mono.png").save(f"{d}/mono_pil.pcx")
Image.open(f"{tmp}/rgb.png").convert("P", palette=Image.ADAPTIVE, colors=40).save(f"{d}/pal8_pil.pcx")
Image.open(f"{tmp}/rgb.png").convert("L").save(f"{d}/gray_pil.pcx")
Image.open(f"{tmp}/rgb.png").save(f"{d}/rgb_pil.pcx")
EOF
pngtopam pal12.png > pal12.ppm
pngtopam pal4.png > pal4.ppm
pngtopam duo.png > duo.ppm
ppmtopcx pal12.ppm > "$D/ega_planes_ppm.pcx" 2>/dev/null
ppmtopcx -packed pal12.ppm > "$D/packed4_ppm.pcx" 2>/dev/null
ppmtopcx -packed pal4.ppm > "$D/packed2_ppm.pcx" 2>/dev/null
ppmtopcx duo.ppm > "$D/mono_color_ppm.pcx" 2>/dev/null
ppmtopcx -8bit rgb.ppm > "$D/pal8_ppm.pcx" 2>/dev/null
ppmtopcx -24bit rgb.ppm > "$D/rgb_ppm.pcx" 2>/dev/null
convert rgba.png "$D/rgba_im.pcx"
# References: each writer's file decoded by another tool where one can. Pillow reads a 1-bit file
# as black and white whatever its palette and has no packed 2- or 4-bit mode, and ImageMagick
# reads those with the CGA palette, so for these three netpbm files pcxtoppm (which, like us,
# uses the header palette) decodes them and must give back the source exactly.
for f in mono_pil pal8_pil gray_pil rgb_pil mono_color_ppm packed4_ppm packed2_ppm; do
  pcxtoppm "$D/$f.pcx" 2>/dev/null | pamtopam > "$D/$f.pcx.ref.pam"
done
pamtopam < duo.ppm | cmp - "$D/mono_color_ppm.pcx.ref.pam"
pamtopam < pal12.ppm | cmp - "$D/packed4_ppm.pcx.ref.pam"
pamtopam < pal4.ppm | cmp - "$D/packed2_ppm.pcx.ref.pam"
"$PY" - "$D" <<'EOF'
import sys
from PIL import Image
d = sys.argv[1]
for name in ("ega_planes_ppm", "pal8_ppm", "rgb_ppm"):
    im = Image.open(f"{d}/{name}.pcx").convert("RGB")
    with open(f"{d}/{name}.pcx.ref.pam", "wb") as f:
        f.write(f"P7\nWIDTH {im.width}\nHEIGHT {im.height}\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n".encode())
        f.write(im.tobytes())
EOF
# Only ImageMagick reads the alpha plane (pcxtoppm misreads four planes); its decoding must give
# back the source exactly.
convert "$D/rgba_im.pcx" pam:- | pamtopam > "$D/rgba_im.pcx.ref.pam"
pamtopam < rgba.pam | cmp - "$D/rgba_im.pcx.ref.pam"
head -c 300 "$D/rgb_pil.pcx" > "$D/rgb_truncated.pcx"
# ymax raised: the header claims more scan lines than the data holds.
cp "$D/pal8_pil.pcx" "$D/pal8_corrupt.pcx"
printf '\xff\x00' | dd of="$D/pal8_corrupt.pcx" bs=1 seek=10 conv=notrunc status=none

# ---- XPM ----
D="$OUT/xpm"
ppmtoxpm -hexonly rgb.ppm > "$D/rgb_hex_ppm.xpm" 2>/dev/null
pngtopam many.png > many.ppm
ppmtoxpm -hexonly many.ppm > "$D/many_ppm.xpm" 2>/dev/null
convert keyed.png "$D/keyed_im.xpm"
for f in rgb_hex_ppm many_ppm keyed_im; do
  # xpmtoppm only knows the "static char" declaration; the pixels are not touched.
  sed 's/^static const char/static char/' "$D/$f.xpm" > decl.xpm
  xpmtoppm --alphaout=alpha.pgm decl.xpm > colour.ppm 2>/dev/null
  pamdepth 255 alpha.pgm > alpha255.pgm
  pamstack -tupletype RGB_ALPHA colour.ppm alpha255.pgm | pamtopam > "$D/$f.xpm.ref.pam"
done
# Hand-written: three characters per pixel, X colour names, every "#" form, "None", other keys,
# comments between the strings.
cat > "$D/names.xpm" <<'EOF'
/* XPM */
/* written by hand for the colour name and syntax paths */
static char * names_xpm[] = {
/* width height ncolors chars_per_pixel */
"6 3 12 3",
/* colours: several keys, names with blanks and mixed case */
"aa  c black m black",
"bb  s background c None",
"cc  m white c Light Grey",
".x. c NavyBlue",
"%%% c #f0a",
"123 c #12345A",
"4@4 c #123456789",
"zz  c #FFFF80000000",
"q q g4 gray50 c gray50",
"rr  c DarkSlateGray",
"ss  c MAROON",
"tt  g red",
/* pixels */
"aa bb cc .x.%%%123",
"4@4zz q qrr ss tt ", // a line comment
"tt ss rr q qzz 4@4"
};
EOF
"$PY" - "$D" <<'EOF'
# Reference from the X colour database itself (xpmtoppm uses netpbm's own, different names).
import sys
d = sys.argv[1]
db = {}
for line in open("/usr/share/X11/rgb.txt"):
    p = line.split()
    if line.startswith("!") or len(p) < 4: continue
    db.setdefault("".join(p[3:]).lower(), tuple(map(int, p[:3])))
def hexc(h):
    n = len(h) // 3; top = (1 << (4 * n)) - 1
    return tuple((int(h[i * n:(i + 1) * n], 16) * 255 + top // 2) // top for i in range(3))
colours = {"aa ": db["black"] + (255,), "bb ": (0, 0, 0, 0), "cc ": db["lightgrey"] + (255,),
           ".x.": db["navyblue"] + (255,), "%%%": hexc("f0a") + (255,), "123": hexc("12345A") + (255,),
           "4@4": hexc("123456789") + (255,), "zz ": hexc("FFFF80000000") + (255,),
           "q q": db["gray50"] + (255,), "rr ": db["darkslategray"] + (255,), "ss ": db["maroon"] + (255,),
           "tt ": db["red"] + (255,)}
rows = ["aa bb cc .x.%%%123", "4@4zz q qrr ss tt ", "tt ss rr q qzz 4@4"]
with open(f"{d}/names.xpm.ref.pam", "wb") as f:
    f.write(b"P7\nWIDTH 6\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
    for r in rows:
        for x in range(6):
            f.write(bytes(colours[r[3 * x:3 * x + 3]]))
EOF
head -c 500 "$D/rgb_hex_ppm.xpm" > "$D/rgb_truncated.xpm"
# A pixel whose characters the colour table does not define.
"$PY" - "$D" <<'EOF'
import sys
d = sys.argv[1]
import itertools
lines = open(f"{d}/rgb_hex_ppm.xpm").read().split("\n")
keys = set()
header = None
for i, l in enumerate(lines):
    if l.startswith('"'):
        if header is None:
            header = l.strip('",').split(); ncol, cpp = int(header[2]), int(header[3]); first = i
        elif i <= first + ncol:
            keys.add(l[1:1 + cpp])
last = max(i for i, l in enumerate(lines) if l.startswith('"'))
chars = [c for c in map(chr, range(33, 127)) if c not in '"\\']
bad = next("".join(c) for c in itertools.product(chars, repeat=cpp) if "".join(c) not in keys)
lines[last] = '"' + bad + lines[last][1 + cpp:]
open(f"{d}/rgb_corrupt.xpm", "w").write("\n".join(lines))
EOF

echo "fixtures written under $OUT"
