"""The names of a ZIP archive that pakmill wrote, read from the raw bytes of its central
directory and local headers (no ZIP library in between, which would decode or clean them), and
the rules every written name keeps: relative, "/" as the only delimiter, no empty segment, no
segment of dots (and spaces) that an extractor takes for "." or "..", no drive, no control byte;
and a Unicode Path field, when there is one, that is well-formed UTF-8 with the header name's
CRC-32, keeps the same rules, and maps to Windows-1251 as the header name ("?" for what the code
page has not; its unassigned byte 0x98 also reads as "?")."""
import re
import struct
import zlib


def entries(data):
    """(header name bytes, Unicode Path name bytes or None) per central directory entry, each
    compared with its local header's copy; raises ValueError when the two differ."""
    eocd = data.rfind(b"PK\x05\x06")
    if eocd < 0:
        raise ValueError("no end record")
    count, _total, _size, cd_ofs = struct.unpack("<HHII", data[eocd + 8:eocd + 20])
    out = []
    p = cd_ofs
    for _ in range(count):
        if data[p:p + 4] != b"PK\x01\x02":
            raise ValueError("bad central header at %d" % p)
        nl, xl, cl = struct.unpack("<HHH", data[p + 28:p + 34])
        (lofs,) = struct.unpack("<I", data[p + 42:p + 46])
        name = data[p + 46:p + 46 + nl]
        extra = data[p + 46 + nl:p + 46 + nl + xl]
        p += 46 + nl + xl + cl
        if data[lofs:lofs + 4] != b"PK\x03\x04":
            raise ValueError("no local header for %r" % name)
        lnl, lxl = struct.unpack("<HH", data[lofs + 26:lofs + 30])
        if data[lofs + 30:lofs + 30 + lnl] != name or data[lofs + 30 + lnl:lofs + 30 + lnl + lxl] != extra:
            raise ValueError("local header of %r differs from the central one" % name)
        unicode = None
        q = 0
        while q + 4 <= len(extra):
            hid, hlen = struct.unpack("<HH", extra[q:q + 4])
            if hid == 0x7075:
                if hlen < 5 or extra[q + 4] != 1 or struct.unpack("<I", extra[q + 5:q + 9])[0] != zlib.crc32(name):
                    raise ValueError("bad Unicode Path field on %r" % name)
                unicode = extra[q + 9:q + 4 + hlen]
            q += 4 + hlen
        out.append((name, unicode))
    return out


def path_problem(name):
    """Why `name` (bytes) is not a safe entry name, or None."""
    if not name:
        return "empty"
    if re.match(rb"[A-Za-z]:", name):
        return "drive"
    if b"\\" in name:
        return "backslash"
    if re.search(rb"[\x00-\x1f]", name):
        return "control byte"
    for seg in name.split(b"/"):
        if not seg:
            return "empty segment (absolute or doubled /)"
        if b"." in seg and not seg.strip(b". "):
            return "dot segment %r" % seg
    return None


def problems(data):
    """Every name problem of the archive `data`, as readable strings."""
    found = []
    for name, unicode in entries(data):
        why = path_problem(name)
        if why:
            found.append("%r: %s" % (name, why))
        if unicode is None:
            if any(b >= 0x80 for b in name):
                found.append("%r: not ASCII, but no Unicode Path field" % name)
            continue
        try:
            text = unicode.decode("utf-8")  # Python's decoder takes the shortest forms only
        except UnicodeDecodeError:
            found.append("%r: Unicode Path %r is not well-formed UTF-8" % (name, unicode))
            continue
        why = path_problem(unicode)
        if why:
            found.append("%r: Unicode Path %r: %s" % (name, unicode, why))
        if text.encode("cp1251", errors="replace") != name.replace(b"\x98", b"?"):
            found.append("%r: Unicode Path %r says another name" % (name, unicode))
    return found
