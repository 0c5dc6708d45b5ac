#!/usr/bin/python3
"""Writes the corrupt-input corpus: tests/corrupt/corpus/*.wad and tests/corrupt/expected.tsv.

Run with /usr/bin/python3 tests/corrupt/make_corpus.py. The output is deterministic (seeded
garbage, fixed zlib levels), so running it again rewrites the same files.

expected.tsv has one line per file, tab-separated:
    file  options  status  stdout  stderr  flags
- options: the pakmill options, blank-separated, or "-" for none;
- status: the exit status; "0|1" when either outcome is sound (the loaders may reject a damaged
  image or refuse it for the memory budget), the stdout and stderr fields then hold one
  alternative per status, separated by " || ";
- stdout: "exact:" or "tail:" followed by the bytes (Python escapes: \\r, \\n, \\xNN), or "re:"
  followed by a Python bytes regex searched in the whole of standard output;
- stderr: "-" for an empty standard error, otherwise a regex searched in it;
- flags: "-" or a comma list: "zip22" (the output is the 22-byte end record alone), "rss=MB" (a
  tighter peak memory bound for this file), "budget=MB" (another memory budget than 512 MB for
  this file), "slow" (expected to take seconds), "xfail" (a known
  fault, written down and reported by the runner but not counted as a failure).
"""
import os
import random
import re
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
ESC = b"\x1b[K"
rng = random.Random(20261221)
rows = []  # (file, options, status, stdout, stderr, flags)


# ---- expectations -------------------------------------------------------------------------

def esc(b):
    """Bytes as a one-line Python escape text (decoded by codecs.escape_decode)."""
    out = []
    for c in b:
        if c == 0x5C:
            out.append("\\\\")
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        elif c == 0x0D:
            out.append("\\r")
        elif c == 0x0A:
            out.append("\\n")
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def rx(b):
    """Bytes as a regex that matches them literally, written with escapes only."""
    out = []
    for c in b:
        ch = chr(c)
        if 0x20 <= c < 0x7F and (ch.isalnum() or ch in " _-:/=,\"'<>@#%&"):
            out.append(ch)
        else:
            out.append("\\x%02x" % c)
    return "".join(out)


def head(i, n, name, size):
    return b"\r[%d/%d]: " % (i, n) + name + b"  %d ... " % size + ESC


def line(i, n, name, size):
    """A finished line of an entry small enough that deflating never pays: stored, "(S) " (an
    empty entry is stored without the mark)."""
    return head(i, n, name, size) + (b"(S) " if size else b"") + b"%d DONE\n" % size


def done(n):
    return b"%d files processed.\n" % n


def ok_lines(entries):
    """entries: (shown name, size) of small stored entries; the whole stdout of a good run."""
    n = len(entries)
    return b"".join(line(i + 1, n, nm, sz) for i, (nm, sz) in enumerate(entries)) + done(n)


def ok_re(i, n, name, size, extra=b""):
    """A regex for a good single line whose packed size is not predicted (deflated or stored)."""
    return (rx(head(i, n, name, size)) + rx(extra) + r"(\(S\) )?\d+ DONE\n")


def add(name, data, options="-", status=0, stdout="re:files processed\\.\\n$", stderr="-", flags="-"):
    fname = name + ".wad"
    with open(os.path.join(CORPUS, fname), "wb") as f:
        f.write(data)
    rows.append((fname, options, str(status), stdout, stderr, flags))


def add_mount_failure(name, data, options="-"):
    # What the file is said to be depends on its first bytes (empty, damaged KVWAD, ...).
    add(name, data, options, 1, "exact:shit!\\n", '^pakmill: "%s\\.wad" (is|starts as) [^\\n]+\\n$' % re.escape(name))


# Diagnostics of an entry that fails inside the loop: the entry's own reason, or the registry's
# "file not found" when the open fails (the registry cannot tell a damaged entry from a missing
# one).
LOOP_ERR = r"^pakmill: \S"
OPEN_ERR = r'^pakmill: (file not found: "|.*(buffer error|data error|incorrect|need dictionary|invalid))'
BUDGET_ERR = r"^pakmill: (\S+: )?memory budget exceeded: \d+ bytes needed"


# ---- archive builders ----------------------------------------------------------------------

def zc(data):
    return zlib.compress(data, 9)


def raw_deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def kvwad(records, count=None, version=1):
    """records: (name, None) for a section, (name, stored bytes) or (name, stored, ofs, size).
    Returns the archive and the boundaries of its structures, [(label, offset)]."""
    n = len(records) if count is None else count
    out = bytearray(b"KVWAD" + bytes([version]) + struct.pack("<H", n))
    marks = [("header", 0), ("count", 6), ("dir", 8)]
    base = 8 + 24 * len(records)
    blobs = bytearray()
    dirs = bytearray()
    spans = []
    for r in records:
        name = r[0]
        rec_at = 8 + len(dirs)
        marks += [("rec@%d" % rec_at, rec_at), ("rec@%d.ofs" % rec_at, rec_at + 16),
                  ("rec@%d.size" % rec_at, rec_at + 20)]
        if r[1] is None:
            dirs += name.ljust(16, b"\0")[:16] + struct.pack("<II", 0, 0)
            continue
        stored = r[1]
        ofs = base + len(blobs)
        size = len(stored)
        if len(r) > 2:
            ofs, size = r[2], r[3]
        dirs += name.ljust(16, b"\0")[:16] + struct.pack("<II", ofs, size)
        spans.append((base + len(blobs), base + len(blobs) + len(stored)))
        blobs += stored
    out += dirs
    marks.append(("data", len(out)))
    for s, e in spans:
        marks += [("data@%d" % s, s), ("data@%d+1" % s, s + 1), ("data@%d+2" % s, s + 2),
                  ("data@%d.adler" % s, e - 4), ("data@%d.last" % s, e - 1), ("data@%d.end" % s, e)]
    out += blobs
    return bytes(out), marks, spans


def zip_archive(entries, cd_override=None, eocd_override=None, comment=b""):
    """entries: dicts with name, data (stored bytes), method, unpack (size), crc, flags, extra,
    and optional overrides packsz. Returns archive bytes and boundaries."""
    out = bytearray()
    marks = []
    cds = bytearray()
    for e in entries:
        at = len(out)
        name = e["name"]
        extra = e.get("extra", b"")
        stored = e["data"]
        packsz = e.get("packsz", len(stored))
        lfh = b"PK\x03\x04" + struct.pack("<BBHHIIIIHH", 20, 0, e.get("flags", 0), e["method"], 0, e["crc"],
                                            packsz, e["unpack"], len(name), len(extra))
        marks += [("lfh@%d" % at, at), ("lfh@%d.sig" % at, at + 4), ("lfh@%d.mid" % at, at + 14),
                  ("lfh@%d.name" % at, at + 30), ("lfh@%d.extra" % at, at + 30 + len(name))]
        out += lfh + name + extra
        ds = len(out)
        marks += [("data@%d" % ds, ds), ("data@%d+1" % ds, ds + 1), ("data@%d.last" % ds, ds + len(stored) - 1)]
        out += stored
        cdname = e.get("cdname", name)
        cds += b"PK\x01\x02" + struct.pack("<BBBBHHIIIIHHHHHII", 20, 0, 20, 0, e.get("flags", 0), e["method"], 0,
                                             e["crc"], packsz, e["unpack"], len(cdname), 0, 0, 0, 0, 0,
                                             e.get("lfhofs", at)) + cdname
    cd_at = len(out)
    marks += [("cd", cd_at), ("cd+2", cd_at + 2), ("cd+4", cd_at + 4), ("cd+20", cd_at + 20)]
    out += cds
    eocd_at = len(out)
    cd_size, cd_ofs = len(cds), cd_at
    if cd_override:
        cd_size, cd_ofs = cd_override
    eocd = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), cd_size, cd_ofs, len(comment))
    if eocd_override is not None:
        eocd = eocd_override
    marks += [("eocd", eocd_at), ("eocd+12", eocd_at + 12), ("eocd+16", eocd_at + 16), ("eocd+19", eocd_at + 19),
              ("eocd+20", eocd_at + 20), ("eocd+21", eocd_at + 21)]
    out += eocd + comment
    return bytes(out), marks, cd_at, eocd_at


