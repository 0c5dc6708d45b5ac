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
    # /usr/bin/time reports the peak resident size of the command itself (a measurement from
    # here would include the forked interpreter).
    report = os.path.join(os.path.dirname(out_pk3), "time.txt")
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {p.stderr.decode(errors='replace')}")
    user, system, peak_kb = open(report).read().split()[-3:]
    return elapsed, int(peak_kb) / 1024.0, float(user) + float(system)


files = sum(len(f) for _, _, f in os.walk(tree))
data_bytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(tree) for n in fs)
print(f"input: {os.path.getsize(wad) / 1e6:.1f} MB archive, {files} entries, {data_bytes / 1e6:.1f} MB of data")

t_pm, m_pm, c_pm = measure([pakmill, wad, out_pk3])
t_zip, m_zip, c_zip = measure(["zip", "-9", "-X", "-r", "-q", out_zip, "."], cwd=tree)
subprocess.run(["unzip", "-tqq", out_pk3], check=True, stdout=subprocess.DEVNULL)

print(f"pakmill : {t_pm:7.2f} s wall, {c_pm:7.2f} s cpu, peak {m_pm:7.1f} MiB, output {os.path.getsize(out_pk3) / 1e6:8.1f} MB")
print(f"zip -9  : {t_zip:7.2f} s wall, {c_zip:7.2f} s cpu, peak {m_zip:7.1f} MiB, output {os.path.getsize(out_zip) / 1e6:8.1f} MB")
print(f"ratio (pakmill / zip -9): {t_pm / t_zip:.3f} wall time, {c_pm / c_zip:.3f} cpu time")
PY
