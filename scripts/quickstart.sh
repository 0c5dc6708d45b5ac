#!/bin/sh
# Sets up, builds pakmill, generates a sample KVWAD archive and converts it.
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C build pakmill pakgen

mkdir -p out
./build/tools/pakgen sample out/sample.wad
./build/pakmill out/sample.wad
echo
# The Unicode names show when the locale is UTF-8.
LC_ALL=${LC_ALL:-C.UTF-8} unzip -l out/sample.pk3
