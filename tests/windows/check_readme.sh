#!/bin/sh
# README-Windows.txt as the Windows package holds it: plain ASCII text with CR LF line breaks,
# and every option of "pakmill --help" explained in it, with the examples it promises.
#
#   check_readme.sh BUILD-DIR SOURCE-TEXT
# $PAKMILL_HOST_BIN is the Linux pakmill, whose help is the same text.
set -u
build=$1
source=$2
. "$(dirname "$0")/../cli/tally.sh"

package=$(ls "$build"/pakmill-*-win64.zip 2>/dev/null | head -n 1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$package" ]; then
  (cd "$build" && cpack -G ZIP >/dev/null 2>&1)
  package=$(ls "$build"/pakmill-*-win64.zip | head -n 1)
fi
name=$(unzip -Z1 "$package" | grep '/README-Windows\.txt$')
unzip -p "$package" "$name" >"$work/text"
if [ ! -s "$work/text" ]; then
  bad "$package holds no README-Windows.txt"
elif perl -ne 'exit 1 if /(?<!\r)\n/ || !/\n\z/ || /[^\x20-\x7e\r\n]/' "$work/text"; then
  tr -d '\r' <"$work/text" | cmp -s - "$source" && ok || bad "the packaged text is not the source's"
else
  bad "README-Windows.txt: a line without CR LF, or a byte that is no plain ASCII text"
fi
# The options: every one that the help lists.
"${PAKMILL_HOST_BIN:?the Linux pakmill}" --help >"$work/help"
for option in $(sed -n 's/^  \(-[-a-z0-9]*\).*/\1/p' "$work/help"); do
  grep -q -- "$option" "$source" && ok || bad "README-Windows.txt does not mention $option"
done
for text in 'Drag one or more' 'for %f in (\*.wad) do pakmill "%f"' 'for %%f in (\*.wad) do pakmill "%%f"' \
  'Where the output goes' 'pakmill textures.wad D:' 'What the messages mean' 'Press any key to close'; do
  grep -q -- "$text" "$source" && ok || bad "README-Windows.txt lacks: $text"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
