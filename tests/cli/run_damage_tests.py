#!/usr/bin/python3
"""End-to-end tests of the pakmill binary on damaged archives and on entries it leaves as they
are: nothing is lost in silence.

- An archive whose data contradicts its directory fails the run, naming the entry and saying
  what is wrong; "--list" reads what the conversion reads and fails with the same message.
- Members the format's rules leave out (encrypted, unknown methods), and images the PNG
  converters leave as they are, are named in a warning on standard error.

The binary comes from $PAKMILL_BIN (default ./build/pakmill); $PAKMILL_RUN, when set, is the
command that runs it (Wine for the Windows build, whose line breaks are CR LF).
"""
import io
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
RUN = shlex.split(os.environ.get("PAKMILL_RUN", ""))
failures = []
passed = 0


def check(cond, what):
    global passed
    if cond:
        passed += 1
    else:
        failures.append(what)
        print("FAIL: " + what)


def pakmill(cwd, *args):
    p = subprocess.run(RUN + [BIN, *args], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return p.returncode, p.stdout.replace(b"\r\n", b"\n"), p.stderr.replace(b"\r\n", b"\n").decode("latin-1")


# ---- archive builders -----------------------------------------------------------------------

def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_archive(members, cd_ofs_delta=None, end_record_delta=(0, 0)):
    """members: dicts with name, content, and optional method (0/8), data (the stored bytes),
    unpack, packsz, crc, flags. cd_ofs_delta: {index: delta} added to the central directory's
    local header offset of that member. end_record_delta: added to the end record's central
    directory size and offset."""
    out, cd = bytearray(), bytearray()
    for i, m in enumerate(members):
        method = m.get("method", 0)
        data = m.get("data", m["content"] if method == 0 else raw_deflate(m["content"]))
        crc = m.get("crc", zlib.crc32(m["content"]))
        unpack = m.get("unpack", len(m["content"]))
        packsz = m.get("packsz", len(data))
        flags = m.get("flags", 0)
        name = m["name"]
        at = len(out)
        out += b"PK\x03\x04" + struct.pack("<HHHIIIIHH", 20, flags, method, 0, crc, packsz, unpack, len(name), 0)
        out += name + data
        ofs = at + (cd_ofs_delta or {}).get(i, 0)
        cd += b"PK\x01\x02" + struct.pack("<HHHHIIIIHHHHHII", 20, 20, flags, method, 0, crc, packsz, unpack,
                                           len(name), 0, 0, 0, 0, 0, ofs) + name
    cd_at = len(out)
    n = len(members)
    return bytes(out + cd + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, n, n, len(cd) + end_record_delta[0],
                                                       cd_at + end_record_delta[1], 0))


def local_headers_only(members, tail):
    """Local headers one after the other, then `tail`, and no central directory."""
    full = zip_archive(members)
    cd_at = struct.unpack("<I", full[-6:-2])[0]
    return full[:cd_at] + tail


def pack(entries):
    """entries: (name, content) or (name, content, ofs, size)."""
    dir_at = 12
    data_at = dir_at + 64 * len(entries)
    blobs, dirs = bytearray(), bytearray()
    for e in entries:
        ofs, size = data_at + len(blobs), len(e[1])
        if len(e) > 2:
            ofs, size = e[2], e[3]
        dirs += e[0].ljust(56, b"\0") + struct.pack("<II", ofs, size)
        blobs += e[1]
    return b"PACK" + struct.pack("<ii", dir_at, len(dirs)) + bytes(dirs + blobs)


def kvwad(entries):
    """entries: (name, stored zlib bytes)."""
    base = 8 + 24 * len(entries)
    dirs, blobs = bytearray(), bytearray()
    for name, stored in entries:
        dirs += name.ljust(16, b"\0") + struct.pack("<II", base + len(blobs), len(stored))
        blobs += stored
    return b"KVWAD\x01" + struct.pack("<H", len(entries)) + bytes(dirs + blobs)


def png_bytes(w=4, h=4):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(range(3 * w)) for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def tga_bytes(w, h, pixels):
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 24, 0x20) + pixels


