#!/usr/bin/env python3
"""End-to-end tests of the bounds a run keeps on hostile archives: content detection of large
extension-less entries holds a window, not the entry; records that share their stored bytes are
done once and written alike; the inflated bytes of a run are bounded. Every run is compared at
-j1 and -j4 (same archive, same text), and a failing run must leave no temporary file and an old
output untouched.

The binary comes from $PAKMILL_BIN. $PAKMILL_SANITIZED set means a sanitizer build, where peak
memory means nothing (ASan's shadow memory), so those checks are skipped.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
SANITIZED = bool(os.environ.get("PAKMILL_SANITIZED"))
MiB = 1 << 20

passed = failed = 0


def check(cond, what):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print("FAIL: " + what)


def run(args, env=None):
    """(status, stdout, stderr) of one run."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    p = subprocess.run([BIN] + args, capture_output=True, env=full_env, timeout=300)
    return p.returncode, p.stdout, p.stderr.decode(errors="replace")


def peak_run(args, env=None):
    """Like run(), with the child's peak resident size in MiB (from wait4)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        pid = os.fork()
        if pid == 0:
            os.dup2(out.fileno(), 1)
            os.dup2(err.fileno(), 2)
            os.execve(BIN, [BIN] + args, full_env)
        _, status, usage = os.wait4(pid, 0)
        out.seek(0)
        err.seek(0)
        return os.waitstatus_to_exitcode(status), out.read(), err.read().decode(errors="replace"), usage.ru_maxrss / 1024


def read(name):
    with open(name, "rb") as f:
        return f.read()


def leftovers():
    return [n for n in os.listdir(".") if ".pakmill-" in n]


def kvwad(records, tail=b""):
    """A KVWAD archive: `records` are (name, bytes) stored one after another, or (name, offset,
    size) pointing anywhere; `tail` is appended after the data."""
    header_size = 8 + 24 * len(records)
    directory, data = b"", b""
    for r in records:
        if len(r) == 2:
            offset, size = header_size + len(data), len(r[1])
            data += r[1]
        else:
            offset, size = r[1], r[2]
        directory += r[0].encode("cp1251").ljust(16, b"\0") + struct.pack("<II", offset, size)
    return b"KVWAD\x01" + struct.pack("<H", len(records)) + directory + data + tail


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def same_at_every_thread_count(what, args, env=None):
    """Runs at -j1 and -j4: both succeed and write the same archive and text (standard error
    holds nothing but warnings). Returns the -j1 run's output file name and text."""
    results = []
    for jobs in ["-j1", "-j4"]:
        out = "%s%s.pk3" % (what, jobs)
        rc, text, err = run([jobs] + args + [out], env)
        check(rc == 0 and all(l.startswith("pakmill: warning: ") for l in err.splitlines()),
              "%s %s: %r %r" % (what, jobs, rc, err))
        results.append((read(out) if rc == 0 else None, text, err))
    check(results[0] == results[1], "%s: -j1 and -j4 differ" % what)
    check(not leftovers(), "%s: temporary files left: %s" % (what, leftovers()))
    return "%s-j1.pk3" % what, results[0][1]


def contents(pk3):
    with zipfile.ZipFile(pk3) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def inflated_sizes(pk3):
    """Each entry's inflated size, name by name, read through zipfile (which checks the CRC-32).
    Entries of the same stored bytes and header fields are inflated once: 48 entries of 64 MiB
    would otherwise be 3 GiB held and inflated again and again."""
    sizes, done = {}, {}
    with zipfile.ZipFile(pk3) as z, open(pk3, "rb") as f:
        for i in z.infolist():
            f.seek(i.header_offset + 26)
            name_size, extra_size = struct.unpack("<HH", f.read(4))
            f.seek(i.header_offset + 30 + name_size + extra_size)
            key = (i.compress_type, i.CRC, i.file_size, f.read(i.compress_size))
            if key not in done:
                done[key] = len(z.read(i))
            sizes[i.filename] = done[key]
    return sizes


# ---- Detection of large extension-less entries ----

