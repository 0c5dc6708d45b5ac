#!/bin/bash
# Runs pakmill over the committed corrupt-input corpus (corpus/*.wad, expectations in
# expected.tsv; both written by make_corpus.py). The binary comes from $PAKMILL_BIN (default
# ./build/pakmill); see run_corrupt.py for the other settings.
set -u
here=$(cd "$(dirname "$0")" && pwd)
exec /usr/bin/python3 "$here/run_corrupt.py" "$@"
