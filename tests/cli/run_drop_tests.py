#!/usr/bin/python3
"""Files dropped onto pakmill, and a double-click: the program's test build, told that the
console is its own (PAKMILL_TEST_OWN_CONSOLE=1, which only that build honours), converts each
dropped archive beside itself, never into another dropped file, gives each file a result line,
and waits for a key at the end; with no file it says what to do, and waits too. Without that
answer, and in the real program whatever the variable says, the command line is run as ever.

$PAKMILL_CONSOLETEST_BIN is the test build, $PAKMILL_BIN the program, $PAKGEN_BIN the archive
generator; $PAKMILL_RUN, when set, runs the binaries (Wine), and PAKMILL_WINDOWS=1 says that
lines end in CR LF."""
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

TEST_BIN = os.path.realpath(os.environ["PAKMILL_CONSOLETEST_BIN"])
BIN = os.path.realpath(os.environ["PAKMILL_BIN"])
GEN = os.path.realpath(os.environ["PAKGEN_BIN"])
RUN = shlex.split(os.environ.get("PAKMILL_RUN", ""))
WINDOWS = os.environ.get("PAKMILL_WINDOWS") == "1"
failures = []


def check(what, got, want):
    if got != want:
        failures.append(what)
        print("FAIL: %s\n  got:      %r\n  expected: %r" % (what, got, want))


def lf(data):
    if WINDOWS:
        check("every line ends in CR LF", data.replace(b"\r\n", b"").count(b"\n"), 0)
        return data.replace(b"\r\n", b"\n")
    return data


def start(binary, args, cwd, own="1"):
    env = dict(os.environ, PAKMILL_TEST_OWN_CONSOLE=own)
    return subprocess.Popen(RUN + [binary] + args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def session(args, cwd, binary=TEST_BIN, own="1"):
    """A whole session whose key press is the end of standard input."""
    p = start(binary, args, cwd, own)
    out, err = p.communicate(b"")
    return p.returncode, lf(out), lf(err)


def read_until(p, marker, seconds):
    data = b""
    end = time.time() + seconds
    while marker not in data and time.time() < end:
        ready, _, _ = select.select([p.stdout], [], [], 0.5)
        if ready:
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            data += chunk
    return data


def main():
    work = tempfile.mkdtemp()
    try:
        subprocess.run([GEN, "sample", os.path.join(work, "sample.wad")], check=True)
        sample = open(os.path.join(work, "sample.wad"), "rb").read()
        os.makedirs(os.path.join(work, "Карты"))
        for name in ("a.wad", "b.wad", "a.kvwad", "Карты/Уровень.wad"):
            with open(os.path.join(work, name), "wb") as f:
                f.write(sample)
        with open(os.path.join(work, "notes.txt"), "wb") as f:
            f.write(b"not an archive")
        reference = subprocess.run(RUN + [BIN, "sample.wad", "ref.pk3"], cwd=work, capture_output=True)
        check("reference conversion", reference.returncode, 0)
        ref = open(os.path.join(work, "ref.pk3"), "rb").read()

        # A double-click: a few lines on what to do, then the wait, which lasts until a key.
        p = start(TEST_BIN, [], work)
        shown = read_until(p, b"Press any key to close", 60)
        time.sleep(1)
        check("double-click: still waiting for a key", p.poll(), None)
        p.stdin.write(b"k")
        p.stdin.close()
        rest = p.stdout.read()
        err = p.stderr.read()
        check("double-click: status once a key is pressed", p.wait(timeout=60), 1)
        text = lf(shown + rest)
        check("double-click: says to drag archives onto pakmill.exe", b"drag one or more archives onto pakmill.exe" in text,
              True)
        check("double-click: ends with the prompt", text.endswith(b"\n\nPress any key to close\n"), True)
        check("double-click: standard error", err, b"")

        # Five files dropped: two archives convert beside themselves (the second is not taken
        # for the first one's output), one in a folder named in Cyrillic; a text file is
        # refused, and a.kvwad, whose output a.pk3 was written a moment ago, too.
        dropped = ["a.wad", "b.wad", "notes.txt", "a.kvwad", "Карты/Уровень.wad"]
        status, out, err = session(dropped, work)
        check("drop: status (not every file converted)", status, 1)
        for name in ("a.pk3", "b.pk3", "Карты/Уровень.pk3"):
            path = os.path.join(work, name)
            check("drop: %s is the archive the command line writes" % name,
                  os.path.exists(path) and open(path, "rb").read() == ref, True)
        for name in ("a.wad", "b.wad", "a.kvwad", "Карты/Уровень.wad"):
            check("drop: %s untouched" % name, open(os.path.join(work, name), "rb").read(), sample)
        lines = out.decode("utf-8", "replace").split("\n")
        results = [l for l in lines if l.startswith(("converted: ", "NOT converted: "))]
        check("drop: one result line per file", results, [
            "converted: a.wad -> a.pk3",
            "converted: b.wad -> b.pk3",
            "NOT converted: notes.txt (the reason is above)",
            "NOT converted: a.kvwad (the reason is above)",
            "converted: Карты/Уровень.wad -> Карты/Уровень.pk3",
        ])
        check("drop: the total and the prompt", out.endswith(b"\n3 of 5 files converted.\n\nPress any key to close\n"),
              True)
        check("drop: each file's progress", out.count(b" files processed.\n"), 3)
        check("drop: the text file's reason", b'pakmill: "notes.txt" is not named as an input' in err, True)
        check("drop: the clash's reason", b'pakmill: not converted: "a.pk3" is the output of an archive converted' in err,
              True)
        for name in ("a.pk3", "b.pk3"):
            os.remove(os.path.join(work, name))

        # An archive dropped with the .pk3 it would replace: that file is kept.
        with open(os.path.join(work, "a.pk3"), "wb") as f:
            f.write(b"mine")
        status, out, err = session(["a.pk3", "a.wad"], work)
        check("drop with its .pk3: status", status, 1)
        check("drop with its .pk3: kept", open(os.path.join(work, "a.pk3"), "rb").read(), b"mine")
        check("drop with its .pk3: reason", b'"a.pk3" is one of the files dropped' in err, True)
        os.remove(os.path.join(work, "a.pk3"))

        # One archive, converted: status 0.
        status, out, err = session(["b.wad"], work)
        check("one file: status", status, 0)
        check("one file: result", b"\nconverted: b.wad -> b.pk3\n\nPress any key to close\n" in out, True)
        os.remove(os.path.join(work, "b.pk3"))

        # From a shell: the command line as ever, with no result lines and no wait; and the
        # program itself does not listen to the tests' variable.
        for binary, own, what in ((TEST_BIN, "0", "test build, shared console"), (BIN, "1", "the program")):
            status, out, err = session(["a.wad", "x.pk3"], work, binary=binary, own=own)
            check(what + ": status", status, 0)
            check(what + ": the command line's output", out.endswith(b" files processed.\n"), True)
            check(what + ": no prompt", b"Press any key" in out, False)
            check(what + ": the output named", open(os.path.join(work, "x.pk3"), "rb").read(), ref)
            os.remove(os.path.join(work, "x.pk3"))
    finally:
        shutil.rmtree(work)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