def zentry(name, content, method=0, **kw):
    data = content if method == 0 else raw_deflate(content)
    e = {"name": name, "data": data, "method": method, "unpack": len(content), "crc": zlib.crc32(content)}
    e.update(kw)
    return e


def pak(magic, entries, dir_first=True, dirofs=None, dirlen=None):
    """entries: (name, content) or (name, content, ofs, size). Directory before or after data."""
    rec = 64 if magic == b"PACK" else 128
    nl = rec - 8
    ndir = rec * len(entries)
    data_at = 12 + ndir if dir_first else 12
    blobs = bytearray()
    dirs = bytearray()
    spans = []
    for e in entries:
        name, content = e[0], e[1]
        ofs, size = data_at + len(blobs), len(content)
        if len(e) > 2:
            ofs, size = e[2], e[3]
        dirs += name.ljust(nl, b"\0")[:nl] + struct.pack("<II", ofs, size)
        spans.append((data_at + len(blobs), data_at + len(blobs) + len(content)))
        blobs += content
    d_ofs = 12 if dir_first else 12 + len(blobs)
    hdr = magic + struct.pack("<ii", d_ofs if dirofs is None else dirofs, ndir if dirlen is None else dirlen)
    body = dirs + blobs if dir_first else blobs + dirs
    return hdr + bytes(body), spans


# ---- image builders ------------------------------------------------------------------------

def tga(w, h, depth=24, itype=2, payload=b"", maptype=0, maplen=0, mapsize=0, desc=0x20):
    return struct.pack("<BBBHHBHHHHBB", 0, maptype, itype, 0, maplen, mapsize, 0, 0, w, h, depth, desc) + payload


def dds(w, h, depth, mips, caps2=0, fourcc=b"DXT1", pfflags=4, bits=0, masks=(0, 0, 0, 0), payload=bytes(64)):
    return (b"DDS " + struct.pack("<IIIIIII", 124, 0x2100F | 0x800000, h, w, 0, depth, mips) + bytes(44)
            + struct.pack("<II4sIIIII", 32, pfflags, fourcc, bits, *masks)
            + struct.pack("<IIIII", 0x401008, caps2, 0, 0, 0) + payload)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(w, h, idat, depth=8, ctype=6, extra_chunks=b""):
    ihdr = struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra_chunks + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def bmp(w, h, bpp=24, compression=0, payload=b"", clr_used=0):
    palette = bytes(4 * (1 << bpp)) if bpp <= 8 else b""
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, bpp, compression, len(payload), 2835, 2835, clr_used, 0)
    off = 14 + len(info) + len(palette)
    return b"BM" + struct.pack("<IHHI", off + len(payload), 0, 0, off) + info + palette + payload


def gif(sw, sh, frames, gct=True):
    """frames: (x, y, w, h, lzw data bytes) with a minimum code size of 2."""
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", sw, sh, 0x80 if gct else 0, 0, 0))
    if gct:
        out += bytes([0, 0, 0, 255, 255, 255])
    out += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
    for x, y, w, h, lzw in frames:
        out += b"\x21\xf9\x04\x00\x01\x00\x00\x00"
        out += b"\x2c" + struct.pack("<HHHHB", x, y, w, h, 0) + b"\x02"
        for i in range(0, len(lzw), 255):
            part = lzw[i:i + 255]
            out += bytes([len(part)]) + part
        out += b"\x00"
    return bytes(out + b"\x3b")


def jpeg(sof, w, h, ncomp, with_scan):
    """A JPEG header with a DC table and (optionally) the start of one scan, and no data."""
    comps = b"".join(bytes([i + 1, 0x11, 0]) for i in range(ncomp))
    body = bytes([8]) + struct.pack(">HH", h, w) + bytes([ncomp]) + comps
    out = b"\xff\xd8" + bytes.fromhex("ffdb004300" + "01" * 64) + b"\xff" + bytes([sof])
    out += struct.pack(">H", len(body) + 2) + body
    out += bytes.fromhex("ffc4001f0000010501010101010100000000000000000102030405060708090a0b")
    if with_scan:
        se = 0 if sof == 0xC2 else 63
        scan = bytes([ncomp]) + b"".join(bytes([i + 1, 0]) for i in range(ncomp)) + bytes([0, se, 0])
        out += b"\xff\xda" + struct.pack(">H", len(scan) + 2) + scan + bytes(50)
    return out + b"\xff\xd9"


GIF_1PX = b"\x44\x01"  # clear, index 0, end: one pixel at minimum code size 2


def small_tga_sheet(w=4, h=2):
    return tga(w, h, 24, 2, bytes(rng.randrange(256) for _ in range(w * h * 3)))


# ---- the corpus ----------------------------------------------------------------------------

