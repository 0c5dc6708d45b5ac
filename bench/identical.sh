#!/bin/bash
# Whether two pakmill binaries write the same: the archive's bytes (or its absence), standard
# output, standard error and the exit status, for every input below in the default mode, --fast
# and --best at -j1 and -j4, at the default memory budget and a small one (where entries go to
# temporary files early), with and without --verify; and that no temporary file is left behind.
# The inputs: pakgen's archives (every archive kind, a mixed bench archive), realgen's special
# ones at small sizes (single resources of 1, 2 and 40 MiB of unknown size, zeros, shared
# stored bytes, many tiny entries, a large texture, animations), a ZIP of entries around the
# chunk size, and the committed corrupt-input corpus (its own options, each mode, -j1 and -j4).
#
#   bench/identical.sh OLD_PAKMILL [NEW_PAKMILL]   BUILD_DIR (./build-bench) gives the new binary,
#                                                 pakgen and realgen; PAKMILL_JOBS parallel runs;
#                                                 ONLY: a regular expression the inputs' names match
#
# Prints one line per difference and a count; exits 1 when anything differs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
old=$(realpath "${1:?usage: bench/identical.sh OLD_PAKMILL [NEW_PAKMILL]}")
new=$(realpath "${2:-$build/pakmill}")
if [ ! -x "$build/bench/realgen" ] || [ ! -x "$build/tools/pakgen" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPAKMILL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" realgen pakgen >/dev/null
data=$root/bench/data/identical
mkdir -p "$data"
gen() {  # file, command with OUT where the file goes
  local out=$data/$1 args=()
  shift
  [ -f "$out" ] && return
  for a in "$@"; do args+=("${a/#OUT/$out.part}"); done
  "${args[@]}" >/dev/null
  mv "$out.part" "$out"
}
pakgen=$build/tools/pakgen
realgen=$build/bench/realgen
for kind in sample zip pack spak; do gen "pakgen-$kind.wad" "$pakgen" "$kind" OUT; done
gen pakgen-bench.wad "$pakgen" bench OUT 40
for mb in 1 2 40; do gen "huge-$mb.wad" "$realgen" --huge OUT "$mb"; done
gen bare.wad "$realgen" --bare OUT 3 20
gen shared.wad "$realgen" --shared OUT 16 8
gen tiny.wad "$realgen" --tiny OUT 2000
gen big.wad "$realgen" --big OUT 8
gen anim.wad "$realgen" --anim OUT 40
# A ZIP of entries around the chunk size (recorded sizes); KVWADs (sizes not recorded) of
# resources that are inflated into temporary files: noise that ends stored, sizes around chunk
# boundaries, text beyond the memory limit, and damage found late (a flipped byte near the end,
# a cut stream, a wrong Adler-32), each damaged one in an archive of its own after a good one,
# so that each one's error is seen.
if [ ! -f "$data/kvwad-adler.wad" ]; then
  PYTHONPATH="$root/tests/cli" python3 - "$data" <<'PY'
import random, struct, sys, zipfile, zlib
from wordtext import word_text
rng = random.Random(7)
mib = 1 << 20
text = word_text(rng)
entries = [("empty.txt", b""), ("one.txt", b"x"), ("below.txt", text(mib - 1)), ("chunk.txt", text(mib)),
           ("above.txt", text(mib + 1)), ("two.txt", text(2 * mib)), ("five.txt", text(5 * mib + 12345)),
           ("mixed.bin", text(mib) + rng.randbytes(mib) + text(mib // 2)), ("noise.bin", rng.randbytes(3 * mib)),
           ("big.txt", text(40 * mib + 7))]
with zipfile.ZipFile(f"{sys.argv[1]}/chunks.wad", "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for name, data in entries:
        z.writestr(name, data)
noise = rng.randbytes(17 * mib)
good = [("NOISE", noise + b"x"), ("MIX18", noise[:16 * mib] + text(2 * mib)),
        ("MIX18P1", noise[:16 * mib] + text(2 * mib + 1)), ("MIX19M1", noise[:16 * mib] + text(3 * mib - 1)),
        ("TEXT5", text(5 * mib)), ("TEXT20P1", text(20 * mib + 1))]
def kvwad(file, records):
    out = bytearray(b"KVWAD\x01" + struct.pack("<H", len(records)))
    at = 8 + 24 * len(records)
    for name, stored in records:
        out += name.encode().ljust(16, b"\0") + struct.pack("<II", at, len(stored))
        at += len(stored)
    for _, stored in records:
        out += stored
    open(f"{sys.argv[1]}/kvwad-{file}.wad", "wb").write(out)
kvwad("good", [(name, zlib.compress(d, 6)) for name, d in good])
late = bytearray(zlib.compress(noise[:16 * mib] + text(3 * mib), 6))
late[-3000] ^= 0x55
first = ("FIRST", zlib.compress(text(3 * mib), 6))
kvwad("flipped", [first, ("FLIPPED", bytes(late))])
kvwad("cut", [first, ("CUT", zlib.compress(noise[:16 * mib] + text(mib), 6)[:-2000])])
adler = bytearray(zlib.compress(noise[:16 * mib] + text(mib), 6))
adler[-1] ^= 1
kvwad("adler", [first, ("ADLER", bytes(adler))])
PY
fi

python3 - "$old" "$new" "$data" "$root/tests/corrupt" "${PAKMILL_JOBS:-4}" "${ONLY:-}" <<'PY'
import concurrent.futures, os, re, shutil, subprocess, sys, tempfile

old, new, data, corrupt, jobs, only = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
inputs = sorted(f for f in os.listdir(data) if f.endswith(".wad"))
cases = []  # (input path, options, memory budget in MiB or None)
for f in inputs:
    for mode in ([], ["--fast"], ["--best"]):
        for j in (["-j1"], ["-j4"]):
            for budget in (None, "64"):
                cases.append((os.path.join(data, f), mode + j, budget))
        cases.append((os.path.join(data, f), mode + ["-j4", "--verify"], None))
rows = []
for ln in open(os.path.join(corrupt, "expected.tsv"), encoding="ascii"):
    if ln.startswith("#") or not ln.strip():
        continue
    file, options = ln.split("\t")[:2]
    rows.append((file, [] if options == "-" else options.split(" ")))
for file, options in rows:
    for mode in ([], ["--fast"], ["--best"]):
        for j in (["-j1"], ["-j4"]):
            cases.append((os.path.join(corrupt, "corpus", file), options + mode + j, "512"))

scratch = tempfile.mkdtemp(prefix="pakmill-identical-")

def run(binary, case, tag):
    path, options, budget = case
    work = tempfile.mkdtemp(dir=scratch)
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    env = dict(os.environ, TMPDIR=tmp, LC_ALL="C")
    env.pop("PAKMILL_MEMORY_BUDGET_MB", None)
    if budget:
        env["PAKMILL_MEMORY_BUDGET_MB"] = budget
    out = os.path.join(work, "out.pk3")
    p = subprocess.run(["timeout", "300", binary] + options + [path, out], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True)
    archive = open(out, "rb").read() if os.path.exists(out) else None
    left = sorted(os.listdir(tmp)) + sorted(set(os.listdir(work)) - {"tmp", "out.pk3"})
    shutil.rmtree(work)
    # The binary's own path differs between the two; nothing else may.
    text = lambda b: b.replace(binary.encode(), b"PAKMILL")
    return p.returncode, text(p.stdout), text(p.stderr), archive, left

def compare(case):
    a, b = run(old, case, "old"), run(new, case, "new")
    label = f"{os.path.basename(case[0])} {' '.join(case[1])}" + (f" budget {case[2]}" if case[2] else "")
    problems = []
    for i, what in enumerate(["exit status", "standard output", "standard error", "archive"]):
        if a[i] != b[i]:
            problems.append(f"{label}: {what} differs")
    if b[4]:
        problems.append(f"{label}: left behind: {' '.join(b[4])}")
    return problems

cases = [c for c in cases if re.search(only, os.path.basename(c[0]))]
bad = 0
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for problems in pool.map(compare, cases):
        for p in problems:
            print(p)
            bad += 1
shutil.rmtree(scratch)
print(f"{len(cases)} cases, {bad} difference(s)")
sys.exit(1 if bad else 0)
PY
