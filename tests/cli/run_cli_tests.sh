#!/bin/bash
# End-to-end tests of the pakmill binary: exit statuses, the exact bytes of standard output
# (carriage returns and the erase sequence included), standard error, and the archives written,
# checked with unzip, 7z and Python's zipfile.
#
# The binary comes from $PAKMILL_BIN (default ./build/pakmill), the archive generator from
# $PAKGEN_BIN (default: tools/pakgen next to the binary). $PAKMILL_RUN, when set, is the command
# that runs the binary, and PAKMILL_WINDOWS=1 says it is the Windows build (run under Wine): its
# standard output ends lines in CR LF, the platform's line break, and the cases that test POSIX
# file modes are left out there (see posix_only).
set -u

here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${PAKMILL_BIN:-./build/pakmill}")
windows=${PAKMILL_WINDOWS:-0}
gen=$(realpath "${PAKGEN_BIN:-$(dirname "$bin")/tools/pakgen}")
zipcheck="/usr/bin/python3 $here/zipcheck.py"
work=$(mktemp -d)
wrap=$(mktemp -d)
trap 'rm -rf "$work" "$wrap"' EXIT
if [ -n "${PAKMILL_RUN:-}" ]; then
  # "$bin" runs the binary through $PAKMILL_RUN, wherever a case calls it.
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$PAKMILL_RUN" "$bin" >"$wrap/pakmill"
  chmod +x "$wrap/pakmill"
  bin=$wrap/pakmill
fi
cd "$work" || exit 1
umask 022
export LC_ALL=C  # names are Windows-1251 bytes: match bytes, not characters

. "$here/tally.sh"

# run ARGS...: runs pakmill in $work; leaves stdout in out, stderr in err, the status in $rc.
# On Windows every line break of both must be CR LF, the platform's; the cases then see them as
# LF, so that one expected text serves both platforms.
run() {
  "$bin" "$@" >out 2>err
  rc=$?
  if [ "$windows" = 1 ]; then
    local f
    for f in out err; do
      perl -ne 'exit 1 if /(?<!\r)\n/' "$f" || bad "pakmill $*: a line of its std$f ends in LF alone"
      perl -pe 's/\r\n/\n/g' "$f" >"$f.lf"
      mv "$f.lf" "$f"
    done
  fi
}

# posix_only NAME: true on POSIX; on Windows it counts the case as left out.
skipped=0
posix_only() {
  [ "$windows" != 1 ] && return 0
  skipped=$((skipped + 1))
  echo "skipped on Windows: $1"
  return 1
}

