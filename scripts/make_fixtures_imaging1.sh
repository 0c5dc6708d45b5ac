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
