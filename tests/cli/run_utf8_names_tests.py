#!/usr/bin/python3
"""--utf8-names through the binary: every name written in UTF-8 with flag bit 11 and no Unicode
Path field, so that Python's zipfile and unzip under a UTF-8 locale show the same names;
--verify and a second conversion of the output read those names back (a name that Windows-1251
cannot hold whole included); the default output stays as it was.

The binary comes from $PAKMILL_BIN (default ./build/pakmill)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
failures = []

# Names as the input has them (UTF-8 in the ZIP), and as they are written (with the extension
# detected by content, and --locase on the second list).
NAMES = ["ТЕКСТУРЫ/кирпичи.png", "Ελληνικά/α.txt", "café.txt", "plain/ascii.txt", "日本語/Ёлка"]
PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 40
WRITTEN = ["ТЕКСТУРЫ/кирпичи.png", "Ελληνικά/α.txt", "café.txt", "plain/ascii.txt", "日本語/Ёлка.txt"]
LOCASE = ["текстуры/кирпичи.png", "Ελληνικά/α.txt", "café.txt", "plain/ascii.txt", "日本語/ёлка.txt"]


def check(what, got, want):
    if got != want:
        failures.append(what)
        print("FAIL: %s\n  got:      %r\n  expected: %r" % (what, got, want))


def pakmill(*args, cwd):
    p = subprocess.run([BIN] + list(args), cwd=cwd, capture_output=True)
    return p.returncode, p.stdout, p.stderr


def headers(path):
    """(flags, name bytes, extra bytes) of every local and central header, in file order."""
    data = open(path, "rb").read()
    found = []
    for sig, fixed, flags_at, lens_at in ((b"PK\x03\x04", 30, 6, 26), (b"PK\x01\x02", 46, 8, 28)):
        at = data.find(sig)
        while at >= 0:
            flags = struct.unpack_from("<H", data, at + flags_at)[0]
            n, e = struct.unpack_from("<HH", data, at + lens_at)
            found.append((sig, flags, data[at + fixed:at + fixed + n], data[at + fixed + n:at + fixed + n + e]))
            at = data.find(sig, at + fixed + n + e)
    return found


def main():
    work = tempfile.mkdtemp()
    try:
        with zipfile.ZipFile(os.path.join(work, "in.wad"), "w") as z:
            for i, name in enumerate(NAMES):
                z.writestr(name, PNG if name.endswith(".png") else ("text %d\n" % i) * (i + 1))
        for options, want in (([], WRITTEN), (["--locase"], LOCASE)):
            tag = " ".join(["--utf8-names"] + options)
            status, out, err = pakmill("--utf8-names", "--verify", *options, "in.wad", "u.pk3", cwd=work)
            check(tag + ": status", (status, err), (0, b""))
            found = headers(os.path.join(work, "u.pk3"))
            check(tag + ": headers", len(found), 2 * len(NAMES))
            for sig, flags, name, extra in found:
                check(tag + ": bit 11 in %r" % name, flags & 0x0800, 0x0800)
                check(tag + ": no extra field for %r" % name, extra, b"")
            check(tag + ": zipfile's names", [i.filename for i in zipfile.ZipFile(os.path.join(work, "u.pk3")).infolist()],
                  want)
            listed = subprocess.run(["unzip", "-Z1", "u.pk3"], cwd=work, capture_output=True,
                                    env=dict(os.environ, LC_ALL="C.UTF-8")).stdout.decode().splitlines()
            check(tag + ": unzip's names", listed, want)
            test = subprocess.run(["unzip", "-tqq", "u.pk3"], cwd=work, capture_output=True,
                                  env=dict(os.environ, LC_ALL="C.UTF-8"))
            check(tag + ": unzip -t", test.returncode, 0)

            # The output converted again: the same names read back, so the same archive, and the
            # same archive as the input gives by default.
            shutil.copy(os.path.join(work, "u.pk3"), os.path.join(work, "again.wad"))
            status, again_out, err = pakmill("--utf8-names", "--verify", "again.wad", "again.pk3", cwd=work)
            check(tag + ": second conversion", (status, err), (0, b""))
            check(tag + ": second conversion: the same bytes", open(os.path.join(work, "again.pk3"), "rb").read(),
                  open(os.path.join(work, "u.pk3"), "rb").read())
            pakmill(*options, "in.wad", "d1.pk3", cwd=work)
            pakmill("again.wad", "d2.pk3", cwd=work)
            check(tag + ": the default conversion of either is the same",
                  open(os.path.join(work, "d1.pk3"), "rb").read(), open(os.path.join(work, "d2.pk3"), "rb").read())
            status, l1, _ = pakmill("--list", "again.wad", cwd=work)
            status, l2, _ = pakmill("--list", *options, "in.wad", cwd=work)
            check(tag + ": --list reads the names back", l1, l2)

        # The default: Windows-1251 names with Unicode Path fields, no flag, and a warning for
        # each name Windows-1251 cannot hold whole (which --utf8-names has no reason for).
        status, out, err = pakmill("in.wad", "d.pk3", cwd=work)
        check("default: status", status, 0)
        found = headers(os.path.join(work, "d.pk3"))
        check("default: no flag", [f[1] for f in found], [0] * len(found))
        check("default: Windows-1251 name", found[0][2], "ТЕКСТУРЫ/кирпичи.png".encode("cp1251"))
        check("default: Unicode Path field", found[0][3][:2] + found[0][3][9:], b"up" + "ТЕКСТУРЫ/кирпичи.png".encode())
        check("default: the warnings", err.count(b"pakmill: warning:"), 3)
    finally:
        shutil.rmtree(work)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