ABC = {"name": b"one.txt", "content": b"abc"}
TWO = {"name": b"two.txt", "content": bytes(range(1, 7)) * 50, "method": 8}
THREE = {"name": b"three.txt", "content": b"hello"}
ZEROS = bytes(10 << 20)


# ---- Damage: the run fails naming the entry, and "--list" fails alike ------------------------
# (name, archive, options, standard output of the conversion (a regex), standard error (a regex
# that must name the entry))
MOUNT_FAILURE = rb"^shit!\n$"
DAMAGE = [
    ("central directory points one byte beside a member",
     zip_archive([ABC, TWO, THREE], cd_ofs_delta={1: 1}), [], MOUNT_FAILURE,
     r'^pakmill: "a\.wad": the central directory places member "two\.txt" at offset \d+, where no local header '
     r'begins: the ZIP archive is damaged\n$'),
    ("central directory points past the end of the file",
     zip_archive([ABC, TWO, THREE], cd_ofs_delta={2: 1 << 20}), [], MOUNT_FAILURE,
     r'^pakmill: "a\.wad": the local header of member "three\.txt" \(at offset \d+ by the central directory\) '
     r'runs past the end of the file'),
    ("end record points one byte beside the central directory",
     zip_archive([ABC, TWO, THREE], end_record_delta=(0, 1)), [], MOUNT_FAILURE,
     r'^pakmill: "a\.wad": the central directory at offset \d+ holds something else where a record should '
     r'begin: the ZIP archive is damaged\n$'),
    ("central directory shorter than its records",
     zip_archive([ABC, TWO, THREE], end_record_delta=(-3, 0)), [], MOUNT_FAILURE,
     r'^pakmill: "a\.wad": the central directory, after member "two\.txt", has a record cut short by its stated '
     r'size: the ZIP archive is damaged\n$'),
    ("deflate stream holds 10 MB stated as 10 bytes with their CRC",
     zip_archive([ABC, {"name": b"big.bin", "content": ZEROS[:10], "data": raw_deflate(ZEROS), "method": 8}]),
     [], rb"\[2/2\]: big\.bin  10 \.\.\. \x1b\[K$",
     r"^pakmill: big\.bin: the deflated data holds more than the 10 bytes its header states\n$"),
    ("deflate stream ends before its stated size",
     zip_archive([ABC, dict(TWO, unpack=1000)]), [], rb"\[2/2\]: two\.txt  1000 \.\.\. \x1b\[K$",
     r"^pakmill: two\.txt: the deflated data ends after 300 of the 1000 bytes its header states\n$"),
    ("stored ZIP member with a wrong CRC-32",
     zip_archive([ABC, dict(THREE, crc=zlib.crc32(b"hello") ^ 1)]), [], rb"\[2/2\]: three\.txt  5 \.\.\. \x1b\[K$",
     r"^pakmill: three\.txt: CRC mismatch in three\.txt\n$"),
    ("stored ZIP member stating 4 GB",
     zip_archive([ABC, dict(THREE, unpack=0xFFFFFFF0, packsz=0xFFFFFFF0)]), [],
     rb"\[2/2\]: three\.txt  4294967280 \.\.\. \x1b\[K$",
     r"^pakmill: three\.txt: its data runs past the end of the file \(the archive is cut short or damaged\)\n$"),
    ("PACK member past the end of the file",
     pack([(b"one.txt", b"abc"), (b"maps/far.bin", b"", 100000, 50)]), [],
     rb"\[2/2\]: maps/far\.bin  50 \.\.\. \x1b\[K$",
     r"^pakmill: maps/far\.bin: its data runs past the end of the file \(the archive is cut short or damaged\)\n$"),
    ("PACK member cut by the end of the file",
     pack([(b"one.txt", b"abc"), (b"data.txt", b"0123456789")])[:-4], [],
     rb"\[2/2\]: data\.txt  10 \.\.\. \x1b\[K$",
     r"^pakmill: data\.txt: its data runs past the end of the file"),
    ("KVWAD stream cut short",
     kvwad([(b"one.txt", zlib.compress(b"abc")), (b"a.bin", zlib.compress(bytes(range(256)) * 4)[:-20])]), [],
     rb"\[1/2\]: one\.txt  3 \.\.\. \x1b\[K\(S\) 3 DONE\n$",
     r"^pakmill: a\.bin: its compressed data is cut short: it ends before the deflate stream does "
     r"\(zlib: buffer error\)\n$"),
]


