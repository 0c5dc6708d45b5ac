#!/usr/bin/python3
"""pakmill.exe on a Windows console, under Wine, which gives a program started on a
pseudo-terminal a console of its own and shows what is written to it on that terminal (in
UTF-8, as the Unix locale says). Started through cmd, which shares the console, pakmill runs
its command line; started alone, the console is its own, as when Explorer starts it.

- Text goes to the console as UTF-16: Windows-1251 names in progress lines and in messages,
  and the file names of the command line, show right whatever the code page (437 here).
- The legacy failure lines are left out on the console and kept, byte for byte, in a pipe;
  messages into a pipe keep the names' Windows-1251 bytes.
- With a console of its own (no cmd), dropped files are converted and the window waits for a
  key; through cmd there is no wait.

$PAKMILL_BIN is pakmill.exe, $PAKMILL_RUN the command that runs it (Wine)."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from pseudoterminal import check, failures, open_terminal, read_terminal  # noqa: E402

BIN = os.path.realpath(os.environ["PAKMILL_BIN"])
RUN = shlex.split(os.environ["PAKMILL_RUN"])
WIN_BIN = "Z:" + BIN.replace("/", "\\")


def on_console(args, cwd, key_after=None, seconds=120):
    """Runs RUN + args on a pseudo-terminal wide enough that the console wraps no line; presses
    a key once key_after has appeared. Returns (status, the text shown), with the console's
    cursor moves to the right made spaces again and its other control sequences left out.
    Wine's console process draws on the terminal after the program has ended, so the terminal
    is read until it closes, or has been quiet for a while after the end."""
    master, slave = open_terminal(size=(50, 400))
    p = subprocess.Popen(RUN + args, cwd=cwd, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    end = time.time() + seconds
    pressed = False
    quiet_since = None

    def poll(shown, quiet):
        nonlocal pressed, quiet_since
        if key_after is not None and not pressed and key_after in shown:
            time.sleep(1)
            check("still waiting for a key after %r" % key_after, p.poll(), None)
            os.write(master, b"k")
            pressed = True
        if not quiet:
            quiet_since = None
        elif p.poll() is not None:
            quiet_since = quiet_since or time.time()
            if time.time() - quiet_since > 5:
                return True
        return time.time() >= end

    out = read_terminal(master, poll)
    # The terminal closes as the program's last descriptor does, a moment before it has ended.
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        failures.append("%s: did not end" % args)
    shown = re.sub(rb"\x1b\[(\d*)C", lambda m: b" " * int(m.group(1) or b"1"), out)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", shown).replace(b"\r\r\n", b"\n").replace(b"\r\n", b"\n")
    return p.wait(), shown


def through_cmd(command):
    """The arguments that run `command` (a cmd command line) in cmd with code page 437."""
    return ["cmd", "/c", "chcp 437 >nul & " + command]


def main():
    work = tempfile.mkdtemp()
    try:
        with zipfile.ZipFile(os.path.join(work, "names.wad"), "w") as z:
            z.writestr("Привет/кирпичи.txt", "abc")
            z.writestr("Ящик/кирпич.txt", "x" * 1000, compress_type=zipfile.ZIP_DEFLATED)
        data = bytearray(open(os.path.join(work, "names.wad"), "rb").read())
        shutil.copy(os.path.join(work, "names.wad"), os.path.join(work, "good.wad"))
        second = zipfile.ZipFile(os.path.join(work, "names.wad")).infolist()[1]
        start = second.header_offset + 30 + len(second.filename.encode()) + len(second.extra)
        data[start:start + second.compress_size] = b"\xff" * second.compress_size  # no deflate data
        with open(os.path.join(work, "names.wad"), "wb") as f:
            f.write(bytes(data))
        os.makedirs(os.path.join(work, "Карты"))
        shutil.copy(os.path.join(work, "good.wad"), os.path.join(work, "Карты", "Уровень.wad"))

        # Names on a console of code page 437, which has no Cyrillic letters: the first entry's
        # progress line and the second entry's failure, whose message quotes its name.
        status, shown = on_console(through_cmd(WIN_BIN + " -j1 names.wad"), work)
        check("console: status of the damaged archive", status, 1)
        check("console: a Windows-1251 name in a progress line", "[1/2]: Привет/кирпичи.txt  3 ... ".encode() in shown,
              True)
        check("console: a Windows-1251 name in a message", "pakmill: Ящик/кирпич.txt: ".encode() in shown, True)
        if failures:
            print("shown: %r" % shown)
        status, shown = on_console(through_cmd(WIN_BIN + " Карты\\Уровень.wad"), work)
        check("console: a Cyrillic file name", (status, "3 ... ".encode() in shown or b"2 files processed." in shown),
              (0, True))
        check("console: the output beside it", os.path.exists(os.path.join(work, "Карты", "Уровень.pk3")), True)

        # Into a pipe the bytes are as they always were: names in Windows-1251.
        p = subprocess.run(RUN + [BIN, "-j1", "names.wad"], cwd=work, capture_output=True)
        check("pipe: the progress line's name", "[1/2]: Привет/кирпичи.txt".encode("cp1251") in p.stdout, True)
        check("pipe: the message's name", p.stderr.startswith("pakmill: Ящик/кирпич.txt: ".encode("cp1251")), True)

        # The legacy failure lines: left out on the console, kept in a pipe.
        for args, legacy, explanation in (
                (["--jobs=0", "good.wad"], b'unknown option: "--jobs=0"', b"pakmill: --jobs takes a whole number"),
                (["a.wad", "b.pk3", "c"], b"FATAL: too many arguments!", b"pakmill: at most two file names"),
                (["good.pk3"], b"wtf?!", b'pakmill: "good.pk3" is not named as an input'),
                (["missing.wad"], b"shit!", b"pakmill: ")):
            what = " ".join(args)
            status, shown = on_console(through_cmd(" ".join([WIN_BIN] + args)), work)
            check("console, %s: status" % what, status, 1)
            check("console, %s: no legacy line" % what, legacy in shown, False)
            check("console, %s: the explanation" % what, explanation in shown, True)
            p = subprocess.run(RUN + [BIN] + args, cwd=work, capture_output=True)
            check("pipe, %s: the legacy line" % what, (p.returncode, p.stdout), (1, legacy + b"\r\n"))

        # A console of its own: the dropped archive is converted, and the window waits for a key.
        status, shown = on_console([BIN, "good.wad"], work, key_after=b"Press any key to close")
        check("own console: status", status, 0)
        check("own console: the result line", b"converted: good.wad -> good.pk3\n" in shown, True)
        check("own console: the prompt", b"\nPress any key to close" in shown, True)
        os.remove(os.path.join(work, "good.pk3"))
        status, shown = on_console([BIN], work, key_after=b"Press any key to close")
        check("own console, a double-click: status", status, 1)
        check("own console, a double-click: what to do", b"drag one or more archives onto pakmill.exe" in shown, True)
        # Through cmd the console is shared: the command line, with no wait.
        status, shown = on_console(["cmd", "/c", WIN_BIN + " good.wad"], work)
        check("shared console: status", status, 0)
        check("shared console: no prompt", b"Press any key" in shown, False)
        check("shared console: the count line", b"2 files processed." in shown, True)
    finally:
        shutil.rmtree(work)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