# expect NAME STATUS STDOUT [STDERR-PATTERN]: STDOUT is printf %b text, compared byte for byte;
# STDERR-PATTERN is a grep -E pattern, or "" for an empty standard error.
expect() {
  local name=$1 status=$2 stdout=$3
  printf '%b' "$stdout" >want
  if [ "$rc" -ne "$status" ]; then
    bad "$name: exit status $rc, expected $status"
  elif ! cmp -s out want; then
    bad "$name: standard output differs"
    echo "  got:      $(od -c out | head -5)"
    echo "  expected: $(od -c want | head -5)"
  elif [ $# -ge 4 ] && [ -z "$4" ] && [ -s err ]; then
    bad "$name: unexpected standard error: $(cat err)"
  elif [ $# -ge 4 ] && [ -n "$4" ] && ! grep -qE "$4" err; then
    bad "$name: standard error '$(cat err)' does not match '$4'"
  else
    ok
  fi
}

# zip_ok NAME ARCHIVE: the archive passes unzip -t, 7z t and Python's zipfile.
zip_ok() {
  if ! unzip -tqq "$2" >/dev/null 2>&1; then
    bad "$1: unzip -t rejects $2"
  elif ! 7z t "$2" >/dev/null 2>&1; then
    bad "$1: 7z t rejects $2"
  elif ! $zipcheck "$2" >/dev/null; then
    bad "$1: zipfile check fails on $2"
  else
    ok
  fi
}

ESC='\033[K'
HELP4='usage: pakmill [options] file.wad\noptions:\n  --apng    convert animated textures to APNG format\n  --tga     convert Targa images to PNG format\n'
# The help: the four lines it always had, then one line per other option.
HELP="$HELP4"'  --recompress    convert every image to PNG format (lossless; files may grow)
  --aggressive    choose the PNG row filter per row (smaller, slower)
  --locase        lower-case names by the Windows-1251 rules
  --nocase        keep names as they are (the default)
  --list          print what would be written, without writing
  --verify        read the archive back and check it before it takes its name
  --fast          deflate with libdeflate: several times faster, no larger
  --best          deflate with the strongest deflaters: smallest, slower
  --jobs=N, -jN   convert on N threads, 1 to 1024 (default: one per CPU)
  --quiet, -q     print no progress lines and no count line
  --stats         print the totals after the count line
  --utf8-names    write names in UTF-8 (for readers that ignore the Unicode Path field)
  --version       print the version
  --help, -h      print this help
  --              every later argument is a file name
file.wad may also be file.kvwad; a second file name is the output (default file.pk3)
only the default (zlib level 9) makes the same bytes as every earlier archive;
--fast and --best make other, equally valid ones (the same at any --jobs)\n'

"$gen" fixture case case.wad
"$gen" fixture emptyname emptyname.wad
"$gen" fixture empty empty.wad
"$gen" fixture corrupt-kvwad corrupt-kvwad.wad
"$gen" fixture corrupt-zip corrupt-zip.wad
"$gen" sample sample.wad
"$gen" zip sample-zip.wad
"$gen" pack sample-pack.wad
"$gen" spak sample-spak.wad
CASE_OUT="\r[1/2]: \xC0\xA8\x80.txt  3 ... ${ESC}(S) 3 DONE\n\r[2/2]: TEXTURES/WALL  5 ... ${ESC}(S) 5 DONE\n2 files processed.\n"

# ---- The command line ----
# Standard output keeps its fixed texts; standard error says what is wrong and what to do.
run; expect "no arguments" 1 'usage: pakmill file.wad\n' '^pakmill: try "pakmill --help"$'
run -h; expect "-h" 1 "$HELP" ""
run --help; expect "--help" 1 "$HELP" ""
run case.wad --help; expect "--help after a name" 1 "$HELP"
for opt in --recompress --aggressive --locase --nocase --list --verify --fast --best "--jobs=N, -jN" "--quiet, -q" --stats --utf8-names --version "--help, -h"; do
  "$bin" --help | grep -q "^  $opt  " && ok || bad "--help does not list $opt"
done
run -x a.wad; expect "-x" 1 'unknown option: "-x"\n' '^pakmill: "-x" is not an option of pakmill; "pakmill --help" lists them$'
run -; expect "-" 1 'unknown option: "-"\n' '^pakmill: "-" is not an option'
run --APNG a.wad; expect "options are case-sensitive" 1 'unknown option: "--APNG"\n' '^pakmill: "--APNG" is not an option'
for jobs in -j0 -j1025 --jobs=0 --jobs=x --jobs= --jobs -j; do
  run "$jobs" a.wad
  expect "$jobs" 1 "unknown option: \"$jobs\"\n" '^pakmill: --jobs takes a whole number from 1 to 1024$'
done
run a.wad b.pk3 c; expect "three names" 1 'FATAL: too many arguments!\n' '^pakmill: at most two file names are taken, the input and the output; "c" is a third$'
run --apng; expect "no input name" 1 'wtf?!\n' '^pakmill: no input file given; try "pakmill --help"$'
run a.zip; expect "a.zip" 1 'wtf?!\n' '^pakmill: "a\.zip" is not named as an input: pakmill takes \*\.wad and \*\.kvwad files$'
# A ZIP, .pk3 or PACK archive under its own name: standard output as ever, and a hint on how to
# convert it anyway, which works as told.
"$gen" zip other.pk3
for f in other.pk3 other.ZIP other.pak; do
  [ -f "$f" ] || cp other.pk3 "$f"
  run "$f"
  expect "$f: hint" 1 'wtf?!\n' "^pakmill: ZIP and PACK archives are read too, whatever their name, since the format is recognised by content: give it a \\.wad name through a copy or a link, and name the output, for example pakmill \"$f\\.wad\" \"other-new\\.pk3\"\$"
done
run a.txt; expect "a.txt: no hint" 1 'wtf?!\n'
grep -q "read too" err && bad "a.txt: a hint for a name that is no archive's" || ok
cp other.pk3 other.pk3.wad
run other.pk3.wad other-new.pk3
if [ "$rc" -ne 0 ] || [ "$(unzip -Z1 other-new.pk3 | wc -l)" != "$(unzip -Z1 other.pk3 | wc -l)" ]; then
  bad "the hint's command: status $rc: $(cat err)"
else
  ok
fi
rm -f other.* other-new.pk3
run .wad; expect ".wad has no extension" 1 'wtf?!\n' '^pakmill: "\.wad" is not named as an input'
run ""; expect "an empty argument is ignored" 1 'wtf?!\n' '^pakmill: no input file given'

cp case.wad ./-odd.wad
run -- -odd.wad; expect "-- -odd.wad" 0 "$CASE_OUT" ""
[ -f ./-odd.pk3 ] && ok || bad "-- -odd.wad: -odd.pk3 not written"

cp case.wad a.wad
run a.wad -- --apng; expect "a.wad -- --apng" 0 "$CASE_OUT" ""
[ -f ./--apng ] && zip_ok "output named --apng" ./--apng || bad "a.wad -- --apng: --apng not written"

cp case.wad A.WAD
run A.WAD; expect "A.WAD" 0 "$CASE_OUT" ""
[ -f A.pk3 ] && zip_ok "A.pk3" A.pk3 || bad "A.WAD: A.pk3 not written"
cp case.wad x.KvWaD
run x.KvWaD; expect "x.KvWaD" 0 "$CASE_OUT" ""
[ -f x.pk3 ] && ok || bad "x.KvWaD: x.pk3 not written"
run a.wad out.zip; expect "a.wad out.zip" 0 "$CASE_OUT" ""
[ -f out.zip ] && ok || bad "a.wad out.zip: out.zip not written"

# ---- Names ----
names() { $zipcheck "$1" | cut -d' ' -f1 | tr '\n' ' '; }
run --locase --nocase case.wad kept.zip; expect "--locase --nocase" 0 "$CASE_OUT"
[ "$(names kept.zip)" = "c0a8802e747874 54455854555245532f57414c4c " ] && ok || bad "--locase --nocase: names $(names kept.zip)"
run --nocase --locase case.wad lower.zip; expect "--nocase --locase" 0 "$CASE_OUT"
[ "$(names lower.zip)" = "e0b8802e747874 74657874757265732f77616c6c " ] && ok || bad "--nocase --locase: names $(names lower.zip)"
[ "$($zipcheck lower.zip | sed -n 1p | cut -d' ' -f2)" = "$(printf '\xd0\xb0\xd1\x91\xd0\x82.txt')" ] && ok ||
  bad "--locase: UTF-8 name $($zipcheck lower.zip | sed -n 1p)"

run emptyname.wad
expect "empty name skipped but counted" 0 "\r[1/3]: a.txt  3 ... ${ESC}(S) 3 DONE\n\r[3/3]: b.txt  2 ... ${ESC}(S) 2 DONE\n3 files processed.\n" ""
run empty.wad; expect "empty listing" 0 '0 files processed.\n' ""
# (unzip -t reports an empty archive with a warning status, so 7z and zipfile check this one)
if [ "$(stat -c %s empty.pk3 2>/dev/null)" != 22 ]; then
  bad "empty listing: empty.pk3 is not 22 bytes"
elif ! 7z t empty.pk3 >/dev/null 2>&1 || ! $zipcheck empty.pk3 >/dev/null; then
  bad "empty listing: empty.pk3 does not check"
else
  ok
fi

# ---- Names Windows-1251 cannot hold ----
# A ZIP input with UTF-8 names (flag bit 11) and one legacy name whose real name is in a Unicode
# Path field: the header names become Windows-1251 with "?", the Unicode Path fields keep the
# names whole, and standard error says which names the headers could not hold.
/usr/bin/python3 - <<'EOF'
import struct, zipfile, zlib
with zipfile.ZipFile("world.wad", "w") as z:
    for n in ["日本語.txt", "Ελληνικά/α.txt", "café.txt", "Привет.txt"]:
        z.writestr(n, "text of " + n)
    info = zipfile.ZipInfo("naive.txt")
    real = "naïve.txt".encode()
    info.extra = b"up" + struct.pack("<HBI", len(real) + 5, 1, zlib.crc32(b"naive.txt")) + real
    z.writestr(info, "x")
EOF
run world.wad
expect "names Windows-1251 cannot hold" 0 "\r[1/5]: ???.txt  21 ... ${ESC}(S) 21 DONE\n\r[2/5]: ????????/?.txt  31 ... ${ESC}(S) 31 DONE\n\r[3/5]: caf?.txt  17 ... ${ESC}(S) 17 DONE\n\r[4/5]: \xcf\xf0\xe8\xe2\xe5\xf2.txt  24 ... ${ESC}(S) 24 DONE\n\r[5/5]: na?ve.txt  1 ... ${ESC}(S) 1 DONE\n5 files processed.\n"
want_err='pakmill: warning: "日本語.txt" is written as "???.txt" in Windows-1251, and whole in its Unicode Path field
pakmill: warning: "Ελληνικά/α.txt" is written as "????????/?.txt" in Windows-1251, and whole in its Unicode Path field
pakmill: warning: "café.txt" is written as "caf?.txt" in Windows-1251, and whole in its Unicode Path field
pakmill: warning: "naïve.txt" is written as "na?ve.txt" in Windows-1251, and whole in its Unicode Path field'
[ "$(cat err)" = "$want_err" ] && ok || bad "names Windows-1251 cannot hold: standard error: $(cat err)"
zip_ok "world.pk3" world.pk3
listing=$(LC_ALL=C.UTF-8 unzip -Z1 world.pk3 | tr '\n' '|')
[ "$listing" = "日本語.txt|Ελληνικά/α.txt|café.txt|Привет.txt|naïve.txt|" ] && ok || bad "unzip shows $listing"
run --locase --recompress world.wad lower.pk3
listing=$(LC_ALL=C.UTF-8 unzip -Z1 lower.pk3 | tr '\n' '|')
[ "$listing" = "日本語.txt|Ελληνικά/α.txt|café.txt|привет.txt|naïve.txt|" ] && ok || bad "--locase: unzip shows $listing"

# ---- Names that collide in the output ----
/usr/bin/python3 - <<'EOF'
import io, zipfile
from PIL import Image
def image(fmt):
    b = io.BytesIO()
    Image.new("RGB", (8, 8), (200, 30, 30)).save(b, fmt)
    return b.getvalue()
with zipfile.ZipFile("collide.wad", "w") as z:
    z.writestr("pics/X.jpg", image("JPEG"))
    z.writestr("pics/X.tga", image("TGA"))
    z.writestr("Readme.txt", "read me first")
    z.writestr("docs/README.TXT", "read me")
    z.writestr("docs/readme.txt", "read me too")
EOF
run collide.wad plain.pk3
want='pakmill: warning: 2 entries are written as "docs/README.TXT" (in different case); a look-up by name finds only the last'
[ "$rc" -eq 0 ] && [ "$(cat err)" = "$want" ] && ok || bad "collisions without options: $(cat err)"
run --recompress --locase collide.wad lower.pk3
want='pakmill: warning: 2 entries are written as "pics/x.png"; a look-up by name finds only the last
pakmill: warning: 2 entries are written as "docs/readme.txt"; a look-up by name finds only the last'
[ "$rc" -eq 0 ] && [ "$(cat err)" = "$want" ] && ok || bad "collisions with --recompress --locase: $(cat err)"
[ "$(unzip -Z1 lower.pk3 | tr '\n' ' ')" = "pics/x.png pics/x.png readme.txt docs/readme.txt docs/readme.txt " ] && ok ||
  bad "collisions: not every entry written: $(unzip -Z1 lower.pk3 | tr '\n' ' ')"
zip_ok "collisions" lower.pk3
run --list --recompress --locase collide.wad
got=$(cut -f1,3,4 out | tr '\t\n' ',;')
[ "$rc" -eq 0 ] && [ "$got" = "pics/x.png,PNG,collision;pics/x.png,PNG,collision;readme.txt,-;docs/readme.txt,-,collision;docs/readme.txt,-,collision;" ] &&
  [ ! -s err ] && ok || bad "--list marks: $got $(cat err)"

# ---- Mounting ----
run missing.wad; expect "missing input" 1 'shit!\n' '^pakmill: .*missing\.wad'
head -c 100 /dev/urandom >junk.wad
run junk.wad; expect "unrecognised input" 1 'shit!\n' '^pakmill: "junk\.wad" is not an archive pakmill reads; it reads KVWAD, ZIP and PACK/SPAK archives$'
printf 'IWAD\002\0\0\0\014\0\0\0' >doom.wad
run doom.wad; expect "IWAD input" 1 'shit!\n' '^pakmill: "doom\.wad" is an IWAD lump archive; pakmill reads KVWAD, ZIP and PACK/SPAK archives$'
printf 'PWAD\0\0\0\0\014\0\0\0' >mod.wad
run mod.wad; expect "PWAD input" 1 'shit!\n' '^pakmill: "mod\.wad" is a PWAD lump archive; pakmill reads'
: >nothing.wad
run nothing.wad; expect "empty input" 1 'shit!\n' '^pakmill: "nothing\.wad" is empty; pakmill reads KVWAD, ZIP and PACK/SPAK archives$'
head -c 40 case.wad >cut.wad
run cut.wad; expect "cut KVWAD" 1 'shit!\n' '^pakmill: "cut\.wad" starts as a KVWAD archive, but its directory cannot be read'
mkdir folder.wad
run folder.wad; expect "directory input" 1 'shit!\n' '^pakmill: "folder\.wad" is a directory, not an archive file$'
for f in missing junk doom mod nothing cut folder; do
  [ ! -e "$f.pk3" ] || bad "a failed mount of $f.wad left an output"
done
ok

# ---- Whole archives ----
for f in sample sample-zip sample-pack sample-spak; do
  run "$f.wad"
  if [ "$rc" -ne 0 ]; then
    bad "$f: exit status $rc: $(cat err)"
    continue
  fi
  zip_ok "$f" "$f.pk3"
  # Every progress line's packed size is the size the archive records for that entry.
  got=$(tr '\r' '\n' <out | grep -aE '^\[' | sed -E 's/.*[^0-9]([0-9]+) DONE$/\1/' | tr '\n' ' ')
  want=$($zipcheck "$f.pk3" | cut -d' ' -f4 | tr '\n' ' ')
  [ "$got" = "$want" ] && ok || bad "$f: printed sizes '$got', archive has '$want'"
done
listing=$(LC_ALL=C.UTF-8 unzip -l sample.pk3)
for n in "описание.txt" "TEXTURES/КИРПИЧ" "Карты/NOISE" "SOUNDS/ВЗРЫВ.wav" "TEXTURES/anim/FIRE_ANIM"; do
  grep -qF "$n" <<<"$listing" && ok || bad "unzip -l does not show $n"
done
grep -aqF '(S) 5000 DONE' out && ok || bad "sample: the incompressible entry was not stored"
if posix_only "the output's file mode (Windows has none)"; then
  [ "$(stat -c %a sample.pk3)" = 644 ] && ok || bad "sample.pk3 has mode $(stat -c %a sample.pk3), expected 644"
fi
for opts in "--apng" "--tga" "--recompress --aggressive" "--apng --tga --locase"; do
  # shellcheck disable=SC2086
  run $opts sample.wad conv.zip
  [ "$rc" -eq 0 ] && zip_ok "sample $opts" conv.zip || bad "sample $opts: exit status $rc: $(cat err)"
done

run --apng --tga sample.wad conv.zip
[ "$rc" -eq 0 ] || bad "--apng --tga: exit status $rc: $(cat err)"
conv_names=$(unzip -Z1 conv.zip)
for n in TEXTURES/anim/FIRE_ANIM.png TEXTURES/WALL1.png TEXTURES/FLOOR.png MUSIC/THEME.mid; do
  grep -qxF "$n" <<<"$conv_names" && ok || bad "--apng --tga: no entry $n"
done
grep -aqF "]: TEXTURES/anim/FIRE_ANIM.wad  " out && grep -aqF $'\e[KAPNG ' out && grep -aqF $'\e[KPNG ' out && ok ||
  bad "--apng --tga: no APNG/PNG marks"

# ---- --quiet and --stats ----
run sample.wad loud.pk3
run -q sample.wad quiet.pk3; expect "-q" 0 "" ""
cmp -s loud.pk3 quiet.pk3 && ok || bad "-q wrote another archive"
run --quiet corrupt-zip.wad; expect "--quiet on a damaged archive" 1 "" '^pakmill: '
run --quiet world.wad; expect "--quiet keeps the warnings" 0 "" '^pakmill: warning: "café\.txt"'
run --stats case.wad
stats_re='^stats: 2 entries written \(0 deflated, 2 stored, 0 converted\), [0-9]+ bytes in, [0-9]+ bytes out \([0-9]+\.[0-9] %\), [0-9]+\.[0-9]{2} s$'
[ "$rc" -eq 0 ] && [ "$(head -c -"$(tail -n 1 out | wc -c)" out | od -c)" = "$(printf '%b' "$CASE_OUT" | od -c)" ] &&
  tail -n 1 out | grep -qE "$stats_re" && ok || bad "--stats: $(cat -v out)"
in_bytes=$(stat -c %s case.wad)
out_bytes=$(stat -c %s case.pk3)
tail -n 1 out | grep -qF " $in_bytes bytes in, $out_bytes bytes out" && ok || bad "--stats sizes: $(tail -n 1 out), files $in_bytes and $out_bytes"
run --stats --verify --quiet --tga sample.wad stats.pk3
n=$($zipcheck stats.pk3 | grep -c .)
deflated=$($zipcheck stats.pk3 | awk '$3 == 8' | grep -c .)
tail -n 1 out | grep -qE "^stats: $n entries written \($deflated deflated, $((n - deflated)) stored, [1-9][0-9]* converted\), .* s, read back: $n entries checked$" &&
  [ "$(grep -c '' out)" = 1 ] && ok || bad "--stats --verify --quiet: $(cat -v out)"
run --stats --tga sample.wad stats.pk3
grep -aqE "stats: .* \($deflated deflated, $((n - deflated)) stored, $(grep -ao $'\e\\[KPNG ' out | grep -c .) converted\)" out && ok ||
  bad "--stats: the converted count is not the number of PNG marks"

# ---- Failures inside the run ----
LINE1="\r[1/3]: one.txt  3 ... ${ESC}(S) 3 DONE\n"
run corrupt-kvwad.wad; expect "entry that cannot be opened" 1 "$LINE1" '^pakmill: .'
[ ! -e corrupt-kvwad.pk3 ] && ok || bad "corrupt-kvwad: output left behind"
printf 'precious' >corrupt-zip.pk3
run corrupt-zip.wad
expect "entry that fails while packed" 1 "${LINE1}\r[2/3]: two.txt  3000 ... ${ESC}" '^pakmill: .'
[ "$(cat corrupt-zip.pk3)" = precious ] && ok || bad "corrupt-zip: the existing output was changed"
ls -a | grep -q 'pakmill-' && bad "a temporary file was left behind: $(ls -a | grep pakmill-)" || ok

cp case.wad same.wad
run same.wad same.wad; expect "output is the input" 1 '' '^pakmill: .*same\.wad'
ln -s same.wad link.pk3
run same.wad link.pk3; expect "output links to the input" 1 '' '^pakmill: .*link\.pk3'
cmp -s same.wad case.wad && ok || bad "the input was changed"
run case.wad nodir/x.pk3; expect "output cannot be created" 1 '' '^pakmill: .*nodir/x\.pk3'
long=$(printf 'n%.0s' $(seq 250)).pk3
run case.wad "$long"; expect "output name of 254 bytes" 0 "$CASE_OUT" ""
[ -f "$long" ] && ok || bad "the long output name was not written"
mkdir adir.pk3
run case.wad adir.pk3; expect "output is a directory" 1 '' '^pakmill: .*adir\.pk3'

# An existing output named as an input archive is most likely another source (`pakmill *.wad`,
# two archives dropped at once): it is refused before anything is written, its extension
# compared as the input's is. A new name of that kind is written, and an existing .pk3
# replaced, as ever.
for old in b.wad B.WAD b.KVWad two/b.wad; do
  mkdir -p two
  cp sample.wad "$old"
  run case.wad "$old"
  expect "existing output $old" 1 '' "^pakmill: the output \"${old//./\\.}\" already exists and is named as an input archive, so it is not replaced: name the output \\.pk3, or remove the old file first\$"
  cmp -s "$old" sample.wad && ok || bad "existing output $old: it was changed"
  rm -f "$old"
done
cp case.wad two/a.wad
cp sample.wad two/b.wad
run two/a.wad two/b.wad; expect "two archives as input and output" 1 '' '^pakmill: the output "two/b\.wad" already exists'
cmp -s two/b.wad sample.wad && [ -z "$(ls -a two | grep pakmill-)" ] && ok || bad "two archives: the second was changed"
run --list two/a.wad two/b.wad
expect "--list with an archive as the second name" 0 '\xC0\xA8\x80.txt\t3\t-\nTEXTURES/WALL\t5\t-\n' ""
run case.wad new.kvwad; expect "new output named .kvwad" 0 "$CASE_OUT" ""
zip_ok "new output named .kvwad" new.kvwad
printf 'old' >old.pk3
run case.wad old.pk3; expect "existing .pk3" 0 "$CASE_OUT" ""
zip_ok "existing .pk3" old.pk3

# An interrupted run (Ctrl-C: SIGINT, which Wine turns into the console's Ctrl-C event) removes
# its temporary file, leaves the old output as it was, and says by its status that it failed.
"$gen" bench slow.wad 24
mkdir intr
printf 'old' >intr/out.pk3
# Job control on: a background job of a script would otherwise start with SIGINT ignored.
set -m
"$bin" -j1 slow.wad intr/out.pk3 >/dev/null 2>&1 &
pid=$!
set +m
for _ in $(seq 600); do
  ls -a intr | grep -q 'pakmill-' && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
if ls -a intr | grep -q 'pakmill-'; then
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -ne 0 ] && ok || bad "an interrupted run: exit status 0"
  [ "$(cat intr/out.pk3)" = old ] && ok || bad "an interrupted run: the old output was changed"
  for _ in $(seq 100); do ls -a intr | grep -q 'pakmill-' || break; sleep 0.05; done
  ls -a intr | grep -q 'pakmill-' && bad "an interrupted run: temporary file left: $(ls -a intr)" || ok
else
  wait "$pid"
  bad "an interrupted run: the run ended before its temporary file was seen"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
