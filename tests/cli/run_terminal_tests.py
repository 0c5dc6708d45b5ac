#!/usr/bin/python3
"""How names reach a terminal: the same runs with standard output on a pseudo-terminal (under a
UTF-8 and under a C locale) and into a pipe. On a terminal, Windows-1251 names are shown in
UTF-8 when the locale's codeset is UTF-8, and control bytes in names are escaped; into a pipe,
standard output is byte for byte what it always was. Standard error escapes control bytes in
names whichever way it goes, and on a UTF-8 terminal shows Windows-1251 names in UTF-8 too.
The legacy one-word failure lines of standard output stay into a pipe and are left out on a
terminal, where the "pakmill:" line on standard error says what went wrong.

The binary comes from $PAKMILL_BIN (default ./build/pakmill)."""
import os
import struct
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pseudoterminal import check, failures, read_terminal  # noqa: E402
from pseudoterminal import open_terminal as open_pseudoterminal  # noqa: E402

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
ESC = b"\x1b[K"
HOSTILE = "\x1b]0;pwned\x07\x1b[2J.txt"  # retitles the window and clears the screen
HOSTILE_SHOWN = b"\\x1b]0;pwned\\x07\\x1b[2J.txt"
PRIVET_1251 = "Привет".encode("cp1251")
PRIVET_UTF8 = "Привет".encode()

def run(args, cwd, locale, terminal, err_terminal=False):
    """Runs pakmill; returns (status, standard output, standard error). With err_terminal,
    standard error goes to a terminal of its own."""
    env = dict(os.environ, LC_ALL=locale, LANG=locale)
    if not terminal and not err_terminal:
        p = subprocess.run([BIN] + args, cwd=cwd, env=env, capture_output=True)
        return p.returncode, p.stdout, p.stderr
    if not terminal:
        err_master, err_slave = open_terminal()
        p = subprocess.Popen([BIN] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=err_slave)
        os.close(err_slave)
        err = read_terminal(err_master)
        out = p.stdout.read()
        p.stdout.close()
        return p.wait(), out, err
    master, slave = open_terminal()
    if err_terminal:
        err_master, err_slave = open_terminal()
    p = subprocess.Popen([BIN] + args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                         stderr=err_slave if err_terminal else subprocess.PIPE)
    os.close(slave)
    if err_terminal:
        os.close(err_slave)
        out = read_terminal(master)
        err = read_terminal(err_master)
        return p.wait(), out, err
    out = read_terminal(master)
    err = p.stderr.read()
    p.stderr.close()
    return p.wait(), out, err


def pak_archive(entries):
    """A PACK archive: names are bytes as they are, never read as UTF-8."""
    data, dirs = b"", b""
    for name, content in entries:
        dirs += name.ljust(56, b"\0") + struct.pack("<II", 12 + len(data), len(content))
        data += content
    return b"PACK" + struct.pack("<ii", 12 + len(data), len(dirs)) + data + dirs


def open_terminal():
    return open_pseudoterminal(raw_output=True)  # the bytes as written, without "\n" becoming "\r\n"


def line(i, n, name, size):
    return b"\r[%d/%d]: %s  %d ... %s(S) %d DONE\n" % (i, n, name, size, ESC, size)


