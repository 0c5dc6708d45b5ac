#!/bin/bash
# One large entry: a KVWAD archive holding a single 1000 MiB resource made of the realistic
# resources one after the other (bench/realgen.cpp --huge; compressible game data with a fifth
# that is not), generated once into bench/data/huge/. Converts it with --fast (or MODE) on one
# thread and on every CPU, alternating, and prints the median wall and CPU time of each, the
# ratio of the two wall times, how many cores the parallel run kept busy on average, and the
# archive size. Checks that both runs wrote the same bytes and that the archive unpacks. With
# BASELINE=path/to/another/pakmill that binary's two runs alternate with these (before/after).
#
#   bench/bigentry.sh [MB]    RUNS=n (default 3), MODE (default --fast), BUILD_DIR (./build-bench),
#                             BASELINE
#
# The single-threaded runs are pinned to one CPU (the last one this script may use), the
# parallel ones use all of them.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
mb=${1:-1000}
runs=${RUNS:-3}
mode=${MODE:---fast}
data=$root/bench/data/huge
mkdir -p "$data"
if [ ! -x "$build/pakmill" ] || [ ! -x "$build/bench/realgen" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAKMILL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" pakmill realgen >/dev/null
wad=$data/huge-$mb.wad
if [ ! -f "$wad" ]; then
  echo "generating $wad ..."
  "$build/bench/realgen" --huge "$wad.part" "$mb"
  mv "$wad.part" "$wad"
fi

python3 - "$build" "$wad" "$runs" "$mode" "${BASELINE:-}" <<'PY'
import os, statistics, subprocess, sys, time

build, wad, runs, mode, baseline = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
cpus = sorted(os.sched_getaffinity(0))
base = os.path.splitext(wad)[0]

def measure(pakmill, args, out, cpu_list):
    report = base + "-time.txt"
    if os.path.exists(out):
        os.remove(out)
    cmd = ["taskset", "-c", ",".join(map(str, cpu_list)), "/usr/bin/time", "-f", "%U %S %M", "-o", report,
           pakmill, "--quiet"] + args + [wad, out]
    start = time.monotonic()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {p.stderr.decode(errors='replace')}")
    user, system, peak = open(report).read().split()[-3:]
    return wall, float(user) + float(system), int(peak) / 1024.0

binaries = [("", os.path.join(build, "pakmill"))] + ([(" (baseline)", baseline)] if baseline else [])
results = {label: ([], []) for label, _ in binaries}
for _ in range(runs):
    for label, binary in binaries:
        tag = "-base" if label else ""
        results[label][0].append(measure(binary, [mode, "--jobs=1"], base + tag + "-j1.pk3", cpus[-1:]))
        results[label][1].append(measure(binary, [mode], base + tag + "-jn.pk3", cpus))
load = os.getloadavg()[0]
outn = base + "-jn.pk3"
print(f"{wad}: {os.path.getsize(wad):,d} bytes; archive {os.path.getsize(outn):,d} bytes; {mode}; "
      f"{len(cpus)} CPUs; median of {runs} run(s); load average {load:.1f} at the end")
med = lambda rows, i: statistics.median(r[i] for r in rows)
failed = False
for label, _ in binaries:
    ones, alls = results[label]
    tag = "-base" if label else ""
    w1, c1, wn, cn = med(ones, 0), med(ones, 1), med(alls, 0), med(alls, 1)
    print(f"--jobs=1{label:12s} {w1:7.2f} s wall  {c1:7.2f} s CPU  peak {max(r[2] for r in ones):6.0f} MiB"
          f"   (runs: {', '.join(f'{r[0]:.2f}' for r in ones)})")
    print(f"{len(cpus):2d} threads{label:10s} {wn:7.2f} s wall  {cn:7.2f} s CPU  peak {max(r[2] for r in alls):6.0f} MiB"
          f"   (runs: {', '.join(f'{r[0]:.2f}' for r in alls)})")
    print(f"wall ratio{label:12s} {wn / w1:.3f}   (target <= 0.15)   cores busy on average: {cn / wn:.1f}")
    same = open(base + tag + "-j1.pk3", "rb").read() == open(base + tag + "-jn.pk3", "rb").read()
    print(f"same bytes at --jobs=1 and {len(cpus)} threads{label}: {'yes' if same else 'NO'}")
    failed = failed or not same
subprocess.run(["unzip", "-tqq", outn], check=True, stdout=subprocess.DEVNULL)
if failed:
    sys.exit(1)
PY
