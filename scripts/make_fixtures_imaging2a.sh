#!/bin/bash
# Regenerates the JPEG, GIF, DDS and Radiance HDR fixtures of tests/fixtures/imaging/ and the
# reference pixels stored beside them (decoded by tools independent of our loaders).
# Needs: /usr/bin/python3 with Pillow, ImageMagick (/usr/bin/convert; the Debian package
# imagemagick), cjpeg/djpeg (libjpeg-turbo-progs), gifbuild (giflib-tools).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
FIX="$ROOT/tests/fixtures/imaging"
PY=/usr/bin/python3
IM=/usr/bin/convert  # the real ImageMagick, not a stand-in earlier on PATH
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$FIX/jpeg" "$FIX/gif" "$FIX/dds" "$FIX/hdr"

# Shared Python helpers: a test picture and a PAM writer (P7, RGB_ALPHA/RGB/GRAYSCALE).
cat > "$WORK/common.py" <<'EOF'
from PIL import Image

def picture(w, h, mode="RGB"):
    """A deterministic picture with smooth and sharp parts, so codecs have work to do."""
    im = Image.new("RGBA", (w, h))
    for y in range(h):
        for x in range(w):
            r = (x * 255) // max(1, w - 1)
            g = (y * 255) // max(1, h - 1)
            b = 255 if (x // 4 + y // 4) % 2 else 40
            a = 255 if x < w // 2 else (x * 37 + y * 11) % 256
            im.putpixel((x, y), (r, g, b, a))
    return im.convert(mode)

def write_pam(path, im):
    tupl = {"RGBA": ("RGB_ALPHA", 4), "RGB": ("RGB", 3), "L": ("GRAYSCALE", 1)}[im.mode]
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                % (im.width, im.height, tupl[1], tupl[0].encode()))
        f.write(im.tobytes())
EOF

# ---------------------------------------------------------------- JPEG
(cd "$WORK" && PYTHONPATH="$WORK" "$PY" - "$FIX/jpeg" <<'EOF'
import sys
from PIL import Image
from common import picture, write_pam
out = sys.argv[1]
src = picture(32, 24)
src.save("src.ppm")
src.convert("L").save("src.pgm")
src.save(out + "/baseline_dpi.jpg", quality=85, dpi=(300, 150))
cmyk = Image.merge("CMYK", [c for c in src.split()] + [src.convert("L").point(lambda v: 255 - v)])
cmyk.save(out + "/cmyk_adobe.jpg", quality=90)
write_pam(out + "/cmyk_adobe.pam", Image.open(out + "/cmyk_adobe.jpg").convert("RGB"))
exif = Image.Exif()
exif[0x011A] = 72.0
exif[0x011B] = 96.0
exif[0x0128] = 2
src.save(out + "/exif_dpi.jpg", quality=80, exif=exif.tobytes())
EOF
)
# YCCK: no command-line tool writes it, so a few lines against libjpeg itself do (libjpeg
# turns the CMYK samples into YCCK and marks the file with an Adobe transform 2).
cat > "$WORK/ycck.c" <<'EOF'
#include <stdio.h>
#include <jpeglib.h>
int main(void) {
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr e;
  unsigned char row[24 * 4];
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, stdout);
  c.image_width = 24;
  c.image_height = 16;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    unsigned y = c.next_scanline;
    for (unsigned x = 0; x < 24; ++x) {  /* Adobe convention: 255 = no ink */
      row[4 * x] = (unsigned char)(255 - x * 10);
      row[4 * x + 1] = (unsigned char)(255 - y * 15);
      row[4 * x + 2] = (unsigned char)((x / 4 + y / 4) % 2 ? 255 : 60);
      row[4 * x + 3] = (unsigned char)(255 - (x + y) * 4);
    }
    JSAMPROW r = row;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return 0;
}
EOF
cc -o "$WORK/ycck" "$WORK/ycck.c" -ljpeg
"$WORK/ycck" > "$FIX/jpeg/ycck_adobe.jpg"
"$PY" -c "
import sys; sys.path.insert(0, '$WORK')
from PIL import Image; from common import write_pam
im = Image.open('$FIX/jpeg/ycck_adobe.jpg'); assert im.mode == 'CMYK'
write_pam('$FIX/jpeg/ycck_adobe.pam', im.convert('RGB'))"
cjpeg -quality 80 -progressive "$WORK/src.ppm" > "$FIX/jpeg/progressive.jpg"
cjpeg -quality 80 -grayscale "$WORK/src.ppm" > "$FIX/jpeg/gray.jpg"
cjpeg -quality 80 -arithmetic "$WORK/src.ppm" > "$FIX/jpeg/arithmetic.jpg"
for f in baseline_dpi progressive gray exif_dpi arithmetic; do
  djpeg -pnm "$FIX/jpeg/$f.jpg" > "$FIX/jpeg/$f.pnm"
