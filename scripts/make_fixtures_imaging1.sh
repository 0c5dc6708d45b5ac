#!/bin/sh
# Regenerates the PNG, BMP and Targa fixtures of the imaging tests with standard tools:
# Pillow (/usr/bin/python3) and ImageMagick (convert). Next to each image it writes the pixels
# an independent decoder reads from it, which the tests compare with ours:
#   <name>.rgba16  ImageMagick's 16-bit RGBA dump (static images)
#   <name>.rgba    Pillow's composed frames as 8-bit RGBA, one after the other (APNG)
# Usage: scripts/make_fixtures_imaging1.sh  (from the repository root)
set -eu
OUT=tests/fixtures/imaging
PY=/usr/bin/python3
mkdir -p "$OUT/png" "$OUT/bmp" "$OUT/tga"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# A 13 x 11 source with gradients, a hard edge and varying alpha (odd sizes exercise padding and
# partial bytes).
$PY - "$TMP" <<'PYEOF'
import sys
from PIL import Image
d = sys.argv[1]
w, h = 13, 11
im = Image.new("RGBA", (w, h))
for y in range(h):
    for x in range(w):
        im.putpixel((x, y), ((x * 20) % 256, (y * 23) % 256, (x * y * 7) % 256,
                             255 if x < 6 else (x * 37 + y * 11) % 256))
im.save(d + "/src.png")
im.convert("RGB").save(d + "/src_rgb.png")
PYEOF
S=$TMP/src.png
SRGB=$TMP/src_rgb.png
P=$OUT/png
IMOPT="-define png:exclude-chunk=date,time"  # reproducible files

# ---- PNG: every colour type and bit depth ----
convert $IMOPT "$SRGB" -colorspace Gray -depth 1 -define png:bit-depth=1 -define png:color-type=0 "$P/gray1.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 2 -define png:bit-depth=2 -define png:color-type=0 "$P/gray2.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 4 -define png:bit-depth=4 -define png:color-type=0 "$P/gray4.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 8 -define png:bit-depth=8 -define png:color-type=0 "$P/gray8.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 16 -define png:bit-depth=16 -define png:color-type=0 "$P/gray16.png"
convert $IMOPT "$S" -colorspace Gray -depth 16 -define png:bit-depth=16 -define png:color-type=4 "$P/grayalpha16.png"
convert $IMOPT "$SRGB" -depth 16 -define png:bit-depth=16 -define png:color-type=2 "$P/rgb16.png"
convert $IMOPT "$S" -depth 16 -define png:bit-depth=16 -define png:color-type=6 "$P/rgba16.png"
convert $IMOPT "$S" -depth 16 -define png:bit-depth=16 -define png:color-type=6 -interlace PNG "$P/rgba16_adam7.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 4 -define png:bit-depth=4 -define png:color-type=0 -interlace PNG "$P/gray4_adam7.png"
convert $IMOPT "$SRGB" -colorspace Gray -depth 1 -define png:bit-depth=1 -define png:color-type=0 -interlace PNG "$P/gray1_adam7.png"
$PY - "$TMP" "$P" <<'PYEOF'
import sys
from PIL import Image
d, p = sys.argv[1], sys.argv[2]
src = Image.open(d + "/src.png")
rgb = src.convert("RGB")
rgb.save(p + "/rgb8.png")
src.save(p + "/rgba8.png")
src.convert("LA").save(p + "/grayalpha8.png")
g = rgb.convert("L")
g.save(p + "/gray8_trns.png", transparency=g.getpixel((2, 3)))
rgb.save(p + "/rgb8_trns.png", transparency=rgb.getpixel((4, 5)))
rgb.save(p + "/rgb8_phys.png", dpi=(72, 150))
for bits, colours in ((1, 2), (2, 4), (4, 16), (8, 200)):
    q = rgb.quantize(colours)
    q.save(p + "/pal%d.png" % bits, bits=bits)