def kvwad_family():
    one, two, three = b"abc", bytes(range(1, 7)), b"hello"
    recs = [(b"one.txt", zc(one)), (b"DIR", None), (b"two.bin", zc(two)), (b"", None), (b"three", zc(three))]
    good, marks, spans = kvwad(recs)
    shown = [(b"one.txt", 3), (b"DIR/two.bin", 6), (b"three", 5)]
    dir_end = 8 + 24 * len(recs)
    add("kv_good", good, stdout="exact:" + esc(ok_lines(shown)))
    cuts = sorted({o for _, o in marks if 0 <= o < len(good)} | set(range(0, 11)) | {dir_end - 1, dir_end + 1})
    for c in cuts:
        name = "kv_cut_%03d" % c
        if c < dir_end:
            add_mount_failure(name, good[:c])
            continue
        k = next(i for i, (s, e) in enumerate(spans) if e > c)
        add(name, good[:c], status=1, stdout="exact:" + esc(b"".join(line(i + 1, 3, *shown[i]) for i in range(k))),
            stderr=OPEN_ERR)

    add("kv_count0", b"KVWAD\x01\x00\x00\x00\x00", stdout="exact:" + esc(done(0)), flags="zip22")
    add_mount_failure("kv_9bytes", b"KVWAD\x01\x00\x00\x00")
    add_mount_failure("kv_version2", b"KVWAD\x02" + good[6:])
    add_mount_failure("kv_magic_kvwax", b"KVWAX\x01" + good[6:])
    add_mount_failure("kv_count65535_small", b"KVWAD\x01\xff\xff" + good[8:])
    add_mount_failure("kv_count_one_more", kvwad(recs, count=6)[0][:dir_end])
    hdr_only, _, _ = kvwad([(b"x", None)] * 4, count=65535)
    add_mount_failure("kv_count65535_sections", hdr_only)
    # Offsets and sizes that point outside the file.
    for name, ofs, size in (("kv_ofs_beyond", 0xFFFFFFF0, 11), ("kv_ofs_at_end", None, 11),
                            ("kv_size0", 40, 0), ("kv_ofs_into_header", 1, 20)):
        data, _, _ = kvwad([(b"first.txt", zc(one)), (b"second.txt", zc(two), 0, 0)])
        end = len(data)
        data, _, _ = kvwad([(b"first.txt", zc(one)), (b"second.txt", zc(two), end if ofs is None else ofs, size)])
        add(name, data, status=1, stdout="exact:" + esc(line(1, 2, b"first.txt", 3)), stderr=OPEN_ERR)
    # A stored size beyond the end over a complete stream: the data is all there.
    data, _, _ = kvwad([(b"big.txt", zc(one), 32, 0xFFFFFFFF)])
    add("kv_size_beyond_complete", data, stdout="exact:" + esc(ok_lines([(b"big.txt", 3)])))
    data, _, _ = kvwad([(b"a.txt", zc(one), 56, 11), (b"b.txt", zc(two), 56, 11)])
    add("kv_shared_data", data, stdout="exact:" + esc(ok_lines([(b"a.txt", 3), (b"b.txt", 3)])))


def zlib_family():
    def one_bad(name, stream, status=1, shown=b"bad.bin"):
        data, _, _ = kvwad([(b"ok.txt", zc(b"abc")), (shown, stream)])
        if status:
            add(name, data, status=1, stdout="exact:" + esc(line(1, 2, b"ok.txt", 3)), stderr=OPEN_ERR)
        return data

    hdr = b"\x78\xda"
    one_bad("z_stored_unfinished", hdr + b"\x00\xff\xff\x00\x00" + b"x" * 100)
    one_bad("z_stored_never_final", hdr + (b"\x00\x05\x00\xfa\xffhello" * 20))
    one_bad("z_bad_header", b"\x78\x00" + zc(b"abcdef")[2:])
    one_bad("z_preset_dictionary", b"\x78\xbb" + b"\x00\x00\x00\x01" + zc(b"abcdef")[2:])
    good = zc(b"abcdefgh")
    one_bad("z_bad_adler", good[:-4] + bytes(b ^ 0xFF for b in good[-4:]))
    one_bad("z_bad_distance", hdr + b"\x63\x00\x02\x5c\x00\x00")  # a back reference before the start
    one_bad("z_bad_block_type", hdr + b"\x07" + b"\x00" * 10)
    one_bad("z_header_only", hdr)
    data, _, _ = kvwad([(b"ok.txt", zc(b"abc")), (b"tail.bin", zc(b"abcdef") + b"garbage after the end")])
    add("z_trailing_garbage", data, stdout="exact:" + esc(ok_lines([(b"ok.txt", 3), (b"tail.bin", 6)])))
    data, _, _ = kvwad([(b"empty.bin", zc(b""))])
    add("z_empty_stream", data, stdout="exact:" + esc(ok_lines([(b"empty.bin", 0)])))

    # A bomb: 100 MB of zeros in 100 KB. pakmill streams, so it takes time, not memory.
    n = 100 << 20
    c = zlib.compressobj(9)
    block = bytes(1 << 20)
    bomb = b"".join(c.compress(block) for _ in range(n >> 20)) + c.flush()
    data, _, _ = kvwad([(b"bomb.bin", bomb)])
    add("z_bomb_100mb", data, stdout="re:^" + ok_re(1, 1, b"bomb.bin", n) + rx(done(1)) + "$", flags="rss=64,slow")


