#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a given time.
#   scripts/fuzz.sh [seconds-per-target] [target ...]
# Work corpora live in build-fuzz/corpus/<target> (seeded from fuzz/corpus/<target>); crash
# inputs land in build-fuzz/crashes/<target>/. Copy a crash into fuzz/corpus/<target>/ once it is
# fixed, so the test run replays it from then on.
set -eu
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
[ $# -gt 0 ] && shift
JOBS=${FUZZ_JOBS:-$(nproc)}

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAKMILL_FUZZ=ON \
  -DBUILD_TESTING=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
ninja -C build-fuzz

if [ $# -gt 0 ]; then TARGETS="$*"; else
  TARGETS=$(cd fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')
fi

dict_for() {
  case "$1" in
    kvwad|zipdir|pak|wadreader|convert|pipeline|inflate|wholeinflate) echo fuzz/dict/archives.dict ;;
    imaging|pngwrite|detect) echo fuzz/dict/images.dict ;;
    config) echo fuzz/dict/config.dict ;;
    *) echo "" ;;
  esac
}

run_one() {
  t=$1
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  [ -d "fuzz/corpus/$t" ] && cp -n fuzz/corpus/"$t"/* "build-fuzz/corpus/$t/" 2>/dev/null || true
  d=$(dict_for "$t")
  set -- -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix="build-fuzz/crashes/$t/" -print_final_stats=1
  [ -n "$d" ] && set -- "$@" -dict="$d"
  ASAN_OPTIONS=detect_leaks=1 "build-fuzz/fuzz/fuzz_$t" "$@" "build-fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1 || true
  execs=$(grep -a 'stat::number_of_executed_units' "build-fuzz/$t.log" | awk '{print $2}')
  cov=$(grep -a -o 'cov: [0-9]*' "build-fuzz/$t.log" | tail -1)
  crashes=$(ls "build-fuzz/crashes/$t" | wc -l)
  echo "$t: execs=${execs:-?} ${cov:-cov: ?} crashes=$crashes"
}

running=0
for t in $TARGETS; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then wait; running=0; fi
done
wait
