#!/bin/bash
# The realistic benchmark: a generated archive shaped like a real game's resources (about 10,000
# entries and 350 MB at scale 1, see bench/realgen.cpp), converted by pakmill single-threaded and
# at the default thread count, and the same files packed by `zip -9 -X -r`, side by side in one
# run. Prints the median of several runs of each, the peak memory, the output sizes, the bare
# deflate work of the same entries (bench/deflate_work.cpp) and the ratios the targets are
# stated in; checks that both pakmill runs wrote the same bytes and printed the same text, also
# with every option on. The single-threaded run and the yardstick are paired twice: one after
# the other, and both at once.
#
#   bench/realistic.sh [SCALE]    RUNS=n (default 3), BUILD_DIR (default ./build-bench)
#
# The archive and its extracted copy are generated once into bench/data/ and reused.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
scale=${1:-1}
runs=${RUNS:-3}
# shellcheck source=bench/realarchive.sh
. "$root/bench/realarchive.sh"
realistic_archive "$scale" deflate_work

python3 - "$build" "$data" "$runs" <<'PY'
import os, statistics, subprocess, sys, time

build, data, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
pakmill = os.path.join(build, "pakmill")
wad = os.path.join(data, "real.wad")
tree = os.path.join(data, "tree")
cores = os.cpu_count()

def measure(cmd, out, cwd=None, stdout_file=None):
    # /usr/bin/time reports the peak resident size of the command itself.
    report = os.path.join(data, "time.txt")
    if os.path.exists(out):
        os.remove(out)
    sink = open(stdout_file, "wb") if stdout_file else subprocess.DEVNULL
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report] + cmd, cwd=cwd,
                       stdout=sink, stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if stdout_file:
        sink.close()
    if p.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed: {p.stderr.decode(errors='replace')}")
    user, system, peak_kb = open(report).read().split()[-3:]
    return elapsed, float(user) + float(system), int(peak_kb) / 1024.0

def series(name, cmd, out, cwd=None, stdout_file=None):
    results = [measure(cmd, out, cwd, stdout_file) for _ in range(runs)]
    wall = statistics.median(r[0] for r in results)
    cpu = statistics.median(r[1] for r in results)
    peak = max(r[2] for r in results)
    size = os.path.getsize(out)
    print(f"{name:16s} {wall:7.2f} s wall  {cpu:7.2f} s cpu  peak {peak:7.1f} MiB  output {size:>11,d} bytes"
          f"   (runs: {', '.join(f'{r[0]:.2f}' for r in results)})", flush=True)
    return wall, peak, size

files = sum(len(f) for _, _, f in os.walk(tree))
data_bytes = sum(os.path.getsize(os.path.join(d, n)) for d, _, fs in os.walk(tree) for n in fs)
print(f"input: {os.path.getsize(wad):,d} byte archive, {files} entries, {data_bytes:,d} bytes of data; {cores} cores")

def deflate_work():
    dw = subprocess.run([os.path.join(build, "bench", "deflate_work"), wad], check=True, capture_output=True,
                        text=True).stdout
    fields = {l.split()[0]: l.split()[1:] for l in dw.splitlines()}
    return float(fields["deflate"][0]), float(fields["slowest"][0]), fields["slowest"][2]

out1, outn, outz = (os.path.join(data, n) for n in ("out-j1.pk3", "out-jn.pk3", "out-zip.zip"))
# The yardstick and the single-threaded run alternate, so that both see the same machine (its
# clock speed drifts with the load of others).
bares, slows, ones = [], [], []
for _ in range(runs):
    b, sl, slowest_name = deflate_work()
    bares.append(b)
    slows.append(sl)
    ones.append(measure([pakmill, "--jobs=1", wad, out1], out1, stdout_file=out1 + ".txt"))