def zip_family():
    entries = [zentry(b"one.txt", b"abc"), zentry(b"dir\\two.txt", bytes(range(1, 7)), 8), zentry(b"three", b"hello")]
    good, marks, cd_at, eocd_at = zip_archive(entries)
    shown = [(b"one.txt", 3), (b"dir/two.txt", 6), (b"three", 5)]
    ok = "exact:" + esc(ok_lines(shown))
    add("zip_good", good, stdout=ok)
    cuts = sorted({o for _, o in marks if 0 <= o < len(good)} | set(range(0, 13)) | {len(good) - 1})
    for c in cuts:
        name = "zip_cut_%03d" % c
        if c < cd_at + 4:
            add_mount_failure(name, good[:c])  # cut before the central directory: the scan fails
        else:
            add(name, good[:c], stdout=ok)  # the scan meets the first central header and stops

    add("zip_only_end_record", b"PK\x05\x06" + b"\0" * 18, stdout="exact:" + esc(done(0)), flags="zip22")
    add_mount_failure("zip_cd_offset_beyond", zip_archive(entries, cd_override=(200, 0xFFFFFF00))[0])
    add("zip_cd_size_huge", zip_archive(entries, cd_override=(0xFFFFFFFF, cd_at))[0], stdout=ok)
    # A member the central directory lists must be where it says: anything else there is damage,
    # named, not the end of the archive (which once dropped the rest in silence).
    add("zip_lfh_offset_beyond", zip_archive([entries[0], dict(entries[1], lfhofs=0xFFFFFF00), entries[2]])[0],
        status=1, stdout="exact:shit!\\n",
        stderr=r'^pakmill: "zip_lfh_offset_beyond\.wad": the local header of member "dir/two\.txt" \(at offset '
               r'4294967040 by the central directory\) runs past the end of the file: the ZIP archive is damaged\n$')
    add("zip_lfh_offset_into_data", zip_archive([entries[0], dict(entries[1], lfhofs=31)])[0],
        status=1, stdout="exact:shit!\\n",
        stderr=r'^pakmill: "zip_lfh_offset_into_data\.wad": the central directory places member "dir/two\.txt" at '
               r'offset 31, where no local header begins: the ZIP archive is damaged\n$')
    # Central directory records that all point at one local header with a long name: without a
    # guard, a small file would yield names far larger than itself.
    lfh = b"PK\x03\x04" + struct.pack("<BBHHIIIIHH", 20, 0, 0, 0, 0, zlib.crc32(b"abc"), 3, 3, 1000, 0)
    lfh += b"n" * 1000 + b"abc"
    cd = b"".join(b"PK\x01\x02" + struct.pack("<BBBBHHIIIIHHHHHII", 20, 0, 20, 0, 0, 0, 0, zlib.crc32(b"abc"), 3, 3,
                                                0, 0, 0, 0, 0, 0, 0) for _ in range(100))
    data = lfh + cd + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 100, 100, len(cd), len(lfh), 0)
    add_mount_failure("zip_cd_same_header_100_times", data)
    trunc_name = b"PK\x03\x04" + struct.pack("<BBHHIIIIHH", 20, 0, 0, 0, 0, 0, 0, 0, 65535, 0) + b"short"
    add_mount_failure("zip_name_length_beyond", trunc_name)
    trunc_extra = b"PK\x03\x04" + struct.pack("<BBHHIIIIHH", 20, 0, 0, 0, 0, 0, 0, 0, 1, 65535) + b"x" + b"\0" * 10
    add_mount_failure("zip_extra_length_beyond", trunc_extra)
    bad_extra = zentry(b"x.txt", b"abc", extra=struct.pack("<HH", 0x1234, 1000) + b"zz")
    bad_upath = zentry(b"y.txt", b"def", extra=struct.pack("<HHB", 0x7075, 6, 1) + b"\0\0\0\0" + b"\xff")
    short_upath = zentry(b"z.txt", b"ghi", extra=struct.pack("<HHB", 0x7075, 5, 1) + b"\0\0\0\0")
    # A Unicode Path field that is no well-formed UTF-8 is not read: the header name stands.
    add("zip_bad_extra_fields", zip_archive([bad_extra, bad_upath, short_upath])[0],
        stdout="exact:" + esc(ok_lines([(b"x.txt", 3), (b"y.txt", 3), (b"z.txt", 3)])))
    # The longest name a ZIP can hold, in two-byte UTF-8: one byte per letter in Windows-1251,
    # but its UTF-8 form no longer fits the Unicode Path field. (The central directory's copy of
    # the name is left out: the reader takes names from the local headers.)
    name = ("\u0436" * 32767).encode("utf-8")
    e = zentry(name, b"abc")
    e["cdname"] = b""
    e["name"] = name
    data = zip_archive([e])[0]
    add("zip_name_utf8_too_long", data, status=1,
        stdout="re:^" + rx(b"\r[1/1]: ") + "\\xe6{32767}" + rx(b"  3 ... " + ESC) + "$",
        stderr=r"^pakmill: cannot write without ZIP64")
    # Left out by the format's rules, each named on standard error (the directory silently).
    add("zip_dropped_entries", zip_archive([zentry(b"enc.txt", b"abc", flags=1), zentry(b"m12.txt", b"abc", method=12),
                                            zentry(b"dir/", b""), entries[2]])[0],
        stdout="exact:" + esc(ok_lines([(b"three", 5)])),
        stderr=r'\Apakmill: warning: "enc\.txt" is left out: it is encrypted\n'
               r'pakmill: warning: "m12\.txt" is left out: it is compressed with method 12 \(bzip2\), which pakmill '
               r'does not unpack\n\Z')

    def lying(name, e, status, stdout=None):
        data = zip_archive([entries[0], e])[0]
        if status:
            tail = line(1, 2, b"one.txt", 3) + head(2, 2, b"lie.bin", e["unpack"])
            add(name, data, status=1, stdout="tail:" + esc(tail),
                stderr=LOOP_ERR)
        else:
            add(name, data, stdout=stdout)

    content = bytes(rng.randrange(256) for _ in range(300))
    d = raw_deflate(content)
    base = zentry(b"lie.bin", content, 8)
    lying("zip_packsz_smaller", dict(base, packsz=len(d) // 2), 1)
    lying("zip_unpack_smaller", dict(base, unpack=100), 1)  # the CRC of the first 100 bytes differs
    lying("zip_unpack_larger", dict(base, unpack=1000), 1)
    lying("zip_crc_wrong", dict(base, crc=base["crc"] ^ 1), 1)
    lying("zip_stored_beyond_end", dict(zentry(b"lie.bin", b"abc"), unpack=5000), 1)
    lying("zip_zip64_markers", dict(base, packsz=0xFFFFFFFF, unpack=0xFFFFFFFF), 1)
    lying("zip_deflate_garbage", dict(base, data=bytes(rng.randrange(256) for _ in range(300))), 1)
    lying("zip_packsz_larger", dict(base, packsz=len(d) + 40), 0,
          stdout="re:^" + rx(line(1, 2, b"one.txt", 3)) + ok_re(2, 2, b"lie.bin", 300) + rx(done(2)) + "$")
    deferred = dict(zentry(b"dd.txt", b"abc"), flags=8, packsz=0)
    deferred["unpack"] = 0
    data, _, cd_at2, _ = zip_archive([deferred])
    add_mount_failure("zip_descriptor_sizes_in_scan", data[:cd_at2])
    add_mount_failure("zip_self_extracting", b"MZ" + b"\0" * 100 + good)


def pak_family():
    items = [(b"maps/level1.txt", b"abc"), (b"data.bin", bytes(range(1, 7))), (b"readme", b"hello")]
    shown = [(b"maps/level1.txt", 3), (b"data.bin", 6), (b"readme", 5)]
    for magic, rec in ((b"PACK", 64), (b"SPAK", 128)):
        tag = magic.decode().lower()
        good, spans = pak(magic, items)
        add("%s_good" % tag, good, stdout="exact:" + esc(ok_lines(shown)))
        dir_end = 12 + rec * 3
        cuts = {0, 3, 4, 8, 11, 12, 13, 12 + rec - 8, 12 + rec, dir_end - 1}
        for s, e in spans:
            cuts |= {s, s + 1, e - 1}
        for c in sorted(cuts):
            name = "%s_cut_%03d" % (tag, c)
            if c < dir_end:
                add_mount_failure(name, good[:c])
                continue
            k = next(i for i, (s, e) in enumerate(spans) if e > c)
            before = b"".join(line(i + 1, 3, *shown[i]) for i in range(k))
            add(name, good[:c], status=1, stdout="tail:" + esc(before + head(k + 1, 3, *shown[k])), stderr=LOOP_ERR)
        trailing, _ = pak(magic, items, dir_first=False)
        for c in (len(trailing) - 1, len(trailing) - rec, len(trailing) - rec - 1):
            add_mount_failure("%s_dir_last_cut_%03d" % (tag, c), trailing[:c])
        add_mount_failure("%s_dirlen_2g" % tag, pak(magic, items, dirlen=0x80000000 - rec)[0])
        add_mount_failure("%s_dirlen_negative" % tag, pak(magic, items, dirlen=-rec)[0])
        add_mount_failure("%s_dirofs_negative" % tag, pak(magic, items, dirofs=-12)[0])
        add_mount_failure("%s_dirofs_beyond" % tag, pak(magic, items, dirofs=0x7FFFFFF0)[0])
        add_mount_failure("%s_dirlen_not_whole" % tag, pak(magic, items, dirlen=rec * 3 - 28)[0])
        add("%s_dirlen0" % tag, magic + struct.pack("<ii", 12, 0), stdout="exact:" + esc(done(0)), flags="zip22")
    add_mount_failure("pack_header_11", b"PACK" + b"\0" * 7)
    big = [(b"first.txt", b"abc"), (b"x.txt", b"abc", 0xFFFFFFF0, 3)]
    add("pack_entry_ofs_beyond", pak(b"PACK", big)[0], status=1,
        stdout="tail:" + esc(line(1, 2, b"first.txt", 3) + head(2, 2, b"x.txt", 3)), stderr=LOOP_ERR)
    big = [(b"first.txt", b"abc"), (b"big.bin", b"abc", 12 + 128, 0xFFFFFFFF)]
    add("pack_entry_size_4g_named", pak(b"PACK", big)[0], status=1,
        stdout="tail:" + esc(line(1, 2, b"first.txt", 3) + head(2, 2, b"big.bin", 0xFFFFFFFF)), stderr=LOOP_ERR)
    # A bare name is read for detection: the size alone must not make it allocate 4 GB; the data
    # running out ends it.
    big = [(b"first.txt", b"abc"), (b"big", b"abc", 12 + 128, 0xFFFFFFFF)]
    add("pack_entry_size_4g_bare", pak(b"PACK", big)[0], status=1,
        stdout="exact:" + esc(line(1, 2, b"first.txt", 3)), stderr=r"^pakmill: big: \S", flags="rss=128")
    big = [(b"first.txt", b"abc"), (b"big", b"abc", 12 + 128, 0x7FFFFFFF)]
    add("pack_entry_size_2g_bare", pak(b"PACK", big)[0], status=1,
        stdout="exact:" + esc(line(1, 2, b"first.txt", 3)), stderr=r"^pakmill: big: \S", flags="rss=128")
    big = [(b"first.txt", b"abc"), (b"big", b"abc" * 10, 12 + 128, 400 << 20)]
    add("pack_entry_size_400m_bare", pak(b"PACK", big)[0], status=1,
        stdout="exact:" + esc(line(1, 2, b"first.txt", 3)), stderr=r"^pakmill: \S", flags="rss=128")


# Names that try to leave the output's folder, hide bytes or confuse delimiters. pakmill writes
# nothing but its one archive, and the names it writes into the archive stay relative.
HOSTILE = [b"../../etc/passwd", b"/etc/shadow", b"\\abs\\win.txt", b"C:\\x.txt", b"a/../../b.txt", b"..", b".",
           b"...", b".../x.txt", b"..../y.txt", b"dir/", b"\xff\xfe\xfd", b"a\x00hidden", b"x" * 120,
           b"a//b///c.txt", b"./././d.txt", b"a\\..\\..\\..\\e.txt", b"\x01\x02\x1b[2J", b"/", b"\\", b""]


def names_family():
    def count(names):
        # Entries whose path and name both normalise to nothing are dropped by the registry;
        # "dir/" stays as an entry with an empty name (counted, not written).
        return sum(1 for n in names if n.split(b"\0")[0] not in (b"", b"/", b"\\"))

    # Control bytes become "_" in the names written, with a warning; "C:\x.txt" and ".../x.txt"
    # both come out as "x.txt".
    controls = r'^pakmill: warning: "\\x01\\x02\\x1b\[2J" is written as "___\[2J": control characters'
    shared = controls + r'(.|\n)*^pakmill: warning: 2 entries are written as "x\.txt"'
    pk = [(n, b"abc") for n in HOSTILE]
    data, _ = pak(b"SPAK", pk)
    add("names_spak", data, stdout="re:%d files processed\\.\\n$" % count(HOSTILE), stderr=shared)
    names56 = [n[:56] for n in HOSTILE]
    add("names_pack", pak(b"PACK", [(n, b"abc") for n in names56])[0],
        stdout="re:%d files processed\\.\\n$" % count(names56), stderr=shared)
    zn = [n for n in HOSTILE if n and b"\0" not in n]
    add("names_zip", zip_archive([zentry(n, b"abc") for n in zn])[0], stdout="re:\\d+ files processed\\.\\n$",
        stderr=shared)
    # A ZIP name may hold any byte: NUL (where C-string extractors cut the name), CR LF, a NUL
    # before a climbing path. The progress lines show them as listed; the names written hold
    # "_" for them, and the path part is made safe.
    odd = [b"a\x00b.txt", b"c\r\nd.txt", b"\x00", b"e\x00/../../f"]
    add("names_zip_nul_cr_lf", zip_archive([zentry(n, b"abc") for n in odd])[0],
        stdout="exact:" + esc(ok_lines([(b"a\x00b.txt", 3), (b"c\r\nd.txt", 3), (b"\x00", 3), (b"e\x00/f", 3)])),
        stderr=r'"a\\x00b\.txt" is written as "a_b\.txt"(.|\n)*"c\\x0d\\x0ad\.txt" is written as "c__d\.txt"'
               r'(.|\n)*"\\x00" is written as "_"(.|\n)*"e\\x00/f" is written as "e_/f"')
    kv = [(b"...", None), (b"passwd", zc(b"abc")), (b"..\\..", None), (b"shadow", zc(b"abc")),
          (b"\\abs", None), (b"x", zc(b"abc")), (b"", None)]
    kv += [(n[:16], zc(b"abc")) for n in HOSTILE if n[:16].split(b"\0")[0]]
    add("names_kvwad", kvwad(kv)[0], stdout="re:\\d+ files processed\\.\\n$", stderr=controls)


def separator_names():
    # Names that hold "::" or end in ":" would be split inside the name if the entry were opened
    # by its full virtual name ("in.wad::a.txt" would name a.txt of the nested in.wad); each is
    # written with its own data.
    for tag, name in (("double_colon", b"xy::y.txt"), ("trailing_colons", b"uv::"), ("nested_ref", b"in.wad::a.txt")):
        entries = [(b"a.txt", b"abc"), (name, b"def")]
        if tag == "nested_ref":
            inner = kvwad([(b"a.txt", zc(b"not the entry"))])[0]
            entries.insert(1, (b"in.wad", inner))
        data, _ = pak(b"PACK", entries)
        n = len(entries)
        shown = [(e[0], len(e[1])) for e in entries]
        good = "re:^" + "".join(rx(line(i + 1, n, nm, sz)) if nm != b"in.wad" else ok_re(i + 1, n, nm, sz)
                                for i, (nm, sz) in enumerate(shown)) + rx(done(n)) + "$"
        add("names_sep_" + tag, data, "-", "0", good, "-", "-")
    # A one-letter prefix is a drive, and a drive is dropped from the name.
    d, _ = pak(b"PACK", [(b"p|q.txt", b"abc"), (b"zip:r.txt", b"def"), (b"s:.txt", b"ghi"), (b"C:x.txt", b"jkl")])
    add("names_sep_pipe_and_prefix", d, stdout="exact:" + esc(ok_lines([(b"p|q.txt", 3), (b"zip:r.txt", 3),
                                                                          (b".txt", 3), (b"x.txt", 3)])))


def image_family():
    cases = [
        # name, data, extension detected, converters that apply
        ("tga_65535", tga(65535, 65535, 24, 2, bytes(82)), b"tga"),
        ("tga_rle_65535", tga(65535, 65535, 32, 10, b"\xff\x01\x02\x03\x04" * 16 + bytes(2)), b"tga"),
        ("tga_mapped_short", tga(65535, 2, 8, 1, bytes(40), maptype=1, maplen=256, mapsize=24), b"tga"),
        ("tga_mapped_index_beyond", tga(2, 2, 8, 1, bytes([0, 0, 0]) * 1 + bytes([200, 255, 3, 7]), maptype=1,
                                        maplen=1, mapsize=24), b"tga"),
        ("png_1e9_pixels", png(40000, 25000, zc(b"\0" * 64)), b"png"),
        ("png_2g_by_2g", png(0x7FFFFFFF, 0x7FFFFFFF, zc(b"\0" * 64)), b"png"),
        ("png_4g_by_1", png(0xFFFFFFFF, 1, zc(b"\0" * 64)), b"png"),
        ("png_idat_overlong", png(16, 16, zc(b"\0" * (20 << 20)), ctype=0), b"png"),
        ("png_truncated_idat", png(64, 64, zc(bytes(rng.randrange(256) for _ in range(64 * 65 * 4))))[:300], b"png"),
        ("png_bad_crc", png(2, 2, zc(b"\0" * 20))[:-16] + b"XXXX" + png(2, 2, zc(b"\0" * 20))[-12:], b"png"),
        ("png_palette_missing", png(4, 4, zc(b"\0" * 20), ctype=3), b"png"),
        ("apng_frames_2g", png(4, 4, zc(b"\0" * 80), extra_chunks=chunk(b"acTL", struct.pack(">II", 0x7FFFFFFF, 0))
                                + chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, 4, 4, 0, 0, 1, 10, 0, 0))), b"png"),
        ("apng_frame_outside", png(4, 4, zc(b"\0" * 80), extra_chunks=chunk(b"acTL", struct.pack(">II", 2, 0))
                                   + chunk(b"fcTL", struct.pack(">IIIIIHHBB", 0, 4, 4, 0, 0, 1, 10, 0, 0)))[:-12]
         + chunk(b"fcTL", struct.pack(">IIIIIHHBB", 1, 0xFFFF0000, 0x10000, 0xFFFFFFF0, 0xFFFFFFF0, 1, 10, 0, 0))
         + chunk(b"fdAT", struct.pack(">I", 2) + zc(b"\0" * 80)) + chunk(b"IEND", b""), b"png"),
        ("bmp_height_min", bmp(1, -0x80000000, 24, 0, bytes(64)), b"bmp"),
        ("bmp_65535_topdown", bmp(65535, -65535, 32, 0, bytes(64)), b"bmp"),
        ("bmp_width_2g", bmp(0x7FFFFFFF, 1, 24, 0, bytes(64)), b"bmp"),
        # Row stride x height just past 2^63, pixel count x 8 just past 2^64: sizes that wrap.
        ("bmp_stride_wraps", bmp(1073764994, -2147437309, 32, 0, bytes(64)), b"bmp"),
        ("pam_16bit_size_wraps", b"P7\nWIDTH 1073764994\nHEIGHT 2147437309\nDEPTH 4\nMAXVAL 65535\n"
         b"TUPLTYPE RGB_ALPHA\nENDHDR\n" + bytes(600), b"pam"),
        ("bmp_rle8_30000", bmp(30000, 30000, 8, 1, b"\x00\x01" * 8 + b"\x00\x02\xff\xff" + b"\x00\x01"), b"bmp"),
        ("bmp_rle4_delta_beyond", bmp(8, 8, 4, 2, b"\x00\x02\xff\xff\x04\x12\x00\x01"), b"bmp"),
        ("bmp_colours_4g", bmp(2, 2, 8, 0, bytes(64), clr_used=0xFFFFFFFF), b"bmp"),
        ("gif_screen_65535", gif(65535, 65535, [(0, 0, 1, 1, GIF_1PX)]), b"gif"),
        ("gif_frames_300", gif(2000, 2000, [(i, i, 1, 1, GIF_1PX) for i in range(300)]), b"gif"),
        ("gif_frame_outside", gif(10, 10, [(65000, 65000, 500, 500, GIF_1PX)]), b"gif"),
        ("gif_code_size_12", gif(64, 64, [(0, 0, 64, 64, GIF_1PX)]).replace(b"\x00\x02" + GIF_1PX[:1],
                                                                             b"\x00\x0c" + GIF_1PX[:1]), b"gif"),
        ("gif_lzw_garbage", gif(64, 64, [(0, 0, 64, 64, bytes(rng.randrange(256) for _ in range(600)))]), b"gif"),
        ("jpeg_65535", bytes.fromhex("ffd8ffdb004300" + "01" * 64 + "ffc0000b08ffffffff01011100"
                                     "ffc4001f0000010501010101010100000000000000000102030405060708090a0b"
                                     "ffda0008010100003f00") + bytes(40) + b"\xff\xd9", b"jpg"),
        ("jpeg_progressive_65500", jpeg(0xC2, 65500, 65500, 3, True), b"jpg"),
        ("jpeg_progressive_no_scan", jpeg(0xC2, 65500, 65500, 3, False), b"jpg"),
        ("jpeg_baseline_20000_grey", jpeg(0xC0, 20000, 20000, 1, True), b"jpg"),
        ("jpeg_truncated", bytes.fromhex("ffd8ffdb004300" + "01" * 64 + "ffc0000b080010001001011100"), b"jpg"),
        ("psd_30000", b"8BPS\x00\x01" + bytes(6) + struct.pack(">HIIHH", 4, 30000, 30000, 16, 3)
         + struct.pack(">III", 0, 0, 0) + b"\x00\x01" + bytes(40), b"psd"),
        ("pcx_65535", bytes([10, 5, 1, 8]) + struct.pack("<HHHH", 0, 0, 65534, 65534) + bytes(52) + bytes([0, 1])
         + struct.pack("<H", 65535) + bytes(60) + b"\xc1\x00" * 20, b"pcx"),
        ("dds_65535", b"DDS " + struct.pack("<IIIIIII", 124, 0x2100F, 65535, 65535, 0, 0, 0xFFFFFFFF) + bytes(44)
         + struct.pack("<II4s", 32, 4, b"DXT1") + bytes(20) + struct.pack("<I", 0x401008) + bytes(16) + bytes(64),
         b"dds"),
        ("dds_volume_depth_4g", dds(1, 1, 0xFFFFFFFF, 1, caps2=0x200000), b"dds"),
        ("dds_volume_65535_mips", dds(256, 256, 65535, 32, caps2=0x200000), b"dds"),
        ("dds_cube_16384", dds(16384, 16384, 0, 15, caps2=0xFE00), b"dds"),
        ("dds_rgb32_65535", dds(65535, 65535, 0, 1, fourcc=b"\0\0\0\0", pfflags=0x40, bits=32,
                                masks=(0xFF0000, 0xFF00, 0xFF, 0)), b"dds"),
        ("dds_dx10_bad_format",
         dds(64, 64, 0, 1, fourcc=b"DX10", payload=struct.pack("<IIIII", 0xFFFFFFFF, 3, 0, 0xFFFFFFFF, 0) + bytes(64)),
         b"dds"),
        ("dds_mips_2g", dds(1, 1, 0, 0x7FFFFFFF), b"dds"),
        ("psd_56_channels_rle", b"8BPS\x00\x01" + bytes(6) + struct.pack(">HIIHH", 56, 1000, 1000, 8, 3)
         + struct.pack(">III", 0, 0, 0) + b"\x00\x01" + b"\xff\xff" * 40, b"psd"),
        ("psd_resources_beyond", b"8BPS\x00\x01" + bytes(6) + struct.pack(">HIIHH", 3, 4, 4, 8, 3)
         + struct.pack(">II", 0, 0xFFFFFFF0) + bytes(40), b"psd"),
        ("tga_id_and_map_65535", struct.pack("<BBBHHBHHHHBB", 255, 1, 1, 0, 65535, 32, 0, 0, 4, 4, 8, 0x20)
         + bytes(300), b"tga"),
        ("pcx_4_planes_no_line_bytes", bytes([10, 5, 1, 8]) + struct.pack("<HHHH", 0, 0, 999, 999) + bytes(52)
         + bytes([0, 4]) + struct.pack("<H", 0) + bytes(60) + b"\xff\x00" * 20, b"pcx"),
        ("png_interlaced_16bit_2g", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 0x7FFFFFFF, 3, 16, 6,
                                                                                    0, 0, 1))
         + chunk(b"IDAT", zc(b"\0" * 64)) + chunk(b"IEND", b""), b"png"),
        ("hdr_1e6", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1000000 +X 1000000\n" + b"\x02\x02\x00\x10" + bytes(40),
         b"hdr"),
        ("ppm_1e6", b"P6\n1000000 1000000\n255\n" + bytes(60), b"ppm"),
        ("pbm_plain_1e6", b"P1\n1000000 1000000\n" + b"0 1 " * 20, b"pbm"),
        ("pam_100000", b"P7\nWIDTH 100000\nHEIGHT 100000\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"
         + bytes(60), b"pam"),
        ("pgm_maxval_0", b"P5\n4 4\n0\n" + bytes(16), b"pgm"),
        ("pfm_100000", b"PF\n100000 100000\n-1.0\n" + bytes(60), b"pfm"),
        ("xpm_100000", b'/* XPM */\nstatic char *x[] = {\n"100000 100000 1 1",\n". c #000000",\n"...."};\n', b"xpm"),
        ("xpm_colours_1e8", b'/* XPM */\nstatic char *x[] = {\n"4 4 100000000 1",\n". c #000000",\n};\n', b"xpm"),
        ("xpm_chars_per_pixel_huge", b'/* XPM */\nstatic char *x[] = {\n"4 4 2 2000000000",\n". c #000000",\n};\n',
         b"xpm"),
    ]
    for name, data, ext in cases:
        wad, _, _ = kvwad([(b"pic", zc(data))])
        shown = b"pic." + ext
        good = "re:^" + ok_re(1, 1, shown, len(data)) + rx(done(1)) + "$"
        add("img_" + name, wad, stdout=good)
        opts = ["--recompress"] + (["--tga"] if ext in (b"tga", b"bmp") else [])
        for opt in opts:
            # Sound outcomes: the loader rejects the image (stored as it was, with a warning that
            # says why, or converted when it can still decode something), or the memory budget
            # refuses it inside the loop.
            add("img_%s%s" % (name, opt.replace("--", "-")), wad, opt, "0|1",
                "re:^" + rx(head(1, 1, shown, len(data))) + r"(PNG )?(\(S\) )?\d+ DONE\n" + rx(done(1)) + "$ || "
                "tail:" + esc(head(1, 1, shown, len(data))),
                r'\A(pakmill: warning: "' + rx(shown) + r'" is written as it is: [^\n]+\n)?\Z || ' + BUDGET_ERR)


