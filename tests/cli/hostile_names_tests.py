#!/usr/bin/python3
"""Hostile entry names through the real binary: ZIP inputs built byte by byte (name fields and
Unicode Path records that Python's zipfile would never write), one archive per case. Each run
must succeed, write exactly the expected header and Unicode Path names, keep every written name
safe by the rules of zipnames.py (relative, no dot segment, no drive, no control byte, the two
forms agreeing) and say on standard error what the case promises.

The binary comes from $PAKMILL_BIN (default ./build/pakmill)."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zipnames  # noqa: E402

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
NIHON = "日".encode()


def upath(name):
    """An Info-ZIP Unicode Path record holding `name` (its CRC-32 is not checked on input)."""
    return struct.pack("<HHBI", 0x7075, 5 + len(name), 1, 0) + name


def zip_bytes(entries):
    """entries: (name field bytes, extra bytes, data), stored."""
    local, central = b"", b""
    for name, extra, data in entries:
        crc = zlib.crc32(data)
        fixed = struct.pack("<HHHHIIIHH", 0, 0, 0, 0, crc, len(data), len(data), len(name), len(extra))
        central += b"PK\x01\x02" + struct.pack("<HH", 20, 20) + fixed + struct.pack("<HHHII", 0, 0, 0, 0, len(local))
        central += name + extra
        local += b"PK\x03\x04" + struct.pack("<H", 20) + fixed + name + extra + data
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(central), len(local), 0)
    return local + central + end


def cp(text):
    """The Unicode Path name of a legacy Windows-1251 name: its UTF-8 form."""
    return text.decode("cp1251", errors="strict").encode()


CONTROLS = 'control characters in names become "_"'

# (label, input entries as (name field, Unicode Path name or None),
#  written entries as (header name, Unicode Path name or None), standard error patterns)
CASES = [
    # Overlong and other loose UTF-8 is not decoded: the bytes are a legacy Windows-1251 name,
    # so "/" and "\" cannot appear where the clean-up did not look.
    ("overlong / (C0 AF)", [(b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt", None)],
     [(b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt", cp(b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt"))], []),
    ("five-byte / (F8 80 80 80 AF)", [(b"\xf8\x80\x80\x80\xafoutside.txt", None)],
     [(b"\xf8\x80\x80\x80\xafoutside.txt", cp(b"\xf8\x80\x80\x80\xafoutside.txt"))], []),
    ("overlong \\ (C1 9C)", [(b"..\xc1\x9c..\xc1\x9cx.txt", None)],
     [(b"..\xc1\x9c..\xc1\x9cx.txt", cp(b"..\xc1\x9c..\xc1\x9cx.txt"))], []),
    ("surrogate half (ED A0 80)", [(b"a\xed\xa0\x80.txt", None)], [(b"a\xed\xa0\x80.txt", cp(b"a\xed\xa0\x80.txt"))], []),
    # Unicode Path records on the input, under a harmless header name.
    ("Unicode Path record with overlong /", [(b"harmless.txt", b"..\xc0\xaf..\xc0\xafoutside\xc0\xafx.txt")],
     [(b"harmless.txt", None)], []),
    # (The folder rules of the reader merge "../../outside" into one segment, "..outside".)
    ("Unicode Path record climbing", [(b"harmless.txt", b"../../outside/x.txt")], [(b"..outside/x.txt", None)], []),
    ("Unicode Path record absolute", [(b"harmless.txt", b"/outside/" + NIHON + b".txt")],
     [(b"outside/?.txt", b"outside/" + NIHON + b".txt")], [r'"outside/\xe6\x97\xa5\.txt" is written as']),
    ("Unicode Path record with a drive", [(b"harmless.txt", b"C:\\" + NIHON + b"\\..\\x.txt")],
     [(b"?/x.txt", NIHON + b"/x.txt")], []),
    # Segments that Windows reads as "." or "..", and drives.
    ("dot segments", [(b".../.../x.txt", None), (b". . /y.txt", None), (b"a/.. /b.txt", None),
                      (b"c/.../" + NIHON + b".txt", None)],
     [(b"x.txt", None), (b"y.txt", None), (b"a/b.txt", None), (b"c/?.txt", b"c/" + NIHON + b".txt")], []),
    ("dot-only names are skipped", [(b"dir/...", None), (b". .", None), (b"kept.txt", None)], [(b"kept.txt", None)],
     []),
    ("drives", [(b"C:\\evil.txt", None), (b"c:/d/e.txt", None), (b"/Z:x.txt", None), (b"ab:c.txt", None)],
     [(b"evil.txt", None), (b"d/e.txt", None), (b"x.txt", None), (b"ab:c.txt", None)], []),
    # Control bytes: "_" in the names written, a warning naming each entry, and the collision
    # check on the names as written.
    ("NUL", [(b"readme\x00one.txt", None), (b"readme\x00two.txt", None)],
     [(b"readme_one.txt", None), (b"readme_two.txt", None)],
     [r'^pakmill: warning: "readme\\x00one\.txt" is written as "readme_one\.txt": ' + CONTROLS,
      r'^pakmill: warning: "readme\\x00two\.txt" is written as "readme_two\.txt": ' + CONTROLS]),
    ("overlong NUL (C0 80, six bytes) is no NUL",
     [(b"readme\xc0\x80.txt", None), (b"r\xfc\x80\x80\x80\x80\x80.txt", None)],
     [(b"readme\xc0\x80.txt", cp(b"readme\xc0\x80.txt")),
      (b"r\xfc\x80\x80\x80\x80\x80.txt", cp(b"r\xfc\x80\x80\x80\x80\x80.txt"))], []),
    ("controls that collide", [(b"a\x01.txt", None), (b"a\x1f.txt", None), (b"A_.TXT", None)],
     [(b"a_.txt", None), (b"a_.txt", None), (b"A_.TXT", None)],
     [r'"a\\x01\.txt" is written as "a_\.txt"', r'"a\\x1f\.txt" is written as "a_\.txt"',
      r'^pakmill: warning: 3 entries are written as "a_\.txt" \(in different case\)']),
    ("control in a folder and in UTF-8", [(b"d\x0a/" + NIHON + b"\x09.txt", None)],
     [(b"d_/?_.txt", b"d_/" + NIHON + b"_.txt")], [r'"d\\x0a/\?\\x09\.txt" is written as "d_/\?_\.txt"']),
    ("control in a Unicode Path record", [(b"plain.txt", NIHON + b"\x1b[2J.txt")],
     [(b"?_[2J.txt", NIHON + b"_[2J.txt")], [r'"\?\\x1b\[2J\.txt" is written as "\?_\[2J\.txt"']),
    # C1 and bidirectional controls are written (they are characters of the name), and shown
    # escaped in messages.
    ("C1 and bidirectional controls in messages", [("\u202eexe.txt".encode(), None), ("\u009b2J.txt".encode(), None),
                                                   ("\u2066x\u2069.txt".encode(), None)],
     [(b"?exe.txt", "\u202eexe.txt".encode()), (b"?2J.txt", "\u009b2J.txt".encode()),
      (b"?x?.txt", "\u2066x\u2069.txt".encode())],
     [r'^pakmill: warning: "\\u202eexe\.txt" is written as "\?exe\.txt"',
      r'^pakmill: warning: "\\u009b2J\.txt" is written as "\?2J\.txt"',
      r'^pakmill: warning: "\\u2066x\\u2069\.txt" is written as "\?x\?\.txt"']),
]

failures = []


def fail(label, what):
    failures.append(label)
    print("FAIL: %s: %s" % (label, what))


def main():
    work = tempfile.mkdtemp()
    try:
        for n, (label, given, want, patterns) in enumerate(CASES):
            entries = [(name, upath(u) if u is not None else b"", b"data %d" % i) for i, (name, u) in enumerate(given)]
            src = os.path.join(work, "case%d.wad" % n)
            out = os.path.join(work, "case%d.pk3" % n)
            with open(src, "wb") as f:
                f.write(zip_bytes(entries))
            for jobs in ("-j1", "-j3"):
                p = subprocess.run([BIN, jobs, src, out], capture_output=True)
                if p.returncode != 0:
                    fail(label, "%s: status %d, %r" % (jobs, p.returncode, p.stderr))
                    continue
                with open(out, "rb") as f:
                    data = f.read()
                try:
                    got = zipnames.entries(data)
                except ValueError as e:
                    fail(label, "%s: %s" % (jobs, e))
                    continue
                if got != want:
                    fail(label, "%s: names written\n  got:      %r\n  expected: %r" % (jobs, got, want))
                for problem in zipnames.problems(data):
                    fail(label, "%s: %s" % (jobs, problem))
                for pattern in patterns:
                    if not re.search(pattern.encode("ascii"), p.stderr, re.M):
                        fail(label, "%s: standard error %r lacks %r" % (jobs, p.stderr, pattern))
                if not patterns and p.stderr and b"Unicode Path" not in p.stderr:
                    fail(label, "%s: unexpected standard error %r" % (jobs, p.stderr))
            # --list shows the names as written, and marks those that several entries share.
            p = subprocess.run([BIN, "--list", src], capture_output=True)
            listed = [line.split(b"\t")[0] for line in p.stdout.splitlines()]
            if p.returncode != 0 or listed != [h for h, _ in want]:
                fail(label, "--list: status %d, names %r" % (p.returncode, listed))
            shared = [line.endswith(b"\tcollision") for line in p.stdout.splitlines()]
            counts = [sum(h.upper() == o.upper() for o, _ in want) for h, _ in want]
            if shared != [c > 1 for c in counts]:
                fail(label, "--list: collision marks %r" % shared)
    finally:
        subprocess.run(["rm", "-rf", work])
    print("%d cases, %d failed" % (len(CASES), len(set(failures))))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
