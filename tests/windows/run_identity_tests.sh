#!/bin/bash
# The Windows build writes the same archives as the Linux build: for the sample archive and
# every archive of the round-trip suite, with no options and with every conversion option, the
# archive pakmill.exe writes under Wine equals the Linux one byte for byte, and so does standard
# output once its CR LF line breaks are LF. Then the Windows-only case: input and output under
# folders named in Cyrillic and in characters outside Windows-1251, given on the command line.
#
# $PAKMILL_BIN is pakmill.exe, $PAKMILL_RUN the command that runs it (Wine), $PAKMILL_HOST_BIN
# the Linux pakmill and $PAKGEN_BIN the Linux archive generator.
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../cli/roundtrip_fixtures.sh"
win=$(realpath "$PAKMILL_BIN")
lin=$(realpath "$PAKMILL_HOST_BIN")
gen=$(realpath "$PAKGEN_BIN")
run=${PAKMILL_RUN:?the command that runs pakmill.exe}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

. "$here/../cli/tally.sh"

zips=$(make_roundtrip_fixtures "$gen") || exit 1
for f in sample.wad $zips; do
  in=${f%.*}.wad
  [ -f "$in" ] || cp "$f" "$in"
  for opts in "" "--apng --tga --recompress --aggressive --locase"; do
    what="$in${opts:+ $opts}"
    # shellcheck disable=SC2086
    "$lin" $opts "$in" lin.pk3 >lin.out 2>lin.err
    lrc=$?
    # shellcheck disable=SC2086
    $run "$win" $opts "$in" win.pk3 >win.out 2>win.err
    wrc=$?
    if [ "$lrc" -ne 0 ] || [ "$wrc" -ne 0 ]; then
      bad "$what: exit status $wrc (Linux: $lrc): $(cat win.err lin.err)"
    elif ! cmp -s lin.pk3 win.pk3; then
      bad "$what: the archives differ: $(cmp lin.pk3 win.pk3 2>&1)"
    elif ! perl -pe 's/\r\n/\n/g' win.out | cmp -s - lin.out; then
      bad "$what: standard output differs beyond the line breaks"
    elif ! perl -ne 'exit 1 if /(?<!\r)\n/' win.out; then
      bad "$what: a line of standard output does not end in CR LF"
    else
      ok
    fi
    rm -f lin.pk3 win.pk3
  done
done

# Names the ANSI code page cannot hold: Cyrillic (which Windows-1251 has, but the code page
# under Wine is 1252), Greek and Japanese (which it does not), in folders and in the file name.
dir="Карты/Ελληνικά 日本"
mkdir -p "$dir"
cp sample.wad "$dir/Уровень 1 — 日本.wad"
"$lin" sample.wad lin.pk3 >/dev/null 2>&1
$run "$win" "$dir/Уровень 1 — 日本.wad" >/dev/null 2>win.err
if [ $? -ne 0 ]; then
  bad "non-ANSI input name: $(cat win.err)"
elif ! cmp -s "$dir/Уровень 1 — 日本.pk3" lin.pk3; then
  bad "non-ANSI input name: the default output \"$dir/Уровень 1 — 日本.pk3\" is missing or differs: $(ls "$dir")"
else
  ok
fi
out="$dir/выход Ω.pk3"
printf 'old' >"$out"
$run "$win" "$dir/Уровень 1 — 日本.wad" "$out" >/dev/null 2>win.err
[ $? -eq 0 ] && cmp -s "$out" lin.pk3 && ok || bad "non-ANSI output name: not replaced: $(cat win.err)"
$run "$win" "$dir/Уровень 1 — 日本.wad" "$dir/Уровень 1 — 日本.wad" >/dev/null 2>win.err
[ $? -eq 1 ] && grep -qF "Уровень 1 — 日本.wad" win.err && ok ||
  bad "non-ANSI names in diagnostics: '$(cat win.err)'"
[ -z "$(find . -name '*pakmill-*')" ] && ok || bad "temporary files left: $(find . -name '*pakmill-*')"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
