#!/bin/bash
# Peak memory and wall time of one pakmill binary on two hostile archive shapes, at the default
# thread count and at --jobs=1:
#   - six extension-less resources of 1 GiB of zeros each (their own zlib streams, 6 MB in all):
#     content detection and the temporary files must keep the run's memory flat (goal: a peak
#     under 384 MiB);
#   - 1,024 records pointing at one zlib stream of 1 GiB of zeros (1 MB): shared stored bytes
#     must be inflated, detected and packed once (goal: under a minute);
#   - six PNGs of 10000 x 10000 (400 MB each decoded) under --recompress at --jobs=6 with
#     PAKMILL_MEMORY_BUDGET_MB=1024: what the workers hold together stays within the budget
#     (goal: a peak under 1024 MiB plus the run's own buffers).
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
[ -f "$data/pngs.wad" ] || python3 - "$data/pngs.wad" <<'PY'
import struct, sys, zipfile, zlib
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
w = h = 10000
row, z = b"\0" + b"\x80" * (w * 4), zlib.compressobj(9)
idat = b"".join(z.compress(row) for _ in range(h)) + z.flush()
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) + chunk(b"IDAT", idat) +
       chunk(b"IEND", b""))
with zipfile.ZipFile(sys.argv[1], "w") as archive:
    for i in range(6):
        archive.writestr(f"tex{i}.png", png)
PY

python3 - "$binary" "$data" <<'PY'
import filecmp, os, subprocess, sys, time

binary, data = sys.argv[1], sys.argv[2]

def measure(args, out, env):
    report = os.path.join(data, "time.txt")
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, binary] + args + [out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=dict(os.environ, **env))
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{binary} {' '.join(args)} failed: {p.stderr.decode(errors='replace')}")
    return elapsed, int(open(report).read().split()[-1]) / 1024.0

print(f"{os.cpu_count()} cores")
print(f"{'archive':38s} {'threads':8s} {'wall s':>8s} {'peak MiB':>9s}")
rows = (("6 bare resources of 1 GiB", "bare.wad", [], [], {}),
        ("1,024 records sharing 1 GiB", "shared.wad", [], [], {}),
        ("6 PNGs 10000x10000, budget 1024 MiB", "pngs.wad", ["--recompress"], ["--jobs=6"],
         {"PAKMILL_MEMORY_BUDGET_MB": "1024"}))
for name, wad, options, many, env in rows:
    src = os.path.join(data, wad)
    outs = {}
    for jobs in (["--jobs=1"], many):
        tag = "1" if jobs == ["--jobs=1"] else (jobs[0].split("=")[1] if jobs else "default")
        outs[tag] = os.path.join(data, f"out-{tag}.pk3")
        wall, peak = measure(options + jobs + [src], outs[tag], env)
        same = "" if tag == "1" else ("" if filecmp.cmp(outs["1"], outs[tag], shallow=False) else "   OUTPUT DIFFERS")
        print(f"{name:38s} {tag:8s} {wall:8.2f} {peak:9.1f}{same}", flush=True)
    for path in outs.values():
        os.unlink(path)
PY
