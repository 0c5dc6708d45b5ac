"""Pseudo-terminals for the tests that run pakmill on one (tests/cli/run_terminal_tests.py, and
under Wine tests/windows/run_console_tests.py), and the failure list those tests keep."""
import fcntl
import os
import pty
import select
import struct
import termios

failures = []


def check(what, got, want):
    if got != want:
        failures.append(what)
        print("FAIL: %s\n  got:      %r\n  expected: %r" % (what, got, want))


def open_terminal(raw_output=False, size=None):
    """A pseudo-terminal: (master, slave). With raw_output, what is written reaches the master
    as written ("\\n" does not become "\\r\\n"); size is (rows, columns)."""
    master, slave = pty.openpty()
    if raw_output:
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    if size:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", size[0], size[1], 0, 0))
    return master, slave


def read_terminal(master, poll=None):
    """Reads what is shown on the terminal until its last writer closes it, then closes the
    master; returns the bytes. poll(shown, quiet), when given, is called after every chunk and
    after every half second with nothing to read (quiet true), with what was read so far; once
    it returns true, reading stops."""
    data = b""
    while True:
        if poll is not None:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if poll(data, True):
                    break
                continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the last writer closed the terminal
            break
        if not chunk:
            break
        data += chunk
        if poll is not None and poll(data, False):
            break
    os.close(master)
    return data
