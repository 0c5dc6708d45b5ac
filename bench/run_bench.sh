#!/bin/bash
# Converts a large mixed archive with pakmill and packs the same resources with `zip -9 -X -r`,
# side by side in one run, and prints the times, the peak memory of each and their ratio.
#
#   bench/run_bench.sh [MB]     (default 120; BUILD_DIR picks the build, default ./build)
#
# The archive and its extracted copy are generated once into bench/data/ and reused.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
mb=${1:-120}
data=$root/bench/data
wad=$data/bench-$mb.wad
tree=$data/tree-$mb

if [ ! -x "$build/pakmill" ] || [ ! -x "$build/tools/pakgen" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  ninja -C "$build" pakmill pakgen
fi
mkdir -p "$data"
if [ ! -f "$wad" ] || [ ! -d "$tree" ]; then
  rm -rf "$tree" "$wad"
  echo "generating $wad ..."
  "$build/tools/pakgen" bench "$wad" "$mb" "$tree"
fi
rm -f "$data/out-pakmill.pk3" "$data/out-zip.zip"

python3 - "$build/pakmill" "$wad" "$data/out-pakmill.pk3" "$tree" "$data/out-zip.zip" <<'PY'
import os, subprocess, sys, time

pakmill, wad, out_pk3, tree, out_zip = sys.argv[1:]

def measure(cmd, cwd=None):
    start = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - start
    err = p.stderr.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{cmd[0]} failed: {err}")
    return elapsed, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime

files = sum(len(f) for _, _, f in os.walk(tree))
data_bytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(tree) for n in fs)
print(f"input: {os.path.getsize(wad) / 1e6:.1f} MB archive, {files} entries, {data_bytes / 1e6:.1f} MB of data")

t_pm, m_pm, c_pm = measure([pakmill, wad, out_pk3])
t_zip, m_zip, c_zip = measure(["zip", "-9", "-X", "-r", "-q", out_zip, "."], cwd=tree)
subprocess.run(["unzip", "-tqq", out_pk3], check=True, stdout=subprocess.DEVNULL)

print(f"pakmill : {t_pm:7.2f} s wall, {c_pm:7.2f} s cpu, peak {m_pm:7.1f} MiB, output {os.path.getsize(out_pk3) / 1e6:8.1f} MB")
print(f"zip -9  : {t_zip:7.2f} s wall, {c_zip:7.2f} s cpu, peak {m_zip:7.1f} MiB, output {os.path.getsize(out_zip) / 1e6:8.1f} MB")
print(f"ratio (pakmill / zip -9, wall time): {t_pm / t_zip:.3f}")
PY
