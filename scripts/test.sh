#!/bin/sh
# The test command: installs what is missing, then configures, builds and tests a Release build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, the browser build (the WebAssembly
# module in node, the page in headless Chromium; PAKMILL_SKIP_WEB=1 leaves it out) and the Windows
# build (cross-compiled, its tests under Wine; PAKMILL_SKIP_WINDOWS=1 leaves it out). PAKMILL_JOBS
# sets the parallelism (default: the number of processors).
set -eu
cd "$(dirname "$0")/.."

./scripts/setup.sh
jobs=${PAKMILL_JOBS:-$(nproc)}

echo "== Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAKMILL_SANITIZE=ON
ninja -C build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure

if [ "${PAKMILL_SKIP_WEB:-0}" != 1 ]; then
  echo "== Browser build (WebAssembly; the module in node, the page in headless Chromium)"
  ./scripts/build-web.sh --test
fi

if [ "${PAKMILL_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "== Windows build (MinGW-w64, tests under Wine)"
  ./scripts/build-windows.sh --test
fi
