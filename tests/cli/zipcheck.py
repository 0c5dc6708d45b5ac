#!/usr/bin/python3
"""Checks a ZIP archive independently of pakmill: every CRC through Python's zipfile, then the
central directory read by hand. Prints one line per entry:
    <raw name in hex> <UTF-8 name from the Unicode Path field, or -> <method> <packed> <size>
and exits 1 when anything does not check."""
import struct
import sys
import zipfile
import zlib


def main(path):
    with zipfile.ZipFile(path) as zf:
        bad = zf.testzip()
        if bad is not None:
            print("bad CRC in", bad, file=sys.stderr)
            return 1
    data = open(path, "rb").read()
    eocd = data.rfind(b"PK\x05\x06")
    if eocd < 0 or eocd + 22 != len(data):
        print("no end record at the end", file=sys.stderr)
        return 1
    _, _, _, count, total, cd_size, cd_ofs, comment = struct.unpack("<4sHHHHIIH", data[eocd:eocd + 22])
    if count != total or cd_ofs + cd_size != eocd or comment != 0:
        print("inconsistent end record", file=sys.stderr)
        return 1
    p = cd_ofs
    for _ in range(count):
        (sig, _made, _need, flags, method, _t, _d, crc, pk, size, nl, xl, cl, _disk, _ia, _ea,
         ofs) = struct.unpack("<4sHHHHHHIIIHHHHHII", data[p:p + 46])
        if sig != b"PK\x01\x02" or flags != 0:
            print("bad central header", file=sys.stderr)
            return 1
        name = data[p + 46:p + 46 + nl]
        extra = data[p + 46 + nl:p + 46 + nl + xl]
        p += 46 + nl + xl + cl
        utf8 = "-"
        q = 0
        while q + 4 <= len(extra):
            hid, hlen = struct.unpack("<HH", extra[q:q + 4])
            if hid == 0x7075:
                ver, ncrc = struct.unpack("<BI", extra[q + 4:q + 9])
                if ver != 1 or ncrc != zlib.crc32(name):
                    print("bad Unicode Path field", file=sys.stderr)
                    return 1
                utf8 = extra[q + 9:q + 4 + hlen].decode("utf-8")
            q += 4 + hlen
        print(name.hex(), utf8, method, pk, size)
    if p != eocd:
        print("central directory size mismatch", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
