#!/bin/bash
# Peak memory and wall time of two pakmill binaries side by side, on the archives whose memory
# matters: bench/realistic.sh's (10,000 entries, one of 27 MB) in each pack mode, one 30 MB
# texture among 3,000 small entries (what waits while it is packed), 400 animated-texture
# packages (--apng) and 65,535 entries of a few bytes (what every entry costs), each at the
# default thread count and at --jobs=1. The two binaries alternate run by run, so that
# both see the same machine; each row prints the median wall time and the highest peak resident
# size of RUNS runs, and checks that both binaries wrote the same archive and printed the same
# text. LARGE=1 adds realgen's --large archive (about 3.5 GB of the same mix, 59,916 entries) in
# each pack mode at the default thread count; it takes minutes a run (--best the longest).
#
#   bench/memory.sh BEFORE AFTER     RUNS=n (default 5), BUILD_DIR (default ./build-bench), LARGE=1
#
# BEFORE and AFTER are pakmill binaries (for instance an older checkout's build and this one's).
# The archives are generated once into bench/data/ and reused.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
runs=${RUNS:-5}
if [ $# -ne 2 ]; then
  echo "usage: bench/memory.sh BEFORE_BINARY AFTER_BINARY" >&2
  exit 2
fi
data=$root/bench/data/memory
mkdir -p "$data"

if [ ! -x "$build/bench/realgen" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAKMILL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" realgen >/dev/null
[ -f "$data/real.wad" ] || "$build/bench/realgen" "$data/real.wad" "$data/tree" 1
[ -f "$data/big.wad" ] || "$build/bench/realgen" --big "$data/big.wad" 30
[ -f "$data/anim.wad" ] || "$build/bench/realgen" --anim "$data/anim.wad" 400
[ -f "$data/tiny.wad" ] || "$build/bench/realgen" --tiny "$data/tiny.wad" >/dev/null
large=${LARGE:-0}
if [ "$large" = 1 ]; then
  [ -f "$data/large.wad" ] || "$build/bench/realgen" --large "$data/large.wad" >/dev/null
fi

python3 - "$1" "$2" "$data" "$runs" "$large" <<'PY'
import filecmp, os, statistics, subprocess, sys, time

before, after, data, runs, large = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == "1"

def measure(binary, args, tag):
    out, text, report = (os.path.join(data, f"{tag}.{n}") for n in ("pk3", "txt", "time"))
    start = time.monotonic()
    with open(text, "wb") as sink:
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, binary] + args + [out],
                           stdout=sink, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if p.returncode != 0:
        sys.exit(f"{binary} {' '.join(args)} failed: {p.stderr.decode(errors='replace')}")
    return elapsed, int(open(report).read().split()[-1]) / 1024.0

rows = [("realistic", ["real.wad"]), ("realistic, --fast", ["--fast", "real.wad"]),
        ("realistic, --best", ["--best", "real.wad"]), ("one 30 MB entry", ["big.wad"]),
        ("animated, --apng", ["--apng", "anim.wad"]), ("65,535 tiny entries", ["tiny.wad"])]
large_rows = [("3.5 GB", ["large.wad"]), ("3.5 GB, --fast", ["--fast", "large.wad"]),
              ("3.5 GB, --best", ["--best", "large.wad"])] if large else []
print(f"{os.cpu_count()} cores; median wall time and highest peak of {runs} runs, the two binaries alternating")
print(f"{'archive':20s} {'threads':8s} {'before s':>9s} {'after s':>9s} {'before MiB':>11s} {'after MiB':>10s}")
for name, args in rows + large_rows:
    full = [os.path.join(data, a) if a.endswith(".wad") else a for a in args]
    for jobs in ([], ["--jobs=1"]) if (name, args) not in large_rows else ([],):
        results = {"before": [], "after": []}
        for _ in range(runs):
            for tag, binary in (("before", before), ("after", after)):
                results[tag].append(measure(binary, jobs + full, tag))
        same = filecmp.cmp(os.path.join(data, "before.pk3"), os.path.join(data, "after.pk3"), shallow=False) and \
            filecmp.cmp(os.path.join(data, "before.txt"), os.path.join(data, "after.txt"), shallow=False)
        wall = {t: statistics.median(r[0] for r in rs) for t, rs in results.items()}
        peak = {t: max(r[1] for r in rs) for t, rs in results.items()}
        print(f"{name:20s} {'1' if jobs else 'default':8s} {wall['before']:9.2f} {wall['after']:9.2f} "
              f"{peak['before']:11.1f} {peak['after']:10.1f}{'' if same else '   OUTPUT DIFFERS'}", flush=True)
PY
