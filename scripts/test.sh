#!/bin/sh
# The test command: installs what is missing, then configures, builds and tests a Release build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, the browser build (the WebAssembly
# module in node, the page in headless Chromium; PAKMILL_SKIP_WEB=1 leaves it out) and the Windows
# build (cross-compiled, its tests under Wine; PAKMILL_SKIP_WINDOWS=1 leaves it out). PAKMILL_JOBS
# sets the parallelism (default: the number of processors). Each step ends with a line of the
# seconds it took, and the run with a table of them.
set -eu
cd "$(dirname "$0")/.."

jobs=${PAKMILL_JOBS:-$(nproc)}
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT

# Sets $cpu to the processor seconds (user and system) of the commands this script has run so
# far. `times` runs in this shell: a command substitution's subshell would count only its own.
cpu_seconds() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 { split($1, u, "m"); split($2, s, "m"); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' \
    "$times_file")
}

run_start=$(date +%s)
step_name=""
step_start=$run_start
step_cpu=0
table=""

# step NAME: ends the step before, with its wall and processor seconds, and begins NAME ("" only
# ends).
step() {
  now=$(date +%s)
  cpu_seconds
  if [ -n "$step_name" ]; then
    echo "== $step_name: $((now - step_start)) s ($((cpu - step_cpu)) s of processor time)"
    table="$table$(printf '%8d s %8d s  %s' $((now - step_start)) $((cpu - step_cpu)) "$step_name")
"
  fi
  step_name=$1
  step_start=$now
  step_cpu=$cpu
  [ -z "$1" ] || echo "== $1"
}

step "Setup"
./scripts/setup.sh

step "Release build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
ninja -C build -j"$jobs"
step "Release tests"
ctest --test-dir build -j"$jobs" --output-on-failure

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPAKMILL_SANITIZE=ON
ninja -C build-asan -j"$jobs"
step "AddressSanitizer + UndefinedBehaviorSanitizer tests"
ctest --test-dir build-asan -j"$jobs" --output-on-failure

if [ "${PAKMILL_SKIP_WEB:-0}" != 1 ]; then
  step "Browser libraries (Emscripten and the libraries built from Debian's sources)"
  ./scripts/setup-web.sh >/dev/null
  step "Browser build and tests (WebAssembly; the module in node, the page in headless Chromium)"
  ./scripts/build-web.sh --test
fi

if [ "${PAKMILL_SKIP_WINDOWS:-0}" != 1 ]; then
  step "Windows libraries (MinGW-w64, Wine and the libraries built from Debian's sources)"
  ./scripts/setup-windows.sh >/dev/null
  step "Windows build and tests (MinGW-w64, tests under Wine)"
  ./scripts/build-windows.sh --test
fi

step ""
echo "== All passed. Seconds per step, wall and processor:"
printf '%s' "$table"
cpu_seconds
printf '%8d s %8d s  total\n' $(($(date +%s) - run_start)) "$cpu"
