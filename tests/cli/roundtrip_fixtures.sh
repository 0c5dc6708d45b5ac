# The archives of the round-trip suite, for sourcing (bash): pakmill's sample archive and ZIPs
# made by other writers (Info-ZIP zip, when installed, and Python's zipfile, deflated and stored)
# from a small tree with Cyrillic names and sub-folders.

# make_roundtrip_fixtures GEN: writes sample.wad, the tree src/, want.txt (one "name<TAB>sha1"
# line per file of the tree, sorted) and the ZIPs into the current folder; prints the ZIPs' names.
make_roundtrip_fixtures() {
  "$1" sample sample.wad >/dev/null || return 1
  mkdir -p src/Текстуры src/docs
  printf 'stone wall texture data %.0s' $(seq 200) >src/Текстуры/Стена.dat
  head -c 3000 /dev/urandom >src/docs/noise.bin
  printf 'hello\n' >src/readme.txt
  : >src/docs/empty.txt
  (cd src && find . -type f | sort | sed 's|^\./||' | while read -r f; do
    printf '%s\t%s\n' "$f" "$(sha1sum <"$f" | cut -d' ' -f1)"; done) | sort >want.txt
  if command -v zip >/dev/null 2>&1; then
    (cd src && zip -q -r -9 ../infozip.zip .)
    (cd src && find . -type f | sort | zip -q -@ -0 ../infozip-stored.zip)
    echo infozip.zip infozip-stored.zip
  fi
  /usr/bin/python3 - <<'PYEOF'
import os, zipfile
for name, method in (("python.zip", zipfile.ZIP_DEFLATED), ("python-stored.zip", zipfile.ZIP_STORED)):
    with zipfile.ZipFile(name, "w", method) as zf:
        for root, _, files in os.walk("src"):
            for f in sorted(files):
                p = os.path.join(root, f)
                zf.write(p, os.path.relpath(p, "src"))
PYEOF
  echo python.zip python-stored.zip
}
