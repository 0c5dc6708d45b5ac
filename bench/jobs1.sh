#!/bin/bash
# The single-threaded runs against zip -9, paired on one CPU: for each run, `zip -9 -X -r` of the
# realistic tree and pakmill --jobs=1 in each mode (default, --fast) on the realistic archive
# (bench/realgen.cpp, generated once into bench/data/ as bench/realistic.sh does), one after the
# other on the same CPU, so that both see the same clock. Prints, per mode, the median of the
# per-run ratios of wall time and of CPU time (user+sys) to zip -9's, and the archive sizes.
# With BASELINE=path/to/another/pakmill that binary is paired too (before/after figures).
#
#   bench/jobs1.sh [SCALE]    RUNS=n (default 5), CPU (default: the last one this script may
#                             use), BUILD_DIR (default ./build-bench), BASELINE
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
# shellcheck source=bench/realarchive.sh
. "$root/bench/realarchive.sh"
realistic_archive "${1:-1}"

python3 - "$build/pakmill" "$data" "$runs" "${CPU:-}" "${BASELINE:-}" <<'PY'
import os, statistics, subprocess, sys, time

pakmill, data, runs, cpu, baseline = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
cpu = cpu or str(sorted(os.sched_getaffinity(0))[-1])
wad, tree = os.path.join(data, "real.wad"), os.path.join(data, "tree")

def measure(cmd, out, cwd=None):
    report = os.path.join(data, "jobs1-time.txt")
    if os.path.exists(out):
        os.remove(out)
    start = time.monotonic()
    p = subprocess.run(["taskset", "-c", cpu, "/usr/bin/time", "-f", "%U %S", "-o", report] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {p.stderr.decode(errors='replace')}")
    user, system = open(report).read().split()[-2:]
    return wall, float(user) + float(system), os.path.getsize(out)

binaries = [("", pakmill)] + ([(" (baseline)", baseline)] if baseline else [])
rows = {}
zipout = os.path.join(data, "jobs1-zip9.zip")
for _ in range(runs):
    z = measure(["zip", "-9", "-X", "-r", "-q", zipout, "."], zipout, cwd=tree)
    for label, binary in binaries:
        for mode in ("", "--fast"):
            out = os.path.join(data, f"jobs1{mode or '-default'}{'-base' if label else ''}.pk3")
            r = measure([binary, "--quiet", "--jobs=1"] + ([mode] if mode else []) + [wad, out], out)
            rows.setdefault(f"pakmill {mode or 'default'} --jobs=1{label}", []).append((r, z))
print(f"CPU {cpu}, median of {runs} pair(s), load average {os.getloadavg()[0]:.1f} at the end")
print("| run | wall | CPU | wall / zip -9 | CPU / zip -9 | archive | size / zip -9 |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, pairs in rows.items():
    wall = statistics.median(r[0] for r, _ in pairs)
    cpu_s = statistics.median(r[1] for r, _ in pairs)
    wr = statistics.median(r[0] / z[0] for r, z in pairs)
    cr = statistics.median(r[1] / z[1] for r, z in pairs)
    size, zsize = pairs[-1][0][2], pairs[-1][1][2]
    print(f"| {name} | {wall:.2f} s | {cpu_s:.2f} s | {wr:.3f} | {cr:.3f} | {size:,d} B | {size / zsize:.4f} |")
PY
