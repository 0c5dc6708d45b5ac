#!/bin/bash
# The README's worked examples, run exactly as they are written there: the animated-texture
# package that --apng converts, and the conversion of a folder of archives with xargs (one of
# them damaged). Each example is the ```sh block after its "<!-- ... example -->" line.
#
# The binary comes from $PAKMILL_BIN (default ./build/pakmill), the archive generator from
# $PAKGEN_BIN (default: tools/pakgen next to the binary).
set -u

here=$(cd "$(dirname "$0")" && pwd)
readme="$here/../../README.md"
bin=$(realpath "${PAKMILL_BIN:-./build/pakmill}")
gen=$(realpath "${PAKGEN_BIN:-$(dirname "$bin")/tools/pakgen}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$bin" "$work/bin/pakmill"  # the examples call pakmill by name
export PATH="$work/bin:$PATH"
export LC_ALL=C

. "$here/tally.sh"

# example NAME: the shell block that follows the line "<!-- NAME example -->" in the README.
example() {
  awk -v mark="<!-- $1 example -->" '$0 == mark { found = 1; next }
    found && /^```sh$/ { inside = 1; next } inside && /^```$/ { exit } inside' "$readme"
}

# ---- The animated-texture package ----
mkdir "$work/anim" && cd "$work/anim" || exit 1
example animated-texture >example.sh
[ -s example.sh ] || bad "README: no animated-texture example"
bash -e example.sh >out 2>err && ok || bad "animated-texture example: status $?: $(cat err)"
grep -aqF ']: TEXTURES/FIRE.wad  ' out && grep -aqF $'\e[KAPNG ' out && ok || bad "animated-texture example: no APNG mark: $(cat -v out)"
grep -qF 'TEXTURES/FIRE.png' out && ok || bad "animated-texture example: unzip -l does not show TEXTURES/FIRE.png"

# apng_frames ARCHIVE ENTRY: "<frames> <loop> <delay ms> <w>x<h>" and the first pixel of each frame.
apng_frames() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import io, sys, zipfile
from PIL import Image
im = Image.open(io.BytesIO(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2])))
frames = getattr(im, "n_frames", 1)
words = [str(frames), str(im.info.get("loop", "-")), str(int(im.info.get("duration", -1))), "%dx%d" % im.size]
for f in range(frames):
    im.seek(f)
    words.append("%d,%d,%d,%d" % im.convert("RGBA").getpixel((15, 15)))
print(" ".join(words))
PY
}
got=$(apng_frames mymod.pk3 TEXTURES/FIRE.png)
[ "$got" = "4 0 140 16x16 96,0,0,255 192,0,0,255 255,128,0,255 255,224,0,255" ] && ok ||
  bad "animated-texture example: frames '$got'"

# The same package with what the README warns about: more frames than the sheet holds (the
# rest is transparent black), play once, and LF-only line ends (rejected, kept as it was).
rebuild() {
  rm -f mod/TEXTURES/FIRE.wad mymod.wad mymod.pk3
  (cd fire && zip -qrX ../mod/TEXTURES/FIRE.wad TEXT TEXTURES) && (cd mod && zip -qrX ../mymod.wad TEXTURES)
}
printf 'resource=fire\r\nframewidth=16\r\nframeheight=16\r\nframecount=5\r\nwaitcount=2341\r\nbackanimation=1\r\n' >fire/TEXT/ANIM
rebuild
pakmill --apng mymod.wad >out 2>err || bad "five frames: status $?: $(cat err)"
got=$(apng_frames mymod.pk3 TEXTURES/FIRE.png)
[ "$got" = "5 1 12 16x16 96,0,0,255 192,0,0,255 255,128,0,255 255,224,0,255 0,0,0,0" ] && ok ||
  bad "five frames on a sheet of four, played once, delay wrapped: '$got'"
printf 'resource=fire\nframewidth=16\nframeheight=16\nframecount=4\nwaitcount=5\n' >fire/TEXT/ANIM
rebuild
pakmill --apng mymod.wad >out 2>err || bad "LF-only description: status $?: $(cat err)"
grep -aqF $'\e[Kinvalid animation dimensions: 0x0\n' out && ok || bad "LF-only description: $(cat -v out)"
[ "$(unzip -Z1 mymod.pk3)" = TEXTURES/FIRE.wad ] && ok || bad "LF-only description: the package was not kept as it was"

# ---- Converting many archives ----
mkdir -p "$work/many/sub" && cd "$work/many" || exit 1
"$gen" sample one.wad
"$gen" zip two.wad
"$gen" pack sub/three.wad
"$gen" spak sub/four.wad
"$gen" fixture corrupt-zip damaged.wad
printf 'precious' >damaged.pk3
example many-archives >"$work/many.sh"
[ -s "$work/many.sh" ] || bad "README: no many-archives example"
bash "$work/many.sh" >"$work/out" 2>"$work/err"
[ "$(cat "$work/out")" = "status 123" ] && ok || bad "many archives: printed '$(cat "$work/out")', expected status 123"
[ "$(grep -c '' "$work/err")" -ge 2 ] && grep -qx 'pakmill: FAILED: ./damaged.wad' "$work/err" &&
  ! grep -v '^pakmill: ' "$work/err" | grep -q . && ok || bad "many archives: standard error: $(cat "$work/err")"
for f in one two sub/three sub/four; do
  if [ ! -f "$f.pk3" ]; then
    bad "many archives: $f.pk3 not written"
  elif ! unzip -tqq "$f.pk3" >/dev/null 2>&1; then
    bad "many archives: $f.pk3 does not check"
  else
    ok
  fi
done
[ "$(cat damaged.pk3)" = precious ] && ok || bad "many archives: the damaged archive's old output was changed"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