def damage_cases(root):
    for name, archive, options, want_out, want_err in DAMAGE:
        for mode in ("convert", "list"):
            cwd = tempfile.mkdtemp(dir=root)
            with open(os.path.join(cwd, "a.wad"), "wb") as f:
                f.write(archive)
            args = (["--list"] if mode == "list" else []) + options + ["a.wad"]
            rc, out, err = pakmill(cwd, *args)
            what = "%s (%s)" % (name, mode)
            check(rc == 1, "%s: exit status %d, expected 1; stderr %r" % (what, rc, err))
            check(re.search(want_err, err, re.M) is not None, "%s: standard error %r does not match %r" %
                  (what, err, want_err))
            if mode == "convert":
                check(re.search(want_out, out) is not None, "%s: standard output %r does not match %r" %
                      (what, out[-200:], want_out))
                check(b"files processed." not in out, what + ": the count line was printed")
            check(sorted(os.listdir(cwd)) == ["a.wad"], "%s: files left behind: %r" % (what, os.listdir(cwd)))


def scan_ends_at_other_signature(root):
    # Without a central directory the local headers are walked until another signature: there the
    # archive ends, and what came before is converted.
    cwd = tempfile.mkdtemp(dir=root)
    with open(os.path.join(cwd, "a.wad"), "wb") as f:
        f.write(local_headers_only([ABC, TWO], b"JUNK" * 8))
    rc, out, err = pakmill(cwd, "a.wad")
    check(rc == 0 and out.endswith(b"2 files processed.\n") and err == "",
          "scan without central directory: status %d, stdout %r, stderr %r" % (rc, out[-80:], err))
    if rc == 0:
        with zipfile.ZipFile(os.path.join(cwd, "a.pk3")) as z:
            check([(i.filename, z.read(i)) for i in z.infolist()] == [("one.txt", b"abc"), ("two.txt", TWO["content"])],
                  "scan without central directory: wrong entries")


# ---- Left out, but named --------------------------------------------------------------------

def left_out_members(root):
    members = [dict(ABC, name=b"secret.txt", flags=1), dict(ABC, name=b"b.bz2.txt", method=12, data=b"BZh9"),
               dict(ABC, name=b"dir\\l.txt", method=14, data=b"\0" * 9), dict(ABC, name=b"folder/", content=b""),
               THREE]
    want = ('pakmill: warning: "secret.txt" is left out: it is encrypted\n'
            'pakmill: warning: "b.bz2.txt" is left out: it is compressed with method 12 (bzip2), which pakmill does '
            'not unpack\n'
            'pakmill: warning: "dir/l.txt" is left out: it is compressed with method 14 (LZMA), which pakmill does '
            'not unpack\n')
    for mode in ("convert", "list"):
        cwd = tempfile.mkdtemp(dir=root)
        with open(os.path.join(cwd, "a.wad"), "wb") as f:
            f.write(zip_archive(members))
        rc, out, err = pakmill(cwd, *(["--list"] if mode == "list" else []), "a.wad")
        check(rc == 0 and err == want, "left-out members (%s): status %d, stderr %r" % (mode, rc, err))
        if mode == "convert" and rc == 0:
            with zipfile.ZipFile(os.path.join(cwd, "a.pk3")) as z:
                check(z.namelist() == ["three.txt"], "left-out members: written %r" % z.namelist())
        else:
            check(out == b"three.txt\t5\t-\n", "left-out members (--list): %r" % out)


