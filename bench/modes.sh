#!/bin/bash
# The deflate modes side by side on the realistic archive (bench/realgen.cpp, generated once
# into bench/data/ as bench/realistic.sh does): pakmill's default, --fast and --best on every
# CPU and with --jobs=1, against zip -9, 7-Zip's ZIP at -mx=5 and -mx=9 and pigz -9 (over a tar
# of the same files), one after the other. Prints one table: wall and CPU time, peak resident
# size (/usr/bin/time), archive size, and the ratios of wall time and size to zip -9's. Checks
# that each mode writes the same bytes at both thread counts and that every archive unpacks.
#
#   bench/modes.sh [SCALE]    RUNS=n (default 1; the median is shown), BUILD_DIR (./build-bench)
#
# Needs zip, 7z, pigz (scripts/setup.sh --bench installs them).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
runs=${RUNS:-1}
for tool in zip 7z pigz; do
  command -v "$tool" >/dev/null || { echo "bench/modes.sh: $tool is missing (scripts/setup.sh --bench)" >&2; exit 1; }
done
# shellcheck source=bench/realarchive.sh
. "$root/bench/realarchive.sh"
realistic_archive "$scale"

python3 - "$build" "$data" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

build, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
pakmill = os.path.join(build, "pakmill")
wad, tree = os.path.join(data, "real.wad"), os.path.join(data, "tree")
cores = len(os.sched_getaffinity(0))
out = lambda name: os.path.join(data, "modes-" + name)

def measure(cmd, result, cwd=None, shell=False):
    report = os.path.join(data, "modes-time.txt")
    if os.path.exists(result):
        os.remove(result)
    timed = ["/usr/bin/time", "-f", "%U %S %M", "-o", report] + (["sh", "-c", cmd] if shell else cmd)
    start = time.monotonic()
    p = subprocess.run(timed, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{cmd} failed: {p.stderr.decode(errors='replace')}")
    user, system, peak = open(report).read().split()[-3:]
    return wall, float(user) + float(system), int(peak) / 1024.0, os.path.getsize(result)

def series(cmd, result, **kw):
    r = [measure(cmd, result, **kw) for _ in range(runs)]
    return (statistics.median(x[0] for x in r), statistics.median(x[1] for x in r), max(x[2] for x in r), r[-1][3])

rows = []
def row(name, cmd, result, **kw):
    rows.append((name,) + series(cmd, result, **kw))
    print(f"  {name}: done", file=sys.stderr, flush=True)

row("zip -9", ["zip", "-9", "-X", "-r", "-q", out("zip9.zip"), "."], out("zip9.zip"), cwd=tree)
for mode in ("", "--fast", "--best"):
    label = mode or "default"
    for jobs in (None, 1):
        args = [pakmill, "--quiet"] + ([mode] if mode else []) + ([f"--jobs={jobs}"] if jobs else [])
        result = out(f"{label}-{'j1' if jobs else 'jn'}.pk3")
        row(f"pakmill {label}" + (" --jobs=1" if jobs else f" ({cores} threads)"), args + [wad, result], result)
    same = open(out(f"{label}-j1.pk3"), "rb").read() == open(out(f"{label}-jn.pk3"), "rb").read()
    print(f"  pakmill {label}: same bytes at --jobs=1 and {cores} threads: {'yes' if same else 'NO'}", file=sys.stderr)
    if not same:
        sys.exit(1)
    subprocess.run(["unzip", "-tqq", out(f"{label}-jn.pk3")], check=True, stdout=subprocess.DEVNULL)
for level in (5, 9):
    row(f"7-Zip -tzip -mx={level}", ["7z", "a", "-tzip", f"-mx={level}", f"-mmt={cores}", out(f"7z{level}.zip"), "."],
        out(f"7z{level}.zip"), cwd=tree)
row("tar | pigz -9", f"tar -cf - . | pigz -9 -p {cores} > '{out('pigz9.tar.gz')}'", out("pigz9.tar.gz"), cwd=tree,
    shell=True)

zw, zs = rows[0][1], rows[0][4]
print(f"{len(os.listdir(tree)) and sum(len(f) for _, _, f in os.walk(tree))} files, "
      f"{sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(tree) for n in fs):,d} bytes; "
      f"{cores} CPUs; median of {runs} run(s)")
print()
print("| tool | wall | CPU | peak memory | archive | wall / zip -9 | size / zip -9 |")
print("|---|---:|---:|---:|---:|---:|---:|")
for name, wall, cpu, peak, size in rows:
    print(f"| {name} | {wall:.2f} s | {cpu:.2f} s | {peak:.0f} MiB | {size:,d} B | {wall / zw:.3f} | {size / zs:.4f} |")
PY
