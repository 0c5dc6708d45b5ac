#!/usr/bin/env python3
"""Writes the archive seed corpora of the fuzz targets (kvwad, zipdir, pak, wadreader).

Run from anywhere: python3 fuzz/make_seeds.py. Image seeds are copied from the test fixtures by
fuzz/copy_fixture_seeds.sh.
"""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def out(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def kvwad(records):
    """records: (name bytes, data bytes or None for a section)."""
    head = b"KVWAD\x01" + struct.pack("<H", len(records))
    body = b""
    dirs = b""
    base = len(head) + 24 * len(records)
    for name, data in records:
        if data is None:
            dirs += name.ljust(16, b"\0")[:16] + struct.pack("<II", 0, 0)
        else:
            z = zlib.compress(data, 9)
            dirs += name.ljust(16, b"\0")[:16] + struct.pack("<II", base + len(body), len(z))
            body += z
    return head + dirs + body


def pak(magic, rec, entries):
    namelen = rec - 8
    data = b""
    dirs = b""
    for name, content in entries:
        dirs += name.ljust(namelen, b"\0")[:namelen] + struct.pack("<II", 12 + len(data), len(content))
        data += content
    return magic + struct.pack("<ii", 12 + len(data), len(dirs)) + data + dirs


def zipdata(entries, comment=b""):
    bio = io.BytesIO()
    with zipfile.ZipFile(bio, "w") as z:
        for name, content, method in entries:
            z.writestr(zipfile.ZipInfo(name), content, compress_type=method)
        z.comment = comment
    return bio.getvalue()


anim = b"resource=fire\r\nframewidth=2\r\nframeheight=2\r\nframecount=2\r\nwaitcount=5\r\n"
# A 4x2 24-bit Targa sheet.
tga = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 4, 2, 24, 0x20) + bytes(range(24))
package = [(b"TEXT", None), (b"ANIM", anim), (b"TEXTURES", None), (b"FIRE", tga)]

out("kvwad", "sections", kvwad([(b"TEXTURES", None), (b"WALL1", b"x" * 100), (b"", None),
                                 (b"README", b"hello"), (b"a\\b", b"nested"), (b"a/b", b"slash"),
                                 (b"0123456789ABCDEF", b"full name")]))
out("kvwad", "empty", b"KVWAD\x01\x00\x00\x00\x00")
out("kvwad", "package", kvwad(package))
out("wadreader", "package", kvwad(package))
out("pak", "pack", pak(b"PACK", 64, [(b"maps/level1.dat", b"abc" * 10), (b"x" * 56, b"full")]))
out("pak", "spak", pak(b"SPAK", 128, [(b"a\\b.txt", b"spak"), (b"\0", b"")]))
out("pak", "empty", b"PACK" + struct.pack("<ii", 12, 0))
out("wadreader", "pak", pak(b"PACK", 64, [(b"text/anim", anim), (b"textures/fire.tga", tga)]))
out("zipdir", "mixed", zipdata([("dir/", b"", zipfile.ZIP_STORED),
                                ("dir\\file.txt", b"text " * 40, zipfile.ZIP_DEFLATED),
                                ("\u0442\u0435\u043a\u0441\u0442.txt", b"cyr", zipfile.ZIP_STORED)],
                               comment=b"c" * 100))
out("zipdir", "only_end", b"PK\x05\x06" + b"\0" * 18)
out("wadreader", "zip", zipdata([("TEXT/ANIM", anim, zipfile.ZIP_DEFLATED),
                                 ("TEXTURES/fire.tga", tga, zipfile.ZIP_STORED)]))


def raw_zip(entries):
    """A stored ZIP whose name fields and extra fields are exactly the bytes given: (name,
    Unicode Path name or None, data). zipfile would encode or refuse such names."""
    local, central = b"", b""
    for name, upath, data in entries:
        extra = b"" if upath is None else struct.pack("<HHBI", 0x7075, 5 + len(upath), 1, 0) + upath
        fixed = struct.pack("<HHHHIIIHH", 0, 0, 0, 0, zlib.crc32(data), len(data), len(data), len(name), len(extra))
        central += b"PK\x01\x02" + struct.pack("<HH", 20, 20) + fixed + struct.pack("<HHHII", 0, 0, 0, 0, len(local))
        central += name + extra
        local += b"PK\x03\x04" + struct.pack("<H", 20) + fixed + name + extra + data
    return local + central + b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central),
                                                         len(local), 0)


# Hostile names for the pipeline's name checks (the first byte picks the options: 0 none,
# 8 --locase): overlong and loose UTF-8 forms of "/", "\" and NUL, Unicode Path records that
# climb, dot segments, drives and control bytes.
nihon = "\u65e5".encode()
out("pipeline", "names_overlong", b"\x00" + raw_zip([
    (b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt", None, b"a"), (b"\xf8\x80\x80\x80\xafx.txt", None, b"b"),
    (b"..\xc1\x9c..\xc1\x9cy.txt", None, b"c"), (b"n\xc0\x80ul.txt", None, b"d"), (b"s\xed\xa0\x80.txt", None, b"e")]))
out("pipeline", "names_upath", b"\x08" + raw_zip([
    (b"harmless.txt", b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt", b"a"), (b"h2.txt", b"../../outside/x.txt", b"b"),
    (b"h3.txt", b"/outside/" + nihon + b".txt", b"c"), (b"h4.txt", b"C:\\" + nihon + b"\\x.txt", b"d"),
    (b"h5.txt", nihon + b"\x1b[2J.txt", b"e"), (b"h6.txt", "\u202e\u009b.txt".encode(), b"f")]))
out("pipeline", "names_dots_drives_controls", b"\x00" + raw_zip([
    (b".../.../x.txt", None, b"a"), (b". . /y.txt", None, b"b"), (b"a/.. /b.txt", None, b"c"), (b"dir/...", None, b"d"),
    (b"C:\\evil.txt", None, b"e"), (b"/Z:x.txt", None, b"f"), (b"readme\x00one.txt", None, b"g"),
    (b"a\x01.txt", None, b"h"), (b"d\x0a/" + nihon + b"\x09.txt", None, b"i")]))
