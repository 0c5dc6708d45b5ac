#!/bin/bash
# The page in headless Chromium against the native binary (bench/web_bench.js): a `pakgen bench`
# archive of MB megabytes alone and four at once, and with LARGE-MB a large one with the tab's
# peak memory. Builds what is missing (./scripts/build-web.sh --test has installed the browser
# and puppeteer-core into build-web/npm).
#
#   bench/web_bench.sh [MB [LARGE-MB]]     (default 100; LARGE-MB e.g. 1000)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mb=${1:-100}
data=$root/bench/data
mkdir -p "$data"
[ -x "$build/tools/pakgen" ] || { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C "$build" pakmill pakgen; }
[ -f "$root/build-web/site/pakmill-core.wasm" ] || "$root/scripts/build-web.sh"
[ -f "$data/bench-$mb.wad" ] || "$build/tools/pakgen" bench "$data/bench-$mb.wad" "$mb" >/dev/null
args=("$data/bench-$mb.wad")
if [ -n "${2:-}" ]; then
  [ -f "$data/bench-$2.wad" ] || "$build/tools/pakgen" bench "$data/bench-$2.wad" "$2" >/dev/null
  args+=("$data/bench-$2.wad")
fi
NODE_PATH="$root/build-web/npm/node_modules" node "$root/bench/web_bench.js" "$root/build-web/site" "$build/pakmill" "${args[@]}"
