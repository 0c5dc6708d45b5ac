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

# pakmill is not on the PATH yet: say where it is and how to put it there.
cat <<MSG

pakmill is built: $(pwd)/build/pakmill (not on the PATH yet).
To install it (as root, or with sudo), either
  cmake --install build          # /usr/local/bin/pakmill and its manual page
or build and install the Debian package:
  (cd build && cpack -G DEB) && apt-get install ./build/pakmill_*.deb
Then "pakmill --help" and "man pakmill" work from any folder.
MSG