def test_detection_window():
    # Each answer rests on bytes beyond the first MiB: a JPEG's fill bytes, a netpbm comment, a
    # text's last byte, an MP3's trailing tag; and plain zeros, which detection turns down.
    def filled(size, fill, head, tail=b""):
        return head + fill * (size - len(head) - len(tail)) + tail
    size = 6 * MiB
    entries = [
        ("jpeg", filled(size, b"\xFF", b"\xFF\xD8\xFF", b"\xC4 tables"), "jpeg.jpg"),
        ("pbm", filled(size, b"x", b"P1\n# a comment longer than a MiB ", b"\n 4 4\n"), "pbm.pbm"),
        ("text", filled(size, b"a", b""), "text.txt"),
        ("notext", filled(size, b"a", b"", b"\x7F"), "notext"),
        ("song", filled(size, b"\0", b"", b"TAG" + b"x" * 125), "song.mp3"),
        ("zeros", bytes(size), "zeros"),
    ]
    write("detect.wad", kvwad([(n, zlib.compress(d, 9)) for n, d, _ in entries]))
    # Held in memory, and with a small budget in temporary files, where detection reads them.
    for env in [None, {"PAKMILL_MEMORY_BUDGET_MB": "8"}]:
        what = "detection" + (" from temporary files" if env else "")
        pk3, _ = same_at_every_thread_count(what.replace(" ", "_"), ["detect.wad"], env)
        got = contents(pk3)
        check(sorted(got) == sorted(n for _, _, n in entries), "%s: names %s" % (what, sorted(got)))
        check(all(got.get(n) == d for _, d, n in entries), what + ": contents differ")


def test_detection_memory():
    if SANITIZED:
        print("skipped: peak memory under a sanitizer")
        return
    # Four extension-less entries of 256 MiB of zeros at once: a run that held each for detection
    # would pass 1.5 GiB; a window keeps it near what a run of small entries takes.
    zeros = zlib.compress(bytes(256 * MiB), 9)
    write("zeros.wad", kvwad([("z%d" % i, zeros) for i in range(4)]))
    rc, text, err, peak = peak_run(["-j4", "zeros.wad", "zeros.pk3"])
    check(rc == 0 and err == "", "zeros: %r %r" % (rc, err))
    check(peak < 200, "zeros: peak %.0f MiB" % peak)
    os.unlink("zeros.pk3")


# ---- Records that share their stored bytes ----

def test_shared_records():
    data = bytes(random.Random(7).choices(b"abcdefgh \n", k=3 * MiB))  # text, compressed 2 to 1
    stored = zlib.compress(data, 9)
    first = 8 + 24 * 8
    records = [("a", stored)] + [(n, first, len(stored)) for n in
                                 ["b", "dir\\c", "d.dat", "e.DAT", "\u0416\u0438\u0432", "f", "g.tga"]]
    write("shared.wad", kvwad(records))
    for args in [[], ["--locase"], ["--tga"], ["--recompress"]]:
        what = "shared records " + " ".join(args)
        pk3, text = same_at_every_thread_count(what.strip().replace(" ", "_"), args + ["shared.wad"])
        got = contents(pk3)
        check(len(got) == 8 and all(v == data for v in got.values()), "%s: %s" % (what, sorted(got)))
        check(text.count(b"DONE") == 8, "%s: %r" % (what, text))
    # Against an archive that holds each copy itself: the same output and text, name for name.
    write("copies.wad", kvwad([(r[0], stored) for r in records]))
    _, copies = same_at_every_thread_count("copies", ["copies.wad"])
    _, shared = same_at_every_thread_count("shared", ["shared.wad"])
    check(read("copies-j1.pk3") == read("shared-j1.pk3") and copies == shared, "shared records: differ from copies")
    for args in [[], ["--tga"]]:
        listings = [run(["--list"] + args + [a]) for a in ["shared.wad", "copies.wad"]]
        check(listings[0] == listings[1] and listings[0][0] == 0, "shared records --list %s: %r" % (args, listings))


# ---- The inflated bytes of a run ----