# ---- Images the PNG converters leave as they are ---------------------------------------------
# (name, entry name, data, options, warning (a regex, or "" for none), converted)
GOOD_PNG = png_bytes()
IMAGES = [
    ("--tga, Targa cut short", b"pics/cut.tga", tga_bytes(64, 64, bytes(100)), ["--tga"],
     r'^pakmill: warning: "pics/cut\.tga" is written as it is: its TGA data cannot be decoded', False),
    ("--tga, BMP name over text", b"pics/fake.bmp", b"no picture here\n", ["--tga"],
     r'^pakmill: warning: "pics/fake\.bmp" is written as it is: its data is no image that pakmill reads', False),
    ("--recompress, PNG cut short", b"cut.png", GOOD_PNG[:45], ["--recompress"],
     r'^pakmill: warning: "cut\.png" is written as it is: its PNG data cannot be decoded', False),
    ("--recompress, detected Targa cut short", b"pic", tga_bytes(64, 64, bytes(100)), ["--recompress"],
     r'^pakmill: warning: "pic\.tga" is written as it is: its TGA data cannot be decoded', False),
    ("--recompress, text", b"notes.txt", b"plain text\n", ["--recompress"], "", False),
    ("--recompress, good PNG", b"ok.png", GOOD_PNG, ["--recompress"], "", True),
    ("--tga --recompress, Targa cut short", b"x.tga", tga_bytes(64, 64, bytes(100)), ["--tga", "--recompress"],
     r'^pakmill: warning: "x\.tga" is written as it is: its TGA data cannot be decoded', False),
]


def image_warnings(root):
    for name, entry, data, options, want_err, converted in IMAGES:
        cwd = tempfile.mkdtemp(dir=root)
        with open(os.path.join(cwd, "a.wad"), "wb") as f:
            f.write(pack([(entry, data)]))
        for jobs in ("-j1", "-j4"):
            rc, out, err = pakmill(cwd, jobs, *options, "a.wad")
            what = "%s (%s)" % (name, jobs)
            check(rc == 0, "%s: exit status %d; stderr %r" % (what, rc, err))
            if want_err:
                check(re.fullmatch(want_err + r".*\n", err, re.S) is not None and err.count("\n") == 1,
                      "%s: standard error %r does not match %r" % (what, err, want_err))
            else:
                check(err == "", "%s: unexpected standard error %r" % (what, err))
            if rc != 0:
                continue
            with zipfile.ZipFile(os.path.join(cwd, "a.pk3")) as z:
                names = z.namelist()
                if converted:
                    check(len(names) == 1 and names[0].endswith(".png") and z.read(names[0])[:4] == b"\x89PNG",
                          "%s: not converted: %r" % (what, names))
                else:
                    check(len(names) == 1 and z.read(names[0]) == data, "%s: not written as it was: %r" % (what, names))


def cut_during_the_run(root):
    # The input is cut while pakmill reads it: the entry being read fails, saying so. (Linux
    # only: the run is watched through /proc until it has the file open.)
    if RUN or not os.path.isdir("/proc/self/fd"):
        print("skipped: an input cut during the run (needs /proc)")
        return
    cwd = tempfile.mkdtemp(dir=root)
    path = os.path.join(cwd, "a.wad")
    big = os.urandom(64 << 20)  # incompressible: seconds of deflating, time enough for the cut
    with open(path, "wb") as f:
        f.write(pack([(b"first.bin", big), (b"second.txt", b"abc")]))
    proc = subprocess.Popen([BIN, "-j1", "a.wad"], cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    fd_dir = "/proc/%d/fd" % proc.pid
    opened = False
    for _ in range(2000):
        try:
            opened = any(os.path.realpath(os.path.join(fd_dir, fd)) == os.path.realpath(path)
                         for fd in os.listdir(fd_dir))
        except OSError:
            pass
        if opened or proc.poll() is not None:
            break
        time.sleep(0.005)
    time.sleep(0.2)
    os.truncate(path, 12 + 2 * 64 + (16 << 20))  # a quarter into first.bin's data
    err = proc.communicate(timeout=120)[1].decode("latin-1")
    check(opened and proc.returncode == 1 and re.fullmatch(
        r"pakmill: first\.bin: its data runs past the end of the file \(the archive is cut short or damaged\)\n", err)
        is not None, "input cut during the run: status %s, stderr %r" % (proc.returncode, err))
    check(sorted(os.listdir(cwd)) == ["a.wad"], "input cut during the run: files left behind: %r" % os.listdir(cwd))


def main():
    with tempfile.TemporaryDirectory() as root:
        damage_cases(root)
        scan_ends_at_other_signature(root)
        left_out_members(root)
        image_warnings(root)
        cut_during_the_run(root)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
