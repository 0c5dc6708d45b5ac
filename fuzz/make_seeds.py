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
