#!/bin/sh
# Seeds the image fuzz corpora from the test fixtures: detect and pngwrite take the files as they
# are; imaging takes each file behind a selector byte that picks the loader of its format (the
# codec order bmp jpg png gif tga pbm pgm ppm pam pfm psd pcx xpm dds hdr). Files over 16 KiB are
# skipped: small seeds fuzz faster.
set -eu
cd "$(dirname "$0")"
fx=../tests/fixtures
mkdir -p corpus/detect corpus/imaging corpus/pngwrite
index_of() {
  case "$1" in
    bmp) echo 0 ;; jpeg) echo 1 ;; png) echo 2 ;; gif) echo 3 ;; tga) echo 4 ;; pnm) echo 5 ;;
    pfm) echo 9 ;; psd) echo 10 ;; pcx) echo 11 ;; xpm) echo 12 ;; dds) echo 13 ;; hdr) echo 14 ;;
    *) echo "" ;;
  esac
}
for dir in "$fx"/imaging/*/; do
  fmt=$(basename "$dir")
  idx=$(index_of "$fmt")
  [ -n "$idx" ] || continue
  for f in "$dir"*; do
    [ -f "$f" ] || continue
    case "$f" in *.md|*.txt|*.raw|*.rgba|*.py|*.sh) continue ;; esac
    [ "$(wc -c <"$f")" -le 16384 ] || continue
    base="${fmt}_$(basename "$f")"
    cp "$f" "corpus/pngwrite/$base"
    { printf "\\$(printf '%03o' "$idx")"; cat "$f"; } >"corpus/imaging/$base"
  done
done
for f in "$fx"/detect/*; do
  [ -f "$f" ] || continue
  case "$f" in *.md) continue ;; esac
  [ "$(wc -c <"$f")" -le 16384 ] && cp "$f" "corpus/detect/$(basename "$f")"
done
echo "seeds: detect $(ls corpus/detect | wc -l), imaging $(ls corpus/imaging | wc -l), pngwrite $(ls corpus/pngwrite | wc -l)"