def many_frames_family():
    # 3000 frames of one pixel in 200 bytes: the frame set is tiny, so its memory must be too
    # (the APNG writer once kept every frame's data in a 64 KB buffer: 200 MB here, 4 GB for
    # 65535 frames).
    data = gif(1, 1, [(0, 0, 1, 1, GIF_1PX)] * 3000)
    wad = kvwad([(b"pic", zc(data))])[0]
    h = head(1, 1, b"pic.gif", len(data))
    add("img_gif_3000_frames-recompress", wad, "--recompress",
        stdout="re:^" + rx(h) + r"PNG (\(S\) )?\d+ DONE\n" + rx(done(1)) + "$", flags="rss=96,slow")


def package(desc, sheet=None, sheet_name=b"FIRE", extra=()):
    recs = [(b"TEXT", None)]
    if desc is not None:
        recs.append((b"ANIM", zc(desc)))
    recs.append((b"TEXTURES", None))
    if sheet is not None:
        recs.append((sheet_name, zc(sheet)))
    return kvwad(recs + list(extra))[0]


def desc(**kw):
    return b"".join(b"%s=%s\r\n" % (k.encode(), v if isinstance(v, bytes) else str(v).encode()) for k, v in kw.items())


def atx_family():
    sheet = small_tga_sheet()
    base = dict(resource="fire", framewidth=2, frameheight=2, framecount=2, waitcount=5)

    def atx(name, pkg, msg=None, status=0, stderr="-", entry=b"anim", shown=b"anim.wad", options="--apng",
            flags="-"):
        wad = kvwad([(entry, zc(pkg))])[0]
        h = head(1, 1, shown, len(pkg))
        if status == "0|1":
            add(name, wad, options, status, "re:^" + rx(h + msg) + r"\n(\(S\) )?\d+ DONE\n" + rx(done(1)) + "$ || tail:"
                + esc(h), "- || " + BUDGET_ERR)
        elif status:
            add(name, wad, options, 1, "tail:" + esc(h), stderr, flags)
        elif msg is None:
            add(name, wad, options, stdout="re:^" + rx(h) + r"APNG (\(S\) )?\d+ DONE\n" + rx(done(1)) + "$")
        else:
            add(name, wad, options, stdout="re:^" + rx(h + msg) + r"\n(\(S\) )?\d+ DONE\n" + rx(done(1)) + "$")

    atx("atx_good", package(desc(**base), sheet))
    # The description alone sizes the frames: up to 1024 of 16383 x 16383, over a petabyte.
    atx("atx_1024_frames_16383", package(desc(**dict(base, framewidth=16383, frameheight=16383, framecount=1024)),
                                         sheet), status=1, stderr=BUDGET_ERR)
    atx("atx_1_frame_16383", package(desc(**dict(base, framewidth=16383, frameheight=16383, framecount=1)), sheet),
        status=1, stderr=BUDGET_ERR)
    atx("atx_3_frames_8000", package(desc(**dict(base, framewidth=8000, frameheight=8000, framecount=3)), sheet),
        status=1, stderr=BUDGET_ERR)
    atx("atx_1024_frames_64", package(desc(**dict(base, framewidth=64, frameheight=64, framecount=1024)), sheet))
    atx("atx_sheet_is_archive", package(desc(**base), package(desc(**base), sheet)),
        b'Animated texture file "anim.wad" has invalid texture image')
    atx("atx_width_16384", package(desc(**dict(base, framewidth=16384)), sheet),
        b"invalid animation dimensions: 16384x2")
    for tag, value, shown in (("letters", b"abc", b"0"), ("overflow", b"99999999999999999999", b"0"),
                              ("negative", b"-5", b"-5"), ("hex_min", b"$80000000", b"-2147483648"),
                              ("neg_hex_min", b"-$80000000", b"-2147483648"), ("neg_bin_min", b"-%" + b"1" + b"0" * 31,
                                                                             b"-2147483648"),
                              ("trailing_junk", b"12abc", b"0"), ("nul", b"\0\0", b"0"), ("spaces", b"  ", b"0")):
        atx("atx_width_" + tag, package(desc(**dict(base, framewidth=value)), sheet),
            b"invalid animation dimensions: " + shown + b"x2")
    for tag, value, shown in (("0", b"0", b"0"), ("1025", b"1025", b"1025"), ("minus1_hex", b"$FFFFFFFF", b"-1"),
                              ("octal_huge", b"&77777777777", b"0")):
        atx("atx_count_" + tag, package(desc(**dict(base, framecount=value)), sheet), b"invalid frame count: " + shown)
    atx("atx_no_resource", package(desc(**{k: v for k, v in base.items() if k != "resource"}), sheet),
        b'Animated texture WAD file "anim.wad" has no "resource"')
    atx("atx_desc_binary", package(bytes(rng.randrange(256) for _ in range(3000)), sheet),
        b'Animated texture WAD file "anim.wad" has no "resource"')
    atx("atx_desc_empty", package(b"", sheet), b'Animated texture WAD file "anim.wad" has no "resource"')
    atx("atx_desc_no_anim", package(None, sheet), b'Animated texture file "anim.wad" has invalid INI')
    atx("atx_sheet_missing", package(desc(**dict(base, resource="missing")), sheet),
        b'Animated texture WAD file "anim.wad" has no texture "TEXTURES/missing"')
    longname = b"A" * 300
    atx("atx_resource_300_bytes", package(desc(**dict(base, resource=longname)), sheet),
        b'Animated texture WAD file "anim.wad" has no texture "TEXTURES/' + b"A" * 246 + b'"')
    atx("atx_sheet_text", package(desc(**base), b"this is no image at all, only text\r\n" * 3),
        b'Animated texture file "anim.wad" has invalid texture image')
    png_sheet = png(8, 8, zc(bytes(rng.randrange(256) for _ in range(8 * 33))))
    atx("atx_sheet_png_truncated", package(desc(**base), png_sheet[:60]),
        b'Animated texture file "anim.wad" has invalid texture image')
    atx("atx_sheet_tga_65535", package(desc(**base), tga(65535, 65535, 24, 2, bytes(82))),
        b'Animated texture file "anim.wad" has invalid texture image', status="0|1")
    atx("atx_sheet_gif_screen_65535", package(desc(**base), gif(65535, 65535, [(0, 0, 1, 1, GIF_1PX)])),
        b'Animated texture file "anim.wad" has invalid texture image', status="0|1")
    # Nested archives that are damaged themselves.
    good_pkg = package(desc(**base), sheet)
    atx("atx_nested_dir_cut", good_pkg[:40], b'Animated texture file "anim.wad" has invalid INI')
    atx("atx_nested_count_65535", b"KVWAD\x01\xff\xff" + good_pkg[8:],
        b'Animated texture file "anim.wad" has invalid INI')
    bad_anim = kvwad([(b"TEXT", None), (b"ANIM", zc(desc(**base))[:-6] + b"\xff" * 6), (b"TEXTURES", None),
                      (b"FIRE", zc(sheet))])[0]
    atx("atx_nested_anim_corrupt", bad_anim, status=1, stderr=r"^pakmill: .*(data error|buffer error|incorrect)")
    bad_sheet = kvwad([(b"TEXT", None), (b"ANIM", zc(desc(**base))), (b"TEXTURES", None),
                       (b"FIRE", zc(sheet)[:20])])[0]
    atx("atx_nested_sheet_cut", bad_sheet, status=1, stderr=r"^pakmill: .*(data error|buffer error|incorrect)")
    atx("atx_empty_entry", b"", b'Animated texture file "anim.wad" has invalid INI', entry=b"anim.wad")
    zpkg = zip_archive([zentry(b"TEXT/ANIM", desc(**dict(base, framewidth=16383, frameheight=16383,
                                                          framecount=1024)), 8),
                        zentry(b"TEXTURES/fire.tga", sheet)])[0]
    atx("atx_nested_zip_huge", zpkg, status=1, stderr=BUDGET_ERR, entry=b"anim.wad")
    ppkg, _ = pak(b"PACK", [(b"text/anim", desc(**base)), (b"textures/fire.tga", sheet)], dirlen=0x7FFFFFC0)
    atx("atx_nested_pack_dir_2g", ppkg, b'Animated texture file "anim.wad" has invalid INI', entry=b"anim.wad")
    # A package whose description or sheet inflates far beyond the memory budget (64 MB for
    # these files), in a few KB: the nested archive holds the bomb, the outer archive compresses
    # the nested one again. Unchecked, the resource reader read all 300 MB.
    n = 300 << 20
    c = zlib.compressobj(9)
    block = bytes(1 << 20)
    bomb = b"".join(c.compress(block) for _ in range(n >> 20)) + c.flush()
    anim_bomb = kvwad([(b"TEXT", None), (b"ANIM", bomb), (b"TEXTURES", None), (b"FIRE", zc(sheet))])[0]
    atx("atx_desc_bomb_300mb", anim_bomb, status=1, stderr=BUDGET_ERR, flags="budget=64,rss=200")
    sheet_bomb = kvwad([(b"TEXT", None), (b"ANIM", zc(desc(**base))), (b"TEXTURES", None), (b"FIRE", bomb)])[0]
    atx("atx_sheet_bomb_300mb", sheet_bomb, status=1, stderr=BUDGET_ERR, flags="budget=64,rss=200")
    # 3 million lines "a=b" in 1 KB: the text fits the budget (16 MB for this file), its parsed
    # entries (72 bytes each) do not; unchecked they took 360 MB.
    lines = desc(**base) + b"a=b\r\n" * (3 << 20)
    atx("atx_desc_3m_lines", package(lines, sheet), status=1, stderr=BUDGET_ERR, flags="budget=16,rss=128")
    # Without --apng a package, damaged or not, is only stored.
    wad = kvwad([(b"anim", zc(good_pkg[:40]))])[0]
    add("atx_nested_dir_cut_no_apng", wad, stdout="re:^" + ok_re(1, 1, b"anim.wad", 40) + rx(done(1)) + "$")


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for f in os.listdir(CORPUS):
        if f.endswith(".wad"):
            os.remove(os.path.join(CORPUS, f))
    kvwad_family()
    zlib_family()
    zip_family()
    pak_family()
    names_family()
    separator_names()
    image_family()
    many_frames_family()
    atx_family()
    rows.sort()
    names = [r[0] for r in rows]
    assert len(names) == len(set(names)), "duplicate corpus names"
    with open(os.path.join(HERE, "expected.tsv"), "w", encoding="ascii", newline="\n") as f:
        f.write("# file\toptions\tstatus\tstdout\tstderr\tflags (written by make_corpus.py)\n")
        for r in rows:
            assert all("\t" not in x and "\n" not in x for x in r), r
            f.write("\t".join(r) + "\n")
    total = sum(os.path.getsize(os.path.join(CORPUS, n)) for n in names)
    print("%d files, %d bytes" % (len(names), total))


if __name__ == "__main__":
    main()