q = src.quantize(60)  # RGBA quantisation: palette alpha in tRNS
q.save(p + "/pal8_trns.png")
PYEOF
convert $IMOPT "$P/pal4.png" -interlace PNG "png8:$P/pal8_adam7.png"

for f in "$P"/*.png; do
  convert "$f" -depth 16 "rgba:${f%.png}.rgba16"
done

# ---- APNG: composition cases, decoded frame by frame by Pillow ----
$PY - "$P" <<'PYEOF'
import sys
from PIL import Image, ImageSequence
p = sys.argv[1]
w, h = 12, 10
def frame(i, alpha):
    # Frames after the first change only a window that moves, so Pillow stores sub-rectangles.
    im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    for y in range(h):
        for x in range(w):
            inside = i == 0 or (i <= x < i + 6 and 1 + i // 2 <= y < 6 + i // 2)
            on = (x // 3 + y // 3 + (i if inside else 0)) % 2 == 0
            im.putpixel((x, y), ((40 * (i if inside else 0) + 10 * x) % 256, (30 * y) % 256, 200,
                                 alpha if on else 0))
    return im
frames = [frame(i, 255) for i in range(4)]
# Pillow crops unchanged borders away, so later frames have offsets and smaller sizes.
frames[0].save(p + "/apng_ops.png", save_all=True, append_images=frames[1:], duration=[100, 250, 40, 1000],
               loop=3, disposal=[0, 1, 2, 0], blend=[0, 1, 1, 0])
half = [frame(i, 128) for i in range(3)]
half[0].save(p + "/apng_blend.png", save_all=True, append_images=half[1:], duration=70, loop=0,
             disposal=0, blend=1)
# A default image that is not part of the animation (IDAT without fcTL).
frames[0].save(p + "/apng_default_image.png", save_all=True, append_images=frames[1:3], duration=50,
               default_image=True)
# Reference composition: every frame's own data decoded by Pillow as a separate PNG, then
# disposed and blended by the APNG rules with Pillow's alpha_composite (Pillow's APNG reader
# pastes with the frame as its own mask, which gets "over" wrong for partial alpha).
import io, struct, zlib
def chunks(data):
    pos = 8
    while pos < len(data):
        n, = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
def chunk(t, body):
    return struct.pack(">I", len(body)) + t + body + struct.pack(">I", zlib.crc32(t + body))
for name in ("apng_ops", "apng_blend", "apng_default_image"):
    data = open(p + "/" + name + ".png", "rb").read()
    ihdr, frames, cur = None, [], None
    for t, body in chunks(data):
        if t == b"IHDR":
            ihdr = body
        elif t == b"fcTL":
            cur = {"ctl": struct.unpack(">IIIIIHHBB", body), "data": b""}
            frames.append(cur)
        elif t == b"IDAT" and cur is not None:
            cur["data"] += body
        elif t == b"fdAT":
            cur["data"] += body[4:]
    W, H = struct.unpack(">II", ihdr[:8])
    canvas = Image.new("RGBA", (W, H), (0, 0, 0, 0))
    with open(p + "/" + name + ".rgba", "wb") as out:
        for i, f in enumerate(frames):
            _, fw, fh, fx, fy, _, _, dispose, blend = f["ctl"]
            sub_png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">II", fw, fh) + ihdr[8:]) +
                       chunk(b"IDAT", f["data"]) + chunk(b"IEND", b""))
            sub = Image.open(io.BytesIO(sub_png)).convert("RGBA")
            if i == 0 and dispose == 2:
                dispose = 1
            saved = canvas.copy()
            if blend == 0:
                canvas.paste(sub, (fx, fy))
            else:
                canvas.alpha_composite(sub, (fx, fy))
            out.write(canvas.tobytes())
            if dispose == 1:
                canvas.paste(Image.new("RGBA", (fw, fh), (0, 0, 0, 0)), (fx, fy))
            elif dispose == 2:
                canvas = saved
PYEOF

# ---- BMP and Targa ----
# Files from ImageMagick get an independent 8-bit RGBA decoding beside them (<name>.rgba); files
# the Python code below writes byte by byte (header versions and layouts no tool writes) get the
# pixels they were made from.
B=$OUT/bmp
T=$OUT/tga
rm -f "$B"/*.bmp "$B"/*.rgba "$T"/*.tga "$T"/*.rgba
convert "$SRGB" bmp2:"$B/core12_24.bmp"
convert "$SRGB" bmp3:"$B/v3_24.bmp"
convert "$SRGB" bmp:"$B/v5_24.bmp"
convert "$SRGB" -monochrome bmp3:"$B/pal1.bmp"
convert "$SRGB" -colors 16 bmp3:"$B/pal4.bmp"
convert "$SRGB" -colors 200 bmp3:"$B/pal8.bmp"
convert "$SRGB" -colors 200 -compress RLE bmp3:"$B/rle8.bmp"
convert "$SRGB" -define bmp:subtype=RGB565 bmp:"$B/rgb565.bmp"
convert "$SRGB" -define bmp:subtype=RGB555 bmp:"$B/rgb555.bmp"
convert "$S" -define bmp:subtype=ARGB4444 bmp:"$B/argb4444.bmp"
convert "$S" bmp:"$B/argb32.bmp"
convert "$SRGB" tga:"$T/rgb24.tga"
convert "$SRGB" -compress RLE tga:"$T/rgb24_rle.tga"
convert "$S" tga:"$T/argb32.tga"
convert "$S" -compress RLE tga:"$T/argb32_rle.tga"
convert "$SRGB" -colors 200 -type Palette tga:"$T/pal8.tga"
convert "$SRGB" -colors 200 -type Palette -compress RLE tga:"$T/pal8_rle.tga"
convert "$SRGB" -type Grayscale tga:"$T/grey8.tga"
convert "$SRGB" -type Grayscale -compress RLE tga:"$T/grey8_rle.tga"
for f in "$B"/*.bmp; do
  convert "$f" -depth 8 "rgba:${f%.*}.rgba"
done
# ImageMagick keeps a Targa's origin as a property instead of applying it, so its raw dump of a
# bottom-up file is upside down; Pillow applies the origin.
$PY - "$T"/*.tga <<'PYEOF'
import sys
from PIL import Image
for f in sys.argv[1:]:
    open(f[:-4] + ".rgba", "wb").write(Image.open(f).convert("RGBA").tobytes())
PYEOF

$PY - "$TMP" "$B" "$T" <<'PYEOF'
import struct, sys
from PIL import Image
d, bdir, tdir = sys.argv[1:4]
src = Image.open(d + "/src.png").convert("RGBA")
W, H = src.size
px = [[src.getpixel((x, y)) for x in range(W)] for y in range(H)]  # top row first, RGBA

def save(path, data, rgba_rows):
    open(path, "wb").write(data)
    with open(path.rsplit(".", 1)[0] + ".rgba", "wb") as out:
        for row in rgba_rows:
            for p in row:
                out.write(bytes(p))

def rep5(v):
    return (v << 3) | (v >> 2)

# -- BMP --
def bmp(header_size, bpp, compression, rows_bytes, masks=(), palette=b"", top_down=False, ppm=(0, 0)):
    h = -H if top_down else H
    info = struct.pack("<IiiHHIIiiII", header_size, W, h, 1, bpp, compression, len(rows_bytes), ppm[0], ppm[1],
                       len(palette) // 4, 0)
    extra = b""
    if header_size == 40:
        extra = b"".join(struct.pack("<I", m) for m in masks)
    else:
        info += b"".join(struct.pack("<I", m) for m in masks)
        info += b"\0" * (header_size - len(info))
    offset = 14 + len(info) + len(extra) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(rows_bytes), 0, 0, offset) + info + extra + palette + rows_bytes

def rows32(f, top_down=False):
    order = range(H) if top_down else range(H - 1, -1, -1)
    return b"".join(b"".join(struct.pack("<I", f(px[y][x])) for x in range(W)) for y in order)

def rows16(f):
    out = b""
    for y in range(H - 1, -1, -1):
        row = b"".join(struct.pack("<H", f(px[y][x])) for x in range(W))
        out += row + b"\0" * (-len(row) % 4)
    return out

opaque = [[(r, g, b, 255) for (r, g, b, a) in row] for row in px]
# BI_RGB 32-bit whose fourth bytes are all zero: an opaque image.
save(bdir + "/bgrx32_zero_alpha.bmp", bmp(40, 32, 0, rows32(lambda p: p[0] << 16 | p[1] << 8 | p[2])), opaque)
# BI_RGB 32-bit with real alpha in the fourth bytes.
save(bdir + "/bgra32_alpha.bmp", bmp(40, 32, 0, rows32(lambda p: p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2])), px)
# Top-down rows (negative height) and a resolution of 3780 x 2835 pixels per metre.
save(bdir + "/topdown32.bmp", bmp(40, 32, 0, rows32(lambda p: p[0] << 16 | p[1] << 8 | p[2], True),
                                 top_down=True, ppm=(3780, 2835)), opaque)
# Bit fields 10-10-10 in a v4 (108) header: the generic mask path.
ten = lambda v: v << 2 | v >> 6
save(bdir + "/v4_rgb101010.bmp", bmp(108, 32, 3, rows32(lambda p: ten(p[0]) << 20 | ten(p[1]) << 10 | ten(p[2])),
                                    masks=(0x3FF00000, 0x000FFC00, 0x000003FF, 0)), opaque)
# 56-byte header with an alpha mask, 52-byte header with 5-6-5 masks, 40-byte header + masks.
save(bdir + "/v56_argb32.bmp", bmp(56, 32, 3, rows32(lambda p: p[3] << 24 | p[0] << 16 | p[1] << 8 | p[2]),
                                  masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)), px)
q565 = [[(rep5(r >> 3), (g >> 2) << 2 | (g >> 2) >> 4, rep5(b >> 3), 255) for (r, g, b, a) in row] for row in px]
save(bdir + "/v52_rgb565.bmp", bmp(52, 16, 3, rows16(lambda p: (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3),
                                  masks=(0xF800, 0x07E0, 0x001F)), q565)
q1555 = [[(rep5(r >> 3), rep5(g >> 3), rep5(b >> 3), 255 if a >= 128 else 0) for (r, g, b, a) in row] for row in px]
save(bdir + "/v3_bitfields_argb1555.bmp",
     bmp(40, 16, 6, rows16(lambda p: (p[3] >= 128) << 15 | (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3),
         masks=(0x7C00, 0x03E0, 0x001F, 0x8000)), q1555)
# RLE4: runs, an absolute run, a delta over two pixels and the end markers; skipped pixels are index 0.
pal = [(i * 17, 255 - i * 17, (i * 50) % 256) for i in range(16)]
idx = [[(x + y) % 16 if x < 6 else (x // 3) % 16 for x in range(W)] for y in range(H)]
rle = b""
for fy in range(H):  # bottom row first
    y = H - 1 - fy
    row = idx[y]
    if fy == 2:
        rle += bytes([0, 5]) + bytes([row[0] << 4 | row[1], row[2] << 4 | row[3], row[4] << 4, 0])  # absolute, padded
        rle += bytes([0, 2, 2, 0])  # delta: skip pixels 5 and 6
        x = 7
    else:
        x = 0
    while x < W:
        n = 1
        while x + n < W and row[x + n] == row[x]:
            n += 1
        rle += bytes([n, row[x] << 4 | row[x]])
        x += n
    rle += bytes([0, 0])
rle += bytes([0, 1])
palette = b"".join(bytes([b, g, r, 0]) for (r, g, b) in pal)
expect = [[pal[idx[y][x]] + (255,) for x in range(W)] for y in range(H)]
for x in (5, 6):
    expect[H - 1 - 2][x] = pal[0] + (255,)
save(bdir + "/rle4.bmp", bmp(40, 4, 2, rle, palette=palette), expect)

# -- Targa --
def tga(kind, depth, descriptor, pixels, cmap=b"", cmap_bits=0, cmap_len=0, ident=b""):
    head = struct.pack("<BBBHHBHHHHBB", len(ident), 1 if cmap else 0, kind, 0, cmap_len, cmap_bits, 0, 0, W, H,
                       depth, descriptor)
    return head + ident + cmap + pixels

def file_rows(top_down, right_to_left):
    ys = range(H) if top_down else range(H - 1, -1, -1)
    xs = list(range(W - 1, -1, -1)) if right_to_left else list(range(W))
    return [(y, xs) for y in ys]

def pixels(f, top_down=False, right_to_left=False):
    return b"".join(b"".join(f(px[y][x]) for x in xs) for (y, xs) in file_rows(top_down, right_to_left))

bgr = lambda p: bytes([p[2], p[1], p[0]])
save(tdir + "/rgb24_topleft.tga", tga(2, 24, 0x20, pixels(bgr, True), ident=b"pakmill"), opaque)
save(tdir + "/rgb24_topright.tga", tga(2, 24, 0x30, pixels(bgr, True, True)), opaque)
save(tdir + "/rgb24_bottomright.tga", tga(2, 24, 0x10, pixels(bgr, False, True)), opaque)
w16 = lambda p: struct.pack("<H", (p[3] >= 128) << 15 | (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3)
save(tdir + "/argb16_attr1.tga", tga(2, 16, 0x01, pixels(w16)), q1555)
q555 = [[(r, g, b, 255) for (r, g, b, a) in row] for row in q1555]
save(tdir + "/rgb16_attr0.tga", tga(2, 16, 0x00, pixels(w16)), q555)
save(tdir + "/rgb15.tga", tga(2, 15, 0x00, pixels(w16)), q555)
bgra = lambda p: bytes([p[2], p[1], p[0], p[3]])
save(tdir + "/xrgb32_attr0.tga", tga(2, 32, 0x00, pixels(bgra)), opaque)
# A colour map of 16-bit entries starting at index 0, and one of 32-bit entries with alpha.
cpal = [(rep5(i), rep5(31 - i), rep5((i * 7) % 32)) for i in range(32)]
cidx = [[(x * 3 + y) % 32 for x in range(W)] for y in range(H)]
cmap16 = b"".join(struct.pack("<H", 0x8000 | (r >> 3) << 10 | (g >> 3) << 5 | b >> 3) for (r, g, b) in cpal)
ipix = b"".join(bytes([cidx[y][x] for x in xs]) for (y, xs) in file_rows(False, False))
save(tdir + "/pal8_map16.tga", tga(1, 8, 0x00, ipix, cmap16, 16, 32),
     [[cpal[cidx[y][x]] + (255,) for x in range(W)] for y in range(H)])
apal = [(i * 8, 255 - i * 8, 100, i * 8 + 7) for i in range(32)]
cmap32 = b"".join(bytes([b, g, r, a]) for (r, g, b, a) in apal)
save(tdir + "/pal8_map32_alpha.tga", tga(1, 8, 0x08, ipix, cmap32, 32, 32),
     [[apal[cidx[y][x]] for x in range(W)] for y in range(H)])
# RLE whose packets cross rows: runs of up to 128 pixels over the whole image at once.
flat = [bgr((30 * (i // 20), 0, 200, 255)) for i in range(W * H)]  # runs of 20 pixels
body, i = b"", 0
while i < len(flat):
    n = 1
    while i + n < len(flat) and n < 128 and flat[i + n] == flat[i]:
        n += 1
    body += bytes([0x80 | (n - 1)]) + flat[i]
    i += n
rows = [[(30 * ((y * W + x) // 20), 0, 200, 255) for x in range(W)] for y in range(H)]
save(tdir + "/rle_cross_rows.tga", tga(10, 24, 0x20, body), rows)
PYEOF