def test_inflate_bound():
    # Records at one offset with sizes one byte apart are not the same record, but inflate the
    # same stream: 48 times 64 MiB from a 70 KB archive.
    stored = zlib.compress(bytes(64 * MiB), 9)

    def pointing(n, same_size=False):
        first = 8 + 24 * n
        return kvwad([("z%02d" % i, first, len(stored) + (0 if same_size else i)) for i in range(n)],
                     tail=stored + bytes(64))

    write("bomb.wad", pointing(48))
    for jobs in ["-j1", "-j4"]:
        write("old.pk3", b"old")
        rc, text, err = run([jobs, "bomb.wad", "old.pk3"])
        check(rc == 1 and "inflates to more than 1100 times the archive's size" in err,
              "bomb %s: %r %r" % (jobs, rc, err))
        check(read("old.pk3") == b"old", "bomb %s: the old output was changed" % jobs)
        check(not leftovers(), "bomb %s: temporary files left: %s" % (jobs, leftovers()))
        rc, text, err = run([jobs, "--list", "bomb.wad"])
        check(rc == 1 and "inflates to more than" in err, "bomb --list %s: %r %r" % (jobs, rc, err))
    # One of them is within the bound, and so are all 48 when they are one record 48 times over:
    # shared bytes are inflated once.
    for what, n, same in [("one record", 1, False), ("one record 48 times", 48, True)]:
        write("fine.wad", pointing(n, same))
        pk3, _ = same_at_every_thread_count(what.replace(" ", "_"), ["fine.wad"])
        sizes = inflated_sizes(pk3)
        check(len(sizes) == n and all(v == 64 * MiB for v in sizes.values()), what)
        rc, text, err = run(["--list", "fine.wad"])
        check(rc == 0 and text.count(b"\t67108864\t-\n") == n and err == "", "%s --list: %r %r" % (what, rc, err))


# ---- The memory budget bounds what all workers hold together ----

def png(width, height):
    """An RGBA PNG of one grey, a few KB that decode to width x height x 4 bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\0" + b"\x80" * (width * 4)
    z = zlib.compressobj(9)
    idat = b"".join(z.compress(row) for _ in range(height)) + z.flush()
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", idat) + chunk(b"IEND", b""))


def zip_archive(name, members):
    with zipfile.ZipFile(name, "w") as z:
        for member, data in members:
            z.writestr(member, data)


def test_run_wide_budget():
    # Six images of 67 MiB decoded each (above the allocator's mapping threshold, so that what
    # is freed leaves the process): any two fit in 160 MiB, six at once would not.
    image = png(4200, 4200)
    zip_archive("images.wad", [("tex%d.png" % i, image) for i in range(6)])
    env = {"PAKMILL_MEMORY_BUDGET_MB": "160"}
    results = []
    for jobs in ["-j1", "-j6"]:
        out = "images%s.pk3" % jobs
        rc, text, err, peak = peak_run([jobs, "--recompress", "images.wad", out], env)
        check(rc == 0 and err == "", "six images %s: %r %r" % (jobs, rc, err))
        results.append((read(out) if rc == 0 else None, text))
        if not SANITIZED:
            check(peak < 160 + 48, "six images %s: peak %.0f MiB with a budget of 160 MiB" % (jobs, peak))
    check(results[0] == results[1], "six images: -j1 and -j6 differ")
    check(not leftovers(), "six images: temporary files left: %s" % leftovers())

    # An image that alone needs more than the budget fails as it always did, naming the entry,
    # at any thread count; one that fits only alone waits for the others.
    zip_archive("mixed.wad", [("small%d.png" % i, png(2000, 2000)) for i in range(4)] + [("big.png", image)])
    for jobs in ["-j1", "-j6"]:
        write("old.pk3", b"old")
        rc, text, err = run([jobs, "--recompress", "mixed.wad", "old.pk3"], {"PAKMILL_MEMORY_BUDGET_MB": "60"})
        check(rc == 1 and err == "pakmill: big.png: memory budget exceeded: 70560000 bytes needed, budget 62914560 "
              "bytes (set PAKMILL_MEMORY_BUDGET_MB)\n", "over the budget %s: %r %r" % (jobs, rc, err))
        check(read("old.pk3") == b"old", "over the budget %s: the old output was changed" % jobs)
        check(not leftovers(), "over the budget %s: temporary files left: %s" % (jobs, leftovers()))
    same_at_every_thread_count("fits_alone", ["--recompress", "mixed.wad"], {"PAKMILL_MEMORY_BUDGET_MB": "72"})


def main():
    os.chdir(tempfile.mkdtemp(prefix="pakmill-bounds-"))
    for test in [test_detection_window, test_detection_memory, test_shared_records, test_inflate_bound,
                 test_run_wide_budget]:
        test()
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
