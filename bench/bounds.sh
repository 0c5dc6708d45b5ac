#!/bin/bash
# Peak memory and wall time of one pakmill binary on two hostile archive shapes, at the default
# thread count and at --jobs=1:
#   - six extension-less resources of 1 GiB of zeros each (their own zlib streams, 6 MB in all):
#     content detection and the temporary files must keep the run's memory flat (goal: a peak
#     under 384 MiB);
#   - 1,024 records pointing at one zlib stream of 1 GiB of zeros (1 MB): shared stored bytes
#     must be inflated, detected and packed once (goal: under a minute).
# Each row prints the wall time and peak resident size, and whether the output equals the one
# --jobs=1 wrote.
#
#   bench/bounds.sh [BINARY]     BINARY defaults to BUILD_DIR/pakmill; BUILD_DIR to ./build-bench
#
# The archives are generated once into bench/data/bounds/ (the outputs, 6 MB and 1 GB, are
# written there too and removed at the end). The runs need about 7 GB of room for temporary
# files in $TMPDIR (default /tmp).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
data=$root/bench/data/bounds
mkdir -p "$data"

if [ ! -x "$build/bench/realgen" ] || { [ $# -eq 0 ] && [ ! -x "$build/pakmill" ]; }; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAKMILL_BENCH=ON -DPAKMILL_TESTS=OFF >/dev/null
fi
ninja -C "$build" realgen pakmill >/dev/null
binary=${1:-$build/pakmill}
[ -f "$data/bare.wad" ] || "$build/bench/realgen" --bare "$data/bare.wad" 6 1024
[ -f "$data/shared.wad" ] || "$build/bench/realgen" --shared "$data/shared.wad" 1024 1024

python3 - "$binary" "$data" <<'PY'
import filecmp, os, subprocess, sys, time

binary, data = sys.argv[1], sys.argv[2]

def measure(args, out):
    report = os.path.join(data, "time.txt")
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, binary] + args + [out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{binary} {' '.join(args)} failed: {p.stderr.decode(errors='replace')}")
    return elapsed, int(open(report).read().split()[-1]) / 1024.0

print(f"{os.cpu_count()} cores")
print(f"{'archive':38s} {'threads':8s} {'wall s':>8s} {'peak MiB':>9s}")
for name, wad in (("6 bare resources of 1 GiB", "bare.wad"), ("1,024 records sharing 1 GiB", "shared.wad")):
    src = os.path.join(data, wad)
    outs = {}
    for jobs in (["--jobs=1"], []):
        tag = "1" if jobs else "default"
        outs[tag] = os.path.join(data, f"out-{tag}.pk3")
        wall, peak = measure(jobs + [src], outs[tag])
        same = "" if tag == "1" else ("" if filecmp.cmp(outs["1"], outs[tag], shallow=False) else "   OUTPUT DIFFERS")
        print(f"{name:38s} {tag:8s} {wall:8.2f} {peak:9.1f}{same}", flush=True)
    for path in outs.values():
        os.unlink(path)
PY