def main():
    work = tempfile.mkdtemp()
    try:
        with zipfile.ZipFile(os.path.join(work, "names.wad"), "w") as z:
            z.writestr("Привет.txt", "abc")
            z.writestr(HOSTILE, "de")
            z.writestr("日\x1b[2J.txt", "f")  # a name Windows-1251 cannot hold whole, for the warning
        names = [PRIVET_1251 + b".txt", HOSTILE.encode(), b"?\x1b[2J.txt"]
        sizes = [3, 2, 1]
        shown = {
            "C.UTF-8": [PRIVET_UTF8 + b".txt", HOSTILE_SHOWN, b"?\\x1b[2J.txt"],
            "C": [PRIVET_1251 + b".txt", HOSTILE_SHOWN, b"?\\x1b[2J.txt"],
        }
        warning = b'pakmill: warning: "\\x1b]0;pwned\\x07\\x1b[2J.txt" is written as "_]0;pwned__[2J.txt": ' \
                  b'control characters in names become "_"\n' \
                  b'pakmill: warning: "?\\x1b[2J.txt" is written as "?_[2J.txt": control characters in names become "_"\n' \
                  b'pakmill: warning: "\xe6\x97\xa5_[2J.txt" is written as "?_[2J.txt" in Windows-1251, ' \
                  b"and whole in its Unicode Path field\n"
        raw = b"".join(line(i + 1, 3, names[i], sizes[i]) for i in range(3)) + b"3 files processed.\n"
        for locale in ("C.UTF-8", "C"):
            for jobs in ("-j1", "-j3"):
                what = "%s %s" % (locale, jobs)
                status, out, err = run([jobs, "names.wad"], work, locale, terminal=False)
                check("pipe, " + what + ": status", status, 0)
                check("pipe, " + what + ": standard output unchanged", out, raw)
                check("pipe, " + what + ": standard error", err, warning)
                status, out, err = run([jobs, "names.wad"], work, locale, terminal=True)
                check("terminal, " + what + ": status", status, 0)
                want = b"".join(line(i + 1, 3, shown[locale][i], sizes[i]) for i in range(3))
                check("terminal, " + what + ": names shown", out, want + b"3 files processed.\n")
                check("terminal, " + what + ": standard error", err, warning)

            # --list shows the names written, where control bytes are "_".
            written = [n.replace(b"\x1b", b"_").replace(b"\x07", b"_") for n in names]
            listed = [b"%s\t%d\t-\n" % (n, s) for n, s in zip(written, sizes)]
            status, out, _ = run(["--list", "names.wad"], work, locale, terminal=False)
            check("pipe, %s: --list" % locale, out, b"".join(listed))
            status, out, _ = run(["--list", "names.wad"], work, locale, terminal=True)
            shown_written = [written[0] if locale == "C" else PRIVET_UTF8 + b".txt"] + written[1:]
            check("terminal, %s: --list" % locale, out,
                  b"".join(b"%s\t%d\t-\n" % (n, s) for n, s in zip(shown_written, sizes)))

        # A converter's message quotes the entry's name: on a terminal it is shown as names are.
        with zipfile.ZipFile(os.path.join(work, "anim.wad"), "w") as z:
            z.writestr("\x1b[2J" + "Кадр.wad", "not an archive")
        for locale, name in (("C.UTF-8", b"\\x1b[2J\xd0\x9a\xd0\xb0\xd0\xb4\xd1\x80.wad"),
                             ("C", b"\\x1b[2J" + "Кадр".encode("cp1251") + b".wad")):
            _, out, _ = run(["--apng", "anim.wad"], work, locale, terminal=True)
            check("terminal, %s: a converter's message" % locale,
                  b'Animated texture file "' + name + b'" has invalid INI\n' in out, True)
        _, out, _ = run(["--apng", "anim.wad"], work, "C.UTF-8", terminal=False)
        check("pipe: a converter's message unchanged",
              b'Animated texture file "\x1b[2J' + "Кадр".encode("cp1251") + b'.wad" has invalid INI\n' in out, True)

        # C1 controls: the byte 0x9B (CSI to a terminal that reads ISO 8859) in a Windows-1251 name
        # is shown escaped on a terminal that does not show UTF-8, and as the character it is in
        # Windows-1251 on one that does; U+009B and U+202E (right-to-left override) in a UTF-8
        # name are escaped in messages.
        with open(os.path.join(work, "c1.wad"), "wb") as f:
            f.write(pak_archive([(b"x\x9b2J\xab.txt", b"abc")]))
        for locale, name in (("C.UTF-8", "x\u203a2J\u00ab.txt".encode()), ("C", b"x\\x9b2J\xab.txt")):
            _, out, _ = run(["c1.wad"], work, locale, terminal=True)
            check("terminal, %s: C1 byte" % locale, out, line(1, 1, name, 3) + b"1 files processed.\n")
        _, out, _ = run(["c1.wad"], work, "C", terminal=False)
        check("pipe: C1 byte unchanged", out, line(1, 1, b"x\x9b2J\xab.txt", 3) + b"1 files processed.\n")
        with zipfile.ZipFile(os.path.join(work, "bidi.wad"), "w") as z:
            z.writestr("\u202etxt.exe\u009b.txt", "abc")
        for terminal in (True, False):
            _, _, err = run(["bidi.wad"], work, "C.UTF-8", terminal=terminal)
            check("bidi and C1 in a message (terminal %s)" % terminal, err,
                  b'pakmill: warning: "\\u202etxt.exe\\u009b.txt" is written as "?txt.exe?.txt" in Windows-1251, '
                  b"and whole in its Unicode Path field\n")

        # A message that quotes a Windows-1251 name (a damaged entry), and one that quotes a
        # UTF-8 name beside one (a name Windows-1251 cannot hold whole): on a UTF-8 terminal
        # both show as UTF-8; into a pipe, and on a terminal of another codeset, the bytes stay.
        with zipfile.ZipFile(os.path.join(work, "broken.wad"), "w") as z:
            z.writestr("Ящик/кирпич.txt", "x" * 1000, compress_type=zipfile.ZIP_DEFLATED)
            z.writestr("Кафе/café.txt", "y")
        data = bytearray(open(os.path.join(work, "broken.wad"), "rb").read())
        first = zipfile.ZipFile(os.path.join(work, "broken.wad")).infolist()[0]
        start = first.header_offset + 30 + len(first.filename.encode()) + len(first.extra)
        data[start:start + first.compress_size] = b"\xff" * first.compress_size  # no deflate data
        with open(os.path.join(work, "broken.wad"), "wb") as f:
            f.write(bytes(data))
        damaged_1251 = "Ящик/кирпич.txt".encode("cp1251")
        for locale, shown in (("C.UTF-8", "Ящик/кирпич.txt".encode()), ("C", damaged_1251)):
            status, _, err = run(["-j1", "broken.wad"], work, locale, terminal=False, err_terminal=True)
            check("terminal standard error, %s: status" % locale, status, 1)
            check("terminal standard error, %s: the damaged entry's name" % locale,
                  err.startswith(b"pakmill: " + shown + b": "), True)
        status, _, err = run(["-j1", "broken.wad"], work, "C.UTF-8", terminal=False)
        check("piped standard error: the name's bytes", err.startswith(b"pakmill: " + damaged_1251 + b": "), True)
        with zipfile.ZipFile(os.path.join(work, "mixed.wad"), "w") as z:
            z.writestr("Кафе/café.txt", "y")
        status, _, err = run(["mixed.wad"], work, "C.UTF-8", terminal=True, err_terminal=True)
        check("terminal standard error: both names of the warning",
              err, 'pakmill: warning: "Кафе/café.txt" is written as "Кафе/caf?.txt" in Windows-1251, '
                   'and whole in its Unicode Path field\n'.encode())

        # The legacy failure lines: into a pipe byte for byte, on a terminal left out, while the
        # explanation stays on standard error either way.
        with open(os.path.join(work, "garbage.wad"), "wb") as f:
            f.write(b"no archive at all" * 4)
        legacy = [
            (["--jobs=0", "names.wad"], b'unknown option: "--jobs=0"\n', b"pakmill: --jobs takes a whole number"),
            (["-x"], b'unknown option: "-x"\n', b'pakmill: "-x" is not an option of pakmill'),
            (["a.wad", "b.pk3", "c"], b"FATAL: too many arguments!\n", b"pakmill: at most two file names"),
            (["mod.pk3"], b"wtf?!\n", b'pakmill: "mod.pk3" is not named as an input'),
            (["--apng"], b"wtf?!\n", b"pakmill: no input file given"),
            (["garbage.wad"], b"shit!\n", b'pakmill: "garbage.wad" is not an archive pakmill reads'),
            (["missing.wad"], b"shit!\n", b"pakmill: "),
        ]
        for args, text, explanation in legacy:
            what = " ".join(args)
            status, out, err = run(args, work, "C.UTF-8", terminal=False)
            check("pipe, %s: the legacy line" % what, (status, out), (1, text))
            check("pipe, %s: the explanation" % what, err.startswith(explanation), True)
            status, out, err = run(args, work, "C.UTF-8", terminal=True)
            check("terminal, %s: no legacy line" % what, (status, out), (1, b""))
            check("terminal, %s: the explanation" % what, err.startswith(explanation), True)
        # Usage and help are no failure lines: they stay on a terminal.
        status, out, _ = run([], work, "C.UTF-8", terminal=True)
        check("terminal: the usage line stays", (status, out), (1, b"usage: pakmill file.wad\n"))

        # --quiet and --stats on a terminal: nothing but the totals.
        status, out, _ = run(["-q", "names.wad"], work, "C.UTF-8", terminal=True)
        check("terminal: -q", (status, out), (0, b""))
        status, out, _ = run(["-q", "--stats", "names.wad"], work, "C.UTF-8", terminal=True)
        check("terminal: -q --stats", out.startswith(b"stats: 3 entries written (0 deflated, 3 stored, 0 converted)")
              and out.count(b"\n") == 1, True)
    finally:
        subprocess.run(["rm", "-rf", work])
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
