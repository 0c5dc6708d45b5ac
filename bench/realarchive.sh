# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# The realistic archive of the benchmarks, for sourcing (bash): a generated archive shaped like a
# real game's resources (bench/realgen.cpp) and its extracted copy, made once into
# bench/data/real-SCALE/ and reused, with a Release build of pakmill and the benchmark programs
# in $BUILD_DIR (default ./build-bench).
#
# realistic_archive SCALE [PROGRAM...]: builds pakmill, realgen and the other bench/ PROGRAMs,
# generates the archive when it is missing; sets $build and $data ($root is the checkout).
realistic_archive() {
  local scale=$1 program configured=1
  shift
  build=${BUILD_DIR:-$root/build-bench}
  data=$root/bench/data/real-$scale
  mkdir -p "$data"
  [ -x "$build/pakmill" ] || configured=""
  for program in realgen "$@"; do [ -x "$build/bench/$program" ] || configured=""; done
  if [ -z "$configured" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAKMILL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
  fi
  ninja -C "$build" pakmill realgen "$@" >/dev/null
  if [ ! -f "$data/real.wad" ] || [ ! -d "$data/tree" ]; then
    rm -rf "$data/tree" "$data/real.wad"
    echo "generating $data/real.wad ..."
    "$build/bench/realgen" "$data/real.wad" "$data/tree" "$scale"
  fi
}