# The same pair once more, both at the same time on two cores: whatever the machine's speed does
# meanwhile, it does to both, which takes the drift out of the ratio.
together = []
for _ in range(runs):
    report = os.path.join(data, "time-together.txt")
    dw = subprocess.Popen([os.path.join(build, "bench", "deflate_work"), wad], stdout=subprocess.PIPE, text=True)
    pk = subprocess.Popen(["/usr/bin/time", "-f", "%e", "-o", report, pakmill, "--jobs=1", wad, out1],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    dw_out, _ = dw.communicate()
    _, pk_err = pk.communicate()
    if dw.returncode != 0 or pk.returncode != 0:
        sys.exit(f"paired run failed: {pk_err.decode(errors='replace')}")
    fields = {l.split()[0]: l.split()[1:] for l in dw_out.splitlines()}
    together.append((float(open(report).read().split()[-1]), float(fields["deflate"][0])))
bare, slowest = statistics.median(bares), statistics.median(slows)
print(f"bare deflate work {bare:7.2f} s; slowest entry {slowest:.2f} s ({slowest_name})"
      f"   (runs: {', '.join(f'{b:.2f}' for b in bares)})", flush=True)
t1 = statistics.median(r[0] for r in ones)
m1 = max(r[2] for r in ones)
s1 = os.path.getsize(out1)
ratio1 = statistics.median(o[0] / b for o, b in zip(ones, bares))
print(f"pakmill --jobs=1  {t1:7.2f} s wall  {statistics.median(r[1] for r in ones):7.2f} s cpu  peak {m1:7.1f} MiB"
      f"  output {s1:>11,d} bytes   (runs: {', '.join(f'{r[0]:.2f}' for r in ones)})", flush=True)
tn, mn, sn = series("pakmill", [pakmill, wad, outn], outn, stdout_file=outn + ".txt")
tz, mz, sz = series("zip -9 -X -r", ["zip", "-9", "-X", "-r", "-q", outz, "."], outz, cwd=tree)

same = open(out1, "rb").read() == open(outn, "rb").read()
same_text = open(out1 + ".txt", "rb").read() == open(outn + ".txt", "rb").read()
subprocess.run(["unzip", "-tqq", outn], check=True, stdout=subprocess.DEVNULL)
target = max(1.3 * t1 / cores, 1.1 * slowest)
print(f"identical output and text at --jobs=1 and {cores} threads: {'yes' if same and same_text else 'NO'}")
ratio_together = statistics.median(t / b for t, b in together)
print(f"T1 / bare deflate work : {ratio1:.3f}   (median of the paired runs, one after the other; target <= 1.05)")
print(f"                         {ratio_together:.3f}   (median of the paired runs, both at once: "
      f"{', '.join(f'{t:.2f}/{b:.2f}' for t, b in together)})")
print(f"T / target             : {tn:.2f} s / {target:.2f} s = {tn / target:.3f}   "
      f"(target max(1.3 T1/C, 1.1 slowest entry))")
print(f"T / zip -9             : {tn / tz:.3f}   T1 / zip -9: {t1 / tz:.3f}   speed-up T1/T: {t1 / tn:.2f}")
print(f"output / zip -9 output : {sn / sz:.4f}   (target <= 1.005)")
if not (same and same_text):
    sys.exit(1)

# Every option on: the converters run on thousands of entries, and the bytes and the text must
# still be the same at one thread and at the default.
opts = ["--apng", "--tga", "--recompress", "--aggressive", "--locase"]
ta1 = measure([pakmill, "--jobs=1"] + opts + [wad, out1], out1, stdout_file=out1 + ".txt")[0]
tan = measure([pakmill] + opts + [wad, outn], outn, stdout_file=outn + ".txt")[0]
same = open(out1, "rb").read() == open(outn, "rb").read()
same_text = open(out1 + ".txt", "rb").read() == open(outn + ".txt", "rb").read()
print(f"with {' '.join(opts)}: --jobs=1 {ta1:.2f} s, {cores} threads {tan:.2f} s; "
      f"identical output and text: {'yes' if same and same_text else 'NO'}")
if not (same and same_text):
    sys.exit(1)
PY

# The per-entry costs alone: 65,535 entries of a few bytes (look-up by name, headers, lines).
tiny=$data/tiny-65535.wad
[ -f "$tiny" ] || "$build/bench/realgen" --tiny "$tiny" >/dev/null
rm -f "$data/out-tiny.pk3"
TIMEFORMAT="65535 tiny entries: %R s   (target < 5 s)"
time "$build/pakmill" "$tiny" "$data/out-tiny.pk3" >/dev/null