done
# JFIF density in dots per centimetre: the baseline file with its APP0 units and density bytes
# rewritten (they do not take part in decoding, so the reference pixels stay the same).
"$PY" - "$FIX/jpeg" <<'EOF'
import sys
out = sys.argv[1]
d = bytearray(open(out + "/baseline_dpi.jpg", "rb").read())
assert d[2:4] == b"\xff\xe0" and d[6:11] == b"JFIF\0"
d[13] = 2
d[14:18] = (40).to_bytes(2, "big") + (20).to_bytes(2, "big")
open(out + "/jfif_dpcm.jpg", "wb").write(d)
# Damaged copies of the baseline file: cut in the middle of the scan, and with a Huffman table
# whose code counts add up to more codes than can exist.
open(out + "/truncated.jpg", "wb").write(d[: len(d) // 2])
bad = bytearray(open(out + "/baseline_dpi.jpg", "rb").read())
i = bad.index(b"\xff\xc4")
bad[i + 5 : i + 21] = b"\xff" * 16
open(out + "/corrupt_huffman.jpg", "wb").write(bad)
EOF

# ---------------------------------------------------------------- GIF
cat > "$WORK/still.txt" <<'EOF'
screen width 8
screen height 6
screen colors 4
screen background 0
screen map
	rgb 255 000 000 is r
	rgb 000 255 000 is g
	rgb 000 000 255 is b
	rgb 255 255 255 is w
end

graphics control
	disposal mode 0
	user input flag off
	delay 0
	transparent index 3
end

image
image left 0
image top 0
image bits 8 by 6
rrrrgggg
rwwwwwwg
rwbbbbwg
rwbbbbwg
rwwwwwwg
rrrrgggg
EOF
# An animation on one palette with every disposal method: frame 2 has holes over frame 1 and is
# cleared to the background afterwards, frame 3 is restored to what was there before it, frame
# 4 has no graphics control (so no delay). Interlaced frame 1 checks the row order.
cat > "$WORK/anim.txt" <<'EOF'
screen width 8
screen height 8
screen colors 8
screen background 0
screen map
	rgb 200 000 000 is r
	rgb 000 200 000 is g
	rgb 000 000 200 is b
	rgb 200 200 000 is y
	rgb 000 200 200 is c
	rgb 010 010 010 is k
	rgb 250 250 250 is w
	rgb 128 128 128 is t
end

netscape loop 3

graphics control
	disposal mode 1
	user input flag off
	delay 10
end

image
image left 0
image top 0
image interlaced
image bits 8 by 8
rrrrrrrr
rgggggrr
rgbbbgrr
rgbybgrr
rgbbbgrr
rgggggrr
rrrrrrrr
kkkkkkkk

graphics control
	disposal mode 2
	user input flag off
	delay 20
	transparent index 7
end

image
image left 2
image top 2
image bits 4 by 4
cccc
ctwc
cwtc
cccc

graphics control
	disposal mode 3
	user input flag off
	delay 0
end

image
image left 0
image top 0
image bits 2 by 2
ww
ww

image
image left 5
image top 5
image bits 3 by 3
yyy
ykk
ykk
EOF
# Two frames with different local palettes, so the composed frames cannot stay indexed.
cat > "$WORK/palettes.txt" <<'EOF'
screen width 4
screen height 4
screen colors 2
screen background 0
screen map
	rgb 255 000 000 is r
	rgb 000 000 255 is b
end

netscape loop 0

graphics control
	disposal mode 1
	user input flag off
	delay 5
end

image
image left 0
image top 0
image bits 4 by 4
rrrr
rbbr
rbbr
rrrr

graphics control
	disposal mode 1
	user input flag off
	delay 7
	transparent index 0
end

image
image left 1
image top 0
image map
	rgb 000 000 000 is x
	rgb 010 220 030 is g
end
image bits 2 by 3
xg
gx
xg
EOF
# One palette and no holes over earlier frames: the frames can stay indexed, the area that
# background disposal clears taking a palette entry no pixel uses.
cat > "$WORK/indexed.txt" <<'EOF'
screen width 6
screen height 4
screen colors 4
screen background 0
screen map
	rgb 255 000 000 is r
	rgb 000 255 000 is g
	rgb 000 000 255 is b
	rgb 255 255 000 is y
end

netscape loop 1

graphics control
	disposal mode 2
	user input flag off
	delay 4
end

image
image left 0
image top 0
image bits 6 by 4
rrrggg
rrrggg
bbbyyy
bbbyyy

graphics control
	disposal mode 1
	user input flag off
	delay 6
end

image
image left 1
image top 1
image bits 3 by 2
yby
byb
EOF
for f in still anim palettes indexed; do
  gifbuild < "$WORK/$f.txt" > "$FIX/gif/$f.gif"
  # ImageMagick's coalesce composes the frames as a viewer shows them (background disposal
  # clears to transparent); one PAM per frame.
  "$IM" "$FIX/gif/$f.gif" -coalesce -depth 8 +adjoin "pam:$FIX/gif/$f.%d.pam"
done
"$PY" - "$FIX/gif" <<'EOF'
import sys
out = sys.argv[1]
d = open(out + "/anim.gif", "rb").read()

def frames(d):
    """Offsets of (image descriptor, LZW data start) for every frame of a GIF."""
    pos = 13 + (3 << ((d[10] & 7) + 1) if d[10] & 0x80 else 0)
    found = []
    def skip_sub_blocks(p):
        while d[p]:
            p += d[p] + 1
        return p + 1
    while d[pos] != 0x3B:
        if d[pos] == 0x21:
            pos = skip_sub_blocks(pos + 2)
        else:
            desc = pos
            pos += 10
            if d[desc + 9] & 0x80:
                pos += 3 << ((d[desc + 9] & 7) + 1)
            found.append((desc, pos))
            pos = skip_sub_blocks(pos + 1)
    return found

f = frames(d)
# Cut inside the LZW data of the second frame.
open(out + "/truncated.gif", "wb").write(d[: f[1][1] + 4])
# The first frame's LZW minimum code size set to an impossible 15.
bad = bytearray(d)
bad[f[0][1]] = 15
open(out + "/corrupt_lzw.gif", "wb").write(bad)
EOF

# ---------------------------------------------------------------- DDS
# ImageMagick writes DXT1, DXT5 and uncompressed 24/32-bit files with mip-maps; Pillow decodes
# them independently. No tool here writes the other uncompressed layouts, DXT3, DXT1 with
# 1-bit alpha or cube maps, so a small generator below encodes those itself, from known colours.
(cd "$WORK" && PYTHONPATH="$WORK" "$PY" - <<'EOF'
from common import picture
picture(16, 8, "RGB").save("opaque16x8.png")
picture(13, 7, "RGBA").save("alpha13x7.png")
picture(6, 5, "RGBA").save("alpha6x5.png")
EOF
)
"$IM" "$WORK/opaque16x8.png" -define dds:compression=dxt1 -define dds:mipmaps=3 "$FIX/dds/dxt1_mips.dds"
"$IM" "$WORK/alpha13x7.png" -define dds:compression=dxt5 -define dds:mipmaps=0 "$FIX/dds/dxt5.dds"
"$IM" "$WORK/alpha6x5.png" -define dds:compression=none -define dds:mipmaps=0 "$FIX/dds/a8r8g8b8.dds"
"$IM" "$WORK/opaque16x8.png" -define dds:compression=none -define dds:mipmaps=0 "$FIX/dds/r8g8b8.dds"
(cd "$WORK" && PYTHONPATH="$WORK" "$PY" - "$FIX/dds" <<'EOF'
import struct, sys, io
from PIL import Image
from common import picture, write_pam
out = sys.argv[1]

def header(w, h, pf, mips=1, caps2=0, linear=0):
    flags = 0x1 | 0x2 | 0x4 | 0x1000 | (0x20000 if mips > 1 else 0)
    caps = 0x1000 | ((0x400008) if mips > 1 else 0) | (0x8 if caps2 else 0)
    return (b"DDS " + struct.pack("<7I", 124, flags, h, w, linear, 0, mips) + b"\0" * 44 + pf
            + struct.pack("<5I", caps, caps2, 0, 0, 0))

def pf_masks(flags, bits, r, g, b, a):
    return struct.pack("<8I", 32, flags, 0, bits, r, g, b, a)

def pf_fourcc(code):
    return struct.pack("<II4s5I", 32, 0x4, code, 0, 0, 0, 0, 0)

# Uncompressed layouts from bit masks. Reference: each channel scaled as round(v * 255 / max).
RGB, ALPHAPIX, LUM, ALPHA = 0x40, 0x1, 0x20000, 0x2
layouts = {
    "r5g6b5": (RGB, 16, 0xF800, 0x7E0, 0x1F, 0),
    "a1r5g5b5": (RGB | ALPHAPIX, 16, 0x7C00, 0x3E0, 0x1F, 0x8000),
    "x1r5g5b5": (RGB, 16, 0x7C00, 0x3E0, 0x1F, 0),
    "a4r4g4b4": (RGB | ALPHAPIX, 16, 0xF00, 0xF0, 0xF, 0xF000),
    "x8r8g8b8": (RGB, 32, 0xFF0000, 0xFF00, 0xFF, 0),
    "l8": (LUM, 8, 0xFF, 0, 0, 0),
    "a8l8": (LUM | ALPHAPIX, 16, 0xFF, 0, 0, 0xFF00),
    "l16": (LUM, 16, 0xFFFF, 0, 0, 0),
    # Layouts without a format of their own, decoded generically to A8R8G8B8.
    "a8b8g8r8": (RGB | ALPHAPIX, 32, 0xFF, 0xFF00, 0xFF0000, 0xFF000000),
    "r3g3b2": (RGB, 8, 0xE0, 0x1C, 0x3, 0),
    "a8": (ALPHA, 8, 0, 0, 0, 0xFF),
}
src = picture(5, 3, "RGBA")
def field(v8, mask):
    if not mask:
        return 0
    shift = (mask & -mask).bit_length() - 1
    mx = mask >> shift
    return ((v8 * mx + 127) // 255) << shift
def scale(word, mask, default):
    if not mask:
        return default
    shift = (mask & -mask).bit_length() - 1
    mx = mask >> shift
    return round(((word & mask) >> shift) * 255 / mx)
for name, (flags, bits, r, g, b, a) in layouts.items():
    data = bytearray()
    ref = Image.new("RGBA", src.size)
    for y in range(src.height):
        for x in range(src.width):
            R, G, B, A = src.getpixel((x, y))
            if flags & LUM:
                L = (R * 3 + G * 6 + B) // 10
                word = (L * 257 if r == 0xFFFF else field(L, r)) | field(A, a)
            else:
                word = field(R, r) | field(G, g) | field(B, b) | field(A, a)
            data += word.to_bytes(bits // 8, "little")
            rr = scale(word, r, 0)
            px = (rr, rr, rr) if flags & LUM else (rr, scale(word, g, 0), scale(word, b, 0))
            ref.putpixel((x, y), px + (scale(word, a, 255) if a else 255,))
    with open("%s/%s.dds" % (out, name), "wb") as f:
        f.write(header(src.width, src.height, pf_masks(flags, bits, r, g, b, a)) + data)
    write_pam("%s/%s.pam" % (out, name), ref)

# DXT blocks with known colours. Endpoints use the extremes of each 5/6-bit channel so every
# interpolated value is exact, whatever rounding a decoder uses.
def c565(r, g, b):
    return (r << 11) | (g << 5) | b
WHITE, BLACK, RED, BLUE, GREEN = c565(31, 63, 31), 0, c565(31, 0, 0), c565(0, 0, 31), c565(0, 63, 0)
def colour_block(c0, c1, indices):
    bits = 0
    for i, v in enumerate(indices):
        bits |= v << (2 * i)
    return struct.pack("<HHI", c0, c1, bits)
ramp = [i % 4 for i in range(16)]
# 8 x 4: two blocks. The first is four-colour mode, the second (c0 <= c1) three colours plus
# transparent black at index 3.
dxt1a = colour_block(WHITE, BLACK, ramp) + colour_block(BLUE, RED, [3, 2, 1, 0] * 4)
open(out + "/dxt1_alpha.dds", "wb").write(header(8, 4, pf_fourcc(b"DXT1"), linear=16) + dxt1a)
# DXT3: explicit 4-bit alpha 0..15 over a red/blue block; the colour half has c0 < c1 yet must
# still be decoded in four-colour mode.
alpha4 = sum(i << (4 * i) for i in range(16)).to_bytes(8, "little")
dxt3 = alpha4 + colour_block(BLUE, RED, ramp)
open(out + "/dxt3.dds", "wb").write(header(4, 4, pf_fourcc(b"DXT3"), linear=16) + dxt3)
# DXT5: one block in the eight-value alpha mode, one in the six-value mode (0 and 255 extra).
def alpha_block(a0, a1, codes):
    bits = 0
    for i, v in enumerate(codes):
        bits |= v << (3 * i)
    return bytes([a0, a1]) + bits.to_bytes(6, "little")
codes = [i % 8 for i in range(16)]
dxt5 = (alpha_block(220, 10, codes) + colour_block(GREEN, WHITE, ramp)
        + alpha_block(10, 220, codes) + colour_block(WHITE, BLUE, ramp[::-1]))
open(out + "/dxt5_modes.dds", "wb").write(header(8, 4, pf_fourcc(b"DXT5"), linear=32) + dxt5)
for name in ("dxt1_alpha", "dxt3", "dxt5_modes", "dxt5", "dxt1_mips"):
    write_pam("%s/%s.pam" % (out, name), Image.open("%s/%s.dds" % (out, name)).convert("RGBA"))
# Pillow reads only the first level: for the further levels of the mip-mapped DXT1 file, each
# level is cut out and decoded on its own, behind a single-level header.
d = open(out + "/dxt1_mips.dds", "rb").read()
h, w = struct.unpack_from("<II", d, 12)
mips = struct.unpack_from("<I", d, 28)[0]
pos, level = 128, 0
while level < mips:
    lw, lh = max(1, w >> level), max(1, h >> level)
    size = max(1, (lw + 3) // 4) * max(1, (lh + 3) // 4) * 8
    # (padded: Pillow reads whole rows of blocks past the end of tiny levels)
    one = header(lw, lh, pf_fourcc(b"DXT1"), linear=size) + d[pos : pos + size] + bytes(64)
    if level:
        write_pam("%s/dxt1_mips.%d.pam" % (out, level), Image.open(io.BytesIO(one)).convert("RGBA"))
    pos += size
    level += 1
assert pos == len(d), "unexpected mip-map layout"

# Cube map, A8R8G8B8, 4 x 4 with two levels per face, every level one known colour:
# face f level l has B = 10 * f + l, G = 100 + l, R = 200, A = 255.
pf = pf_masks(RGB | ALPHAPIX, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000)
body = bytearray()
for face in range(6):
    for level, size in enumerate((4, 2)):
        body += bytes([10 * face + level, 100 + level, 200, 255]) * (size * size)
open(out + "/cubemap.dds", "wb").write(header(4, 4, pf, mips=2, caps2=0x200 | 0xFC00) + body)

# Damaged files: the DXT5 file cut short; a header that promises 65535 x 65535 DXT5 pixels
# over a few bytes of data; an uncompressed header with a bit count of 12.
d = open(out + "/dxt5.dds", "rb").read()
open(out + "/truncated.dds", "wb").write(d[: len(d) - 9])
huge = bytearray(d)
struct.pack_into("<II", huge, 12, 65535, 65535)
open(out + "/huge.dds", "wb").write(huge)
bad = header(5, 3, pf_masks(RGB, 12, 0xF00, 0xF0, 0xF, 0)) + b"\0" * 64
open(out + "/corrupt_bitcount.dds", "wb").write(bad)
EOF
)
for f in a8r8g8b8 r8g8b8; do
  "$PY" -c "
import sys; sys.path.insert(0, '$WORK')
from PIL import Image; from common import write_pam
write_pam('$FIX/dds/$f.pam', Image.open('$FIX/dds/$f.dds').convert('RGBA'))"
done

# ---------------------------------------------------------------- HDR
# ImageMagick writes flat scanlines below 8 pixels of width and new-style run-length ones from
# 8 on. Old-style run records are written by the generator below (nothing here writes them).
# Reference floats: a straightforward RGBE decoder in Python (mantissa * 2^(e - 136)),
# cross-checked against ImageMagick's own reading of each file; stored as PFM.
(cd "$WORK" && PYTHONPATH="$WORK" "$PY" - <<'EOF'
from PIL import Image
from common import picture
picture(7, 5, "RGB").save("flat7x5.png")
im = Image.new("RGB", (40, 6))
for y in range(6):
    for x in range(40):
        # long runs for the run-length coder, and a noisy stretch for its literals
        im.putpixel((x, y), (255 if x < 20 else (x * 53 + y * 17) % 256, 128, (y * 40) % 256))
im.save("rle40x6.png")
EOF
)
"$IM" "$WORK/flat7x5.png" "$FIX/hdr/flat.hdr"
"$IM" "$WORK/rle40x6.png" "$FIX/hdr/rle.hdr"
"$PY" - "$FIX/hdr" <<'EOF'
import struct, sys
out = sys.argv[1]

def decode(path):
    d = open(path, "rb").read()
    pos = 0
    def line():
        nonlocal pos
        e = d.index(b"\n", pos)
        s = d[pos:e]
        pos = e + 1
        return s
    assert line() in (b"#?RADIANCE", b"#?RGBE")
    while line() != b"":
        pass
    parts = line().split()
    assert parts[0] == b"-Y" and parts[2] == b"+X"
    h, w = int(parts[1]), int(parts[3])
    rows = []
    for _ in range(h):
        if 8 <= w < 32768 and d[pos] == 2 and d[pos + 1] == 2:
            assert (d[pos + 2] << 8 | d[pos + 3]) == w
            pos += 4
            chans = []
            for _c in range(4):
                vals = []
                while len(vals) < w:
                    n = d[pos]
                    pos += 1
                    if n > 128:
                        vals += [d[pos]] * (n - 128)
                        pos += 1
                    else:
                        vals += list(d[pos : pos + n])
                        pos += n
                assert len(vals) == w
                chans.append(vals)
            row = [tuple(c[x] for c in chans) for x in range(w)]
        else:
            row, shift = [], 0
            while len(row) < w:
                p = tuple(d[pos : pos + 4])
                pos += 4
                if p[:3] == (1, 1, 1):
                    row += [prev] * (p[3] << shift)
                    shift += 8
                else:
                    row.append(p)
                    prev, shift = p, 0
            assert len(row) == w
        prev = row[-1]
        rows.append(row)
    assert pos == len(d)
    return w, h, rows

def to_float(p):
    if p[3] == 0:
        return (0.0, 0.0, 0.0)
    f = 2.0 ** (p[3] - 136)
    return (p[0] * f, p[1] * f, p[2] * f)

def write_pfm(path, w, h, rows):
    with open(path, "wb") as f:
        f.write(b"PF\n%d %d\n-1.0\n" % (w, h))
        for row in reversed(rows):  # PFM stores the bottom row first
            for p in row:
                f.write(struct.pack("<3f", *to_float(p)))

# Old-style runs: literal pixel, then (1, 1, 1, n) repeat records; a run of 260 needs two
# records (4, then 1 << 8).
w, h = 280, 2
rows = [[(200, 100, 50, 128)] * 1 + [(200, 100, 50, 128)] * 260 + [(10, 20, 30, 129)] * 19,
        [(0, 0, 0, 0)] + [(255, 1, 2, 130)] * 279]
body = bytearray()
for row in rows:
    x = 0
    while x < w:
        p = row[x]
        body += bytes(p)
        n = 1
        while x + n < w and row[x + n] == p:
            n += 1
        run, x = n - 1, x + n
        shift = 0
        while run:
            body += bytes([1, 1, 1, (run >> shift) & 255])
            run -= ((run >> shift) & 255) << shift
            shift += 8
with open(out + "/oldrle.hdr", "wb") as f:
    f.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=pakmill fixture generator\n\n-Y %d +X %d\n" % (h, w))
    f.write(body)

for name in ("flat", "rle", "oldrle"):
    w, h, rows = decode("%s/%s.hdr" % (out, name))
    write_pfm("%s/%s.pfm" % (out, name), w, h, rows)

d = open(out + "/rle.hdr", "rb").read()
open(out + "/truncated.hdr", "wb").write(d[: len(d) - 40])
# A run-length count that overruns its scanline: the first count of the first row.
bad = bytearray(d)
first_row = bad.index(b"\n-Y ") + 1
first_row = bad.index(b"\n", first_row) + 1 + 4
bad[first_row] = 128 + 127
open(out + "/corrupt_runlength.hdr", "wb").write(bad)
EOF
# Cross-check of the reference floats against ImageMagick (16-bit, so within 2^-15). It does
# not read old-style run records, so oldrle.pfm rests on the Python decoder alone.
for f in flat rle; do
  "$IM" "$FIX/hdr/$f.hdr" -endian LSB "pfm:$WORK/$f.im.pfm"
  "$PY" - "$FIX/hdr/$f.pfm" "$WORK/$f.im.pfm" <<'EOF'
import struct, sys
def load(p):
    d = open(p, "rb").read()
    lines = [l for l in d.split(b"\n", 4)[:4] if not l.startswith(b"#")]  # ImageMagick adds a comment
    w, h = map(int, lines[1].split())
    return struct.unpack("<%df" % (w * h * 3), d[len(d) - w * h * 12 :])
a, b = load(sys.argv[1]), load(sys.argv[2])
assert len(a) == len(b)
worst = max(abs(min(x, 1.0) - y) for x, y in zip(a, b))
assert worst < 2 ** -15, (sys.argv[1], worst)
EOF
done
echo "fixtures written to $FIX"
