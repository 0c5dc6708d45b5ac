#!/bin/sh
# Regenerates the content-detection samples in tests/fixtures/detect/ (see the README there).
# Needs ImageMagick `convert`, lame and /usr/bin/python3; the tests only read the files.
set -eu
cd "$(dirname "$0")/../tests/fixtures/detect"
PY=/usr/bin/python3

# A small picture every image sample is made from: 8x8, a colour gradient.
src=$(mktemp --suffix=.ppm)
trap 'rm -f "$src"' EXIT
convert -size 8x8 gradient:red-blue "$src"

convert "$src" -strip sample.bmp                      # BMP with a v5 info header (124 bytes)
convert "$src" -strip BMP3:sample-v3.bmp              # BMP with the classic 40-byte info header
convert "$src" -strip -quality 60 sample.jpg
convert "$src" -strip sample.png
convert "$src" -strip sample.gif
convert "$src" -strip -compress none sample.tga       # true colour, type 2
convert "$src" -strip -colors 4 -type Palette -compress RLE sample-rle-palette.tga  # colour-mapped RLE, type 9
convert -size 16x16 gradient: -strip -threshold 50% sample.pbm  # P4 (16x16: 8x8 would be under 16 bytes)
convert "$src" -strip -colorspace Gray sample.pgm     # P5
convert "$src" -strip sample.ppm                      # P6
convert "$src" -strip -compress none sample-plain.ppm # P3
convert "$src" -strip sample.pam                      # P7
convert "$src" -strip sample.pfm                      # PF
convert "$src" -strip sample.psd
convert "$src" -strip sample.pcx
convert "$src" -strip -colors 4 sample.xpm
convert "$src" -strip -define dds:compression=none sample.dds
convert "$src" -strip sample.hdr

# Audio: a 0.1 s 8 kHz sine as WAVE, and MP3 encodings of it by lame.
"$PY" - <<'PYEOF'
import math, struct, wave
with wave.open("sine.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(1)
    w.setframerate(8000)
    w.writeframes(bytes(128 + int(100 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(800)))
PYEOF
lame --quiet -m m -b 8 --resample 8 --id3v2-only --tt pakmill sine.wav id3.mp3
# No Info frame and no ID3v2 header: only the trailing 128-byte ID3v1 tag marks it.
lame --quiet -m m -b 8 --resample 8 -t --id3v1-only --tt pakmill sine.wav tag.mp3

# MIDI and XM: no standard tool here writes them, so a script writes minimal valid files.
"$PY" - <<'PYEOF'
import struct
# MIDI: format 0, one track, 96 ticks per quarter note; one note and the end-of-track event.
track = bytes([0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00])
with open("song.mid", "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96))
    f.write(b"MTrk" + struct.pack(">I", len(track)) + track)

# XM 1.04: two channels, one pattern of one row with empty notes, no instruments.
header = struct.pack("<IHHHHHHHH", 276, 1, 0, 2, 1, 0, 1, 6, 125) + bytes(256)
pattern = struct.pack("<IBHH", 9, 0, 1, 2) + bytes([0x80, 0x80])
with open("module.xm", "wb") as f:
    f.write(b"Extended Module: " + b"pakmill sample".ljust(20, b" ") + b"\x1a")
    f.write(b"pakmill fixtures".ljust(20, b" ") + struct.pack("<H", 0x0104))
    f.write(header + pattern)

# Plain text in Windows-1251 (Cyrillic letters are bytes from 0xC0 up).
with open("cp1251.txt", "wb") as f:
    f.write("Текстура огня: 64x64, 8 кадров.\r\nFire texture\tframes=8\r\n".encode("cp1251"))
PYEOF
ls -l
