#!/usr/bin/env python3
"""End-to-end tests of pakmill in a harsh environment: outputs that are not regular files, closed
standard descriptors, signals, resource limits, injected system and allocation failures, damaged
entries at every thread count, odd names and settings. Each case checks the exit status, what is
printed, that no temporary file is left behind and that an existing output is untouched.

The binary comes from $PAKMILL_BIN, the archive generator from $PAKGEN_BIN, the fault-injection
library (faultshim.c) from $PAKMILL_FAULTSHIM; its cases are skipped without it. $PAKMILL_SANITIZED
set means a sanitizer build: the allocator faults cannot act there (the sanitizer's allocator
comes first) and the address-space limits mean nothing (ASan reserves terabytes for its shadow
memory), so those cases are skipped; the system-call faults run, with $PAKMILL_ASAN_RUNTIME (GCC's
shared ASan runtime, which must be loaded first) ahead of the library.
"""
import os
import re
import resource
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

BIN = os.path.realpath(os.environ.get("PAKMILL_BIN", "./build/pakmill"))
GEN = os.path.realpath(os.environ.get("PAKGEN_BIN", os.path.join(os.path.dirname(BIN), "tools", "pakgen")))
SHIM = os.environ.get("PAKMILL_FAULTSHIM", "")
SANITIZED = bool(os.environ.get("PAKMILL_SANITIZED"))
ESC = b"\x1b[K"

passed = failed = skipped = 0


def ok():
    global passed
    passed += 1


def bad(what):
    global failed
    failed += 1
    print("FAIL: " + what)


def skip(what):
    global skipped
    skipped += 1
    print("skipped: " + what)


def check(cond, what):
    ok() if cond else bad(what)


class Run:
    def __init__(self, rc, out, err):
        self.rc, self.out, self.err = rc, out, err.decode(errors="replace")

    def __repr__(self):
        return "status %s, stdout %r, stderr %r" % (self.rc, self.out[-200:], self.err)


def run(args, env=None, preexec=None, timeout=120, stdin=subprocess.DEVNULL):
    full_env = dict(os.environ)
    full_env.update(env or {})
    try:
        p = subprocess.run([BIN] + args, stdin=stdin, capture_output=True, env=full_env, preexec_fn=preexec,
                           timeout=timeout)
    except subprocess.TimeoutExpired as e:  # a hang is a failure like any other
        return Run("hung", e.stdout or b"", e.stderr or b"")
    return Run(p.returncode, p.stdout, p.stderr)


def leftovers(folder="."):
    return [n for n in os.listdir(folder) if ".pakmill-" in n]


def no_leftovers(name, folder="."):
    left = leftovers(folder)
    check(not left, "%s: temporary file left behind: %s" % (name, left))
    for n in left:
        os.unlink(os.path.join(folder, n))


def gen(*args):
    subprocess.run([GEN] + list(args), check=True, stdout=subprocess.DEVNULL)


# The generator's arguments that make each input archive, {} standing for the file to write.
FIXTURES = {kind: ["fixture", kind, "{}"] for kind in
            ["case", "broken-mid", "large", "stored-large", "dots-kvwad", "dots-zip", "dots-pack"]}
FIXTURES["sample"] = ["sample", "{}"]
FIXTURES["slow"] = ["bench", "{}", "24"]  # a run of about a second on one thread
CACHE = None  # the folder the archives are made in, once per test run (set by main())


def fixtures(*kinds):
    """Puts <kind>.wad of each kind into the case's own folder (the current one), so that every case
    runs alone as well as after the others."""
    for kind in kinds:
        made = os.path.join(CACHE, kind + ".wad")
        if not os.path.exists(made):
            gen(*[made if a == "{}" else a for a in FIXTURES[kind]])
        os.link(made, kind + ".wad")


def read(name):
    with open(name, "rb") as f:
        return f.read()


def zip_names(name):
    with zipfile.ZipFile(name) as z:
        return [i.filename for i in z.infolist()]


def write_old(name="o.pk3"):
    with open(name, "wb") as f:
        f.write(b"old")


def right_or_refused(name, r, reference, error, reference_out=None):
    """Checks a run on o.pk3 that may succeed or fail: success writes `reference` (and prints
    `reference_out`), failure says `error` (a pattern) and leaves the old o.pk3 as it was. Either
    way nothing is left behind, and o.pk3 holds the old text again for the next run."""
    if r.rc == 0:
        check(read("o.pk3") == reference and reference_out in (None, r.out), "%s: the archive or text differs" % name)
    else:
        check(r.rc == 1 and re.fullmatch(error, r.err), "%s: %r" % (name, r))
        check(read("o.pk3") == b"old", name + ": the old output was changed")
    write_old()
    no_leftovers(name)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


# ---- Outputs that are not regular files ----

def test_special_outputs():
    fixtures("case")
    made = {}
    try:
        os.mknod("chardev", 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod("blockdev", 0o600 | stat.S_IFBLK, os.makedev(7, 200))
        made["a character device"] = "chardev"
        made["a block device"] = "blockdev"
    except PermissionError:
        skip("device nodes: mknod is not permitted here")
    os.mkfifo("fifo")
    made["a FIFO without a reader"] = "fifo"
    sock = socket.socket(socket.AF_UNIX)
    sock.bind("sock")
    made["a socket"] = "sock"
    os.symlink("fifo", "link-to-fifo")
    made["a link to a FIFO"] = "link-to-fifo"
    for what, node in made.items():
        before = os.lstat(node)
        r = run(["case.wad", node], timeout=20)
        check(r.rc == 1 and r.out == b"" and
              re.fullmatch(r'pakmill: the output "%s" exists and is not a regular file\n' % re.escape(node), r.err),
              "output that is %s: %r" % (what, r))
        after = os.lstat(node)
        check((after.st_mode, after.st_ino, after.st_rdev) == (before.st_mode, before.st_ino, before.st_rdev),
              "output that is %s: the node was changed" % what)
        no_leftovers("output that is " + what)
    sock.close()

    # A link to a regular file is replaced by the new archive; the file it pointed to stays.
    with open("kept.txt", "wb") as f:
        f.write(b"kept")
    os.symlink("kept.txt", "link.pk3")
    r = run(["case.wad", "link.pk3"])
    check(r.rc == 0 and not os.path.islink("link.pk3") and zip_names("link.pk3") and read("kept.txt") == b"kept",
          "output that links to a regular file: %r" % r)


# ---- A folder that someone else can write to ----

def start_held(args, gate, **faults):
    """Starts pakmill with its output's fsync held until `gate` exists: the run is then about to
    rename its complete temporary file, and the test changes the folder around it."""
    env = dict(os.environ)
    env.update(shim_env(HOLD=".pakmill-:" + os.path.abspath(gate), **faults))
    return subprocess.Popen([BIN] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env)


def finish(p):
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return Run("hung", out, err)
    return Run(p.returncode, out, err)


def test_hostile_folder():
    """Root writes into a folder owned by another user, who swaps the temporary file for a link to
    a file only root may read: pakmill changes that file in no way and fails, saying why."""
    if not SHIM:
        skip("a hostile folder: no fault-injection library")
        return
    if os.geteuid() != 0:
        skip("a hostile folder: the test runs as root, against another user's folder")
        return
    import pwd
    try:
        attacker = pwd.getpwnam("nobody").pw_uid
    except KeyError:
        attacker = 65534
    fixtures("sample")
    # The test run's folder and this case's: the other user must reach the shared one.
    os.chmod("..", 0o755)
    os.chmod(".", 0o755)
    with open("secret", "wb") as f:
        f.write(b"root only")
    os.chmod("secret", 0o600)
    secret = os.path.abspath("secret")

    def as_attacker(script, *args):
        return subprocess.run(["/bin/sh", "-c", script, "sh"] + list(args), user=attacker).returncode

    cases = [  # name, faults, the moment of the swap, expected message
        ("the temporary file swapped during the run", {}, "during",
         r'pakmill: cannot write "shared/out\.pk3": its temporary file "shared/\.out\.pk3\.pakmill-\w{6}" was '
         r'replaced by another file during the run; the output was left as it was\n'),
        ("the temporary file swapped as it is renamed", {"RENAME_SWAP": secret}, "rename",
         r'pakmill: cannot write "shared/out\.pk3": another file took the place of the archive as it was renamed; '
         r'the name does not hold the archive written\n'),
    ]
    for name, faults, moment, error in cases:
        os.mkdir("shared")
        os.chown("shared", attacker, -1)
        os.chmod("shared", 0o1777)
        write_old("shared/out.pk3")
        p = start_held(["-j1", "sample.wad", "shared/out.pk3"], "gate", **faults)
        if not wait_for_temp("shared", p):
            bad(name + ": the run ended before its temporary file was seen")
        elif moment == "during":
            temp = "shared/" + leftovers("shared")[0]
            check(as_attacker('rm -f "$1" && ln -s "$2" "$1"', temp, secret) == 0,
                  name + ": the other user could not swap the file")
        open("gate", "w").close()
        r = finish(p)
        os.unlink("gate")
        st = os.lstat("secret")
        check(r.rc == 1 and re.fullmatch(error, r.err), "%s: %r" % (name, r))
        check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0 and read("secret") == b"root only",
              "%s: the other file was changed: mode %o" % (name, stat.S_IMODE(st.st_mode)))
        if moment == "during":
            check(read("shared/out.pk3") == b"old", name + ": the old output was changed")
        # The link under the temporary name is the other user's: it stays.
        left = leftovers("shared")
        check(all(os.path.islink("shared/" + n) for n in left) and len(left) == (moment == "during"),
              "%s: left in the folder: %s" % (name, left))
        subprocess.run(["rm", "-rf", "shared"])


def test_moved_folder():
    """The output's folder renamed while the run goes on: the run finishes there, or fails and
    removes its temporary file there; the old output is replaced whole or not at all."""
    if not SHIM:
        skip("a moved folder: no fault-injection library")
        return
    fixtures("sample")
    cases = [  # name, faults, status, stderr
        ("the folder renamed during the run", {}, 0, ""),
        ("the folder renamed, then the run fails", {"FSYNC": ".pakmill-"}, 1,
         'pakmill: cannot write "moving/out.pk3": Input/output error\n'),
    ]
    reference = run(["-j1", "sample.wad", "ref.pk3"])
    for jobs in ["-j1", "-j4"]:
        for name, faults, status, error in cases:
            label = "%s %s" % (name, jobs)
            os.mkdir("moving")
            write_old("moving/out.pk3")
            p = start_held([jobs, "sample.wad", "moving/out.pk3"], "gate", **faults)
            if not wait_for_temp("moving", p):
                bad(label + ": the run ended before its temporary file was seen")
            os.rename("moving", "moved")
            open("gate", "w").close()
            r = finish(p)
            os.unlink("gate")
            check(r.rc == status and r.err == error and (status != 0 or r.out == reference.out), "%s: %r" % (label, r))
            check(read("moved/out.pk3") == (read("ref.pk3") if status == 0 else b"old"),
                  label + ": the output in the moved folder is not what the run should leave")
            check(not os.path.exists("moving"), label + ": the old folder name was made again")
            no_leftovers(label, "moved")
            subprocess.run(["rm", "-rf", "moved"])


# ---- Closed standard descriptors ----

def test_closed_streams():
    fixtures("case")
    reference = run(["case.wad", "ref.pk3"])
    check(reference.rc == 0, "closed streams: reference run %r" % reference)
    for closed in ["1", "0", "2", "0 1 2"]:
        redirect = " ".join(("<" if fd == 0 else "%d>" % fd) + ("&-" if str(fd) in closed.split() else "/dev/null")
                            for fd in range(3))
        p = subprocess.run('"%s" case.wad closed.pk3 %s' % (BIN, redirect), shell=True)
        name = "descriptors %s closed" % closed
        check(p.returncode == 0 and read("closed.pk3") == read("ref.pk3"), "%s: status %d, archive differs" %
              (name, p.returncode))
        no_leftovers(name)
        os.unlink("closed.pk3")


def test_full_standard_output():
    fixtures("case")
    if not os.path.exists("/dev/full"):
        skip("standard output on a full device: no /dev/full")
        return
    for args in [["case.wad", "full.pk3"], ["--list", "case.wad"]]:
        with open("/dev/full", "wb") as full:
            p = subprocess.run([BIN] + args, stdin=subprocess.DEVNULL, stdout=full, stderr=subprocess.PIPE)
        check(p.returncode == 1 and
              p.stderr == b"pakmill: cannot write standard output: No space left on device\n",
              "%s with standard output on a full device: status %d, %r" % (" ".join(args), p.returncode, p.stderr))
        no_leftovers("standard output on a full device")


# ---- Signals ----

CLEANUP_SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE", "SIGQUIT", "SIGUSR1", "SIGUSR2", "SIGALRM",
                   "SIGVTALRM", "SIGXCPU"]


def start_slow(out, ignored=None):
    """Starts a run of about a second on slow.wad with one thread, `ignored` set to SIG_IGN."""
    def prepare():
        no_core()
        for s in CLEANUP_SIGNALS:
            signal.signal(getattr(signal, s), signal.SIG_DFL)
        if ignored:
            signal.signal(getattr(signal, ignored), signal.SIG_IGN)
    return subprocess.Popen([BIN, "-j1", "slow.wad", out], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=prepare)


def wait_for_temp(folder, p):
    deadline = time.time() + 30
    while time.time() < deadline and p.poll() is None:
        if leftovers(folder):
            return True
        time.sleep(0.01)
    return False


def test_signals():
    fixtures("slow")
    for i, sig in enumerate(CLEANUP_SIGNALS):
        signum = getattr(signal, sig)
        # Default disposition: the signal ends the run, after the temporary file is removed.
        folder = "sig%d" % i
        os.mkdir(folder)
        write_old(folder + "/out.pk3")
        p = start_slow(folder + "/out.pk3")
        if not wait_for_temp(folder, p):
            bad("%s: the run ended before its temporary file was seen" % sig)
            p.wait()
            continue
        p.send_signal(signum)
        p.wait(timeout=60)
        check(p.returncode == -signum, "%s: status %s, expected death by the signal" % (sig, p.returncode))
        check(read(folder + "/out.pk3") == b"old", "%s: the old output was changed" % sig)
        no_leftovers(sig, folder)

        # Ignored when pakmill started (nohup, a background job): it stays ignored.
        p = start_slow(folder + "/ignored.pk3", ignored=sig)
        if wait_for_temp(folder, p):
            p.send_signal(signum)
        p.wait(timeout=120)
        check(p.returncode == 0 and zip_names(folder + "/ignored.pk3"),
              "%s ignored at start: status %s, %s" % (sig, p.returncode, p.stderr.read().decode()))
        no_leftovers(sig + " ignored", folder)


def test_file_size_limit():
    fixtures("slow")
    # SIGXFSZ is ignored: the write that passes the limit fails, and the run says so.
    write_old("limited.pk3")

    def limit():
        no_core()
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 10, 64 << 10))
    r = run(["-j2", "slow.wad", "limited.pk3"], preexec=limit)
    check(r.rc == 1 and re.search(r'^pakmill: cannot write "limited\.pk3": File too large$', r.err, re.M),
          "a file-size limit: %r" % r)
    check(read("limited.pk3") == b"old", "a file-size limit: the old output was changed")
    no_leftovers("a file-size limit")


# ---- Injected system and allocation failures ----

ASAN_RUNTIME = os.environ.get("PAKMILL_ASAN_RUNTIME", "")


def shim_env(**faults):
    env = {"LD_PRELOAD": (ASAN_RUNTIME + ":" if ASAN_RUNTIME else "") + SHIM}
    env.update({"PAKMILL_FAULT_" + k: str(v) for k, v in faults.items()})
    return env


def test_system_errors():
    fixtures("case", "sample")
    if not SHIM:
        skip("injected system errors: no fault-injection library")
        return
    write_old()
    cases = [  # name, arguments, faults, stdout, stderr
        ("input read error", ["case.wad", "o.pk3"], {"READ": "case.wad"}, b"shit!\n",
         r'pakmill: cannot read "case\.wad": Input/output error\n'),
        ("output write error", ["sample.wad", "o.pk3"], {"WRITE": ".o.pk3.pakmill-"}, None,
         r'pakmill: cannot write "o\.pk3": No space left on device\n'),
        ("output sync error", ["case.wad", "o.pk3"], {"FSYNC": ".o.pk3.pakmill-"}, None,
         r'pakmill: cannot write "o\.pk3": Input/output error\n'),
        # A new name is synced too: a crash must not leave an empty file under it either.
        ("sync error of a new output", ["case.wad", "new.pk3"], {"FSYNC": ".new.pk3.pakmill-"}, None,
         r'pakmill: cannot write "new\.pk3": Input/output error\n'),
    ]
    for jobs in ["-j1", "-j4"]:
        for name, args, faults, stdout, stderr in cases:
            r = run([jobs] + args, env=shim_env(**faults))
            label = "%s %s" % (name, jobs)
            check(r.rc == 1 and re.fullmatch(stderr, r.err) and (stdout is None or r.out == stdout),
                  "%s: %r" % (label, r))
            check(read("o.pk3") == b"old" and not os.path.exists("new.pk3"), label + ": the output was changed")
            no_leftovers(label)

    # A pipe as input is refused at once, not waited on.
    os.mkfifo("pipe.wad")
    r = run(["pipe.wad", "o.pk3"], timeout=20)
    check(r.rc == 1 and r.out == b"shit!\n" and
          r.err == 'pakmill: cannot open file "pipe.wad": not a regular file\n', "a FIFO as input: %r" % r)


def test_zip_limits():
    fixtures("case", "sample")
    # The output seems to start just below 4 GiB (the library shifts every position of it), so the
    # limit is met without writing gigabytes.
    if not SHIM:
        skip("ZIP limits: no fault-injection library")
        return
    write_old()
    last = 0xFFFFFFFE  # the largest offset a ZIP without ZIP64 records
    lines = b"\r[1/2]: \xc0\xa8\x80.txt  3 ... " + ESC + b"(S) 3 DONE\n\r[2/2]: TEXTURES/WALL  5 ... " + ESC
    cases = [  # name, input, room left, stdout, stderr
        ("the entries fit, the central directory does not", "case.wad", 200, lines + b"(S) 5 DONE\n",
         "central directory reaches 4 GiB"),
        ("an entry passes 4 GiB", "case.wad", 100, lines, "the archive reaches 4 GiB"),
    ]
    for jobs in ["-j1", "-j4"]:
        for name, archive, room, stdout, stderr in cases:
            r = run([jobs, archive, "o.pk3"], env=shim_env(OFFSET=".o.pk3.pakmill-:%d" % (last - room)))
            label = "%s %s" % (name, jobs)
            check(r.rc == 1 and r.out == stdout and r.err == "pakmill: cannot write without ZIP64: %s\n" % stderr,
                  "%s: %r" % (label, r))
            check(read("o.pk3") == b"old", label + ": the old output was changed")
            no_leftovers(label)
    # Far from the limit, a large archive stops at the entry that passes it, not at the end.
    r = run(["-j4", "sample.wad", "o.pk3"], env=shim_env(OFFSET=".o.pk3.pakmill-:%d" % (last - 20000)))
    check(r.rc == 1 and b"files processed" not in r.out and b"[12/12]" not in r.out and
          r.err == "pakmill: cannot write without ZIP64: the archive reaches 4 GiB\n", "a large archive: %r" % r)
    no_leftovers("a large archive near 4 GiB")


def test_allocation_failures():
    fixtures("large", "sample")
    if not SHIM:
        skip("injected allocation failures: no fault-injection library")
        return
    reference = run(["-j1", "large.wad", "ref.pk3"])
    check(reference.rc == 0, "large.wad: reference run %r" % reference)
    write_old()
    mib = 1 << 20
    cases = [  # name, jobs, archive, faults, succeeds (None: either, but right)
        # A worker short of memory hands its entry back; alone on the reading thread, it fits.
        ("one allocation of a worker", "-j4", "large", {"MALLOC_MIN": 4 * mib, "MALLOC_THREAD": "pakmill-work",
                                                        "MALLOC_COUNT": 1}, True),
        ("every allocation of the workers", "-j4", "large", {"MALLOC_MIN": 4 * mib, "MALLOC_THREAD": "pakmill-work"},
         True),
        # An entry read whole does not fit: the ordinary way streams it.
        ("every large allocation of a single-threaded run", "-j1", "large", {"MALLOC_MIN": 4 * mib}, True),
        # The reading thread only locates entries, and so may well get by without; if it cannot,
        # the run fails and says so.
        ("every allocation of the reader", "-j4", "large", {"MALLOC_MIN": 64 << 10, "MALLOC_THREAD": "main"}, None),
        # Nothing fits: the run fails, and says so.
        ("every allocation of the writer", "-j4", "sample", {"MALLOC_MIN": mib, "MALLOC_THREAD": "pakmill-write"},
         False),
        ("every allocation of a single-threaded run", "-j1", "large", {"MALLOC_MIN": 64 << 10}, False),
        ("every allocation on every thread", "-j15", "large", {"MALLOC_MIN": 64 << 10}, False),
        # Fewer threads than asked for, or none but the main one.
        ("the third thread start", "-j4", "large", {"THREAD_START": 3}, True),
        ("every thread start", "-j4", "large", {"THREAD_START": 1}, True),
    ]
    for name, jobs, archive, faults, succeeds in cases:
        if SANITIZED and any(k.startswith("MALLOC") for k in faults):
            skip(name + ": the sanitizer's allocator comes before the injected one")
            continue
        r = run([jobs, archive + ".wad", "o.pk3"], env=shim_env(REPORT=os.path.abspath("injected"), **faults))
        injected = int(read("injected")) if os.path.exists("injected") else 0
        check(injected > 0 or succeeds is None, name + ": no failure was injected")
        if os.path.exists("injected"):
            os.unlink("injected")
        check(succeeds is None or (r.rc == 0) == succeeds, "%s: %r" % (name, r))
        right_or_refused(name, r, read("ref.pk3"), r"pakmill: ([^:]+: )?out of memory\n", reference.out)


def test_address_space_limits():
    if SANITIZED:
        skip("address-space limits: AddressSanitizer reserves more address space than any limit tested")
        return
    fixtures("large", "stored-large")
    run(["-j1", "large.wad", "ref.pk3"])
    reference = read("ref.pk3")
    write_old()
    for mb in [256, 512, 1024, 2048]:
        for jobs in ["-j1", "-j4", "-j15"]:
            def limit():
                no_core()
                resource.setrlimit(resource.RLIMIT_AS, (mb << 20, mb << 20))
            r = run([jobs, "large.wad", "o.pk3"], preexec=limit)
            name = "address space %d MiB %s" % (mb, jobs)
            right_or_refused(name, r, reference, r"pakmill: (.*out of memory|.*Cannot allocate memory)\n")
    # Entries too large for a worker to hold, stored: what the threads reserve for their
    # allocations must not cost a parallel run the room that one thread gets by with.
    r = run(["-j1", "stored-large.wad", "stored-ref.pk3"])
    check(r.rc == 0, "stored-large.wad: reference run %r" % r)
    for jobs in ["-j1", "-j4", "-j15"]:
        def limit():
            no_core()
            resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
        r = run([jobs, "stored-large.wad", "o.pk3"], preexec=limit)
        check(r.rc == 0 and read("o.pk3") == read("stored-ref.pk3"), "stored entries in 256 MiB %s: %r" % (jobs, r))
        no_leftovers("stored entries in 256 MiB " + jobs)


# ---- Damaged entries, at every thread count ----

def test_damaged_entry():
    fixtures("broken-mid")
    want_out = b"\r[1/3]: one.txt  3 ... " + ESC + b"(S) 3 DONE\n"
    for jobs in ["-j1", "-j2", "-j4", "-j15"]:
        r = run([jobs, "broken-mid.wad"])
        check(r.rc == 1 and r.out == want_out and r.err == "pakmill: PICS/broken.txt: data error\n",
              "a damaged entry %s: %r" % (jobs, r))
        no_leftovers("a damaged entry " + jobs)
    # --list names the entry too, after the lines of those before it.
    r = run(["--list", "broken-mid.wad"])
    check(r.rc == 1 and r.out == b"one.txt\t3\t-\n" and r.err == "pakmill: PICS/broken.txt: data error\n",
          "--list of a damaged entry: %r" % r)


# ---- Large entries wait in a temporary file that has no name ----

def test_spill_files():
    fixtures("large")
    os.mkdir("tmp")
    env = {"TMPDIR": os.path.abspath("tmp"), "PAKMILL_MEMORY_BUDGET_MB": "16"}
    reference = run(["-j1", "large.wad", "ref.pk3"])
    for jobs in ["-j1", "-j4"]:
        r = run([jobs, "large.wad", "spilled.pk3"], env=env)
        check(r.rc == 0 and read("spilled.pk3") == read("ref.pk3") and r.out == reference.out,
              "spilled entries %s: %r" % (jobs, r))
        check(os.listdir("tmp") == [], "spilled entries %s: left in TMPDIR: %s" % (jobs, os.listdir("tmp")))
    # Without a temporary directory, such entries are streamed the ordinary way instead.
    env["TMPDIR"] = os.path.abspath("no-such-dir")
    r = run(["-j4", "large.wad", "spilled.pk3"], env=env)
    check(r.rc == 0 and read("spilled.pk3") == read("ref.pk3"), "a missing TMPDIR: %r" % r)
    no_leftovers("a missing TMPDIR")
    # One that fills up (or fails) while an entry goes into it: the same, and so does --list.
    if not SHIM:
        skip("a full TMPDIR: no fault-injection library")
        return
    os.mkdir("full-tmp")
    env["TMPDIR"] = os.path.abspath("full-tmp")
    env.update(shim_env(WRITE="/full-tmp/"))
    listing = run(["--list", "large.wad"])
    for args in [["-j1"], ["-j4"], ["-j15", "--verify"]]:
        r = run(args + ["large.wad", "spilled.pk3"], env=env)
        check(r.rc == 0 and read("spilled.pk3") == read("ref.pk3") and r.out == reference.out and r.err == "",
              "a full TMPDIR %s: %r" % (args, r))
        no_leftovers("a full TMPDIR %s" % args)
    r = run(["--list", "large.wad"], env=env)
    check(r.rc == 0 and r.out == listing.out and r.err == "", "--list with a full TMPDIR: %r" % r)
    check(os.listdir("full-tmp") == [], "a full TMPDIR: left in it: %s" % os.listdir("full-tmp"))


# ---- "." and ".." ----

def test_dot_names():
    fixtures("dots-kvwad", "dots-zip", "dots-pack")
    for kind, count in [("kvwad", 7), ("zip", 8), ("pack", 8)]:
        r = run(["dots-%s.wad" % kind, "dots.pk3"])
        names = zip_names("dots.pk3") if r.rc == 0 else []
        check(r.rc == 0 and r.out.endswith(b"%d files processed.\n" % count) and names and
              not any(seg in (".", "..") for n in names for seg in n.split("/")),
              "dot names in %s: %r, names %s" % (kind, r, names))
        want = ["ok.txt", "up.txt", "..x.txt"] if kind == "kvwad" else ["ok.txt", "S/x.txt", "up.txt", "a/b.txt",
                                                                          "..x.txt"]
        check(names == want, "dot names in %s: %s, expected %s" % (kind, names, want))


# ---- PAKMILL_MEMORY_BUDGET_MB ----

def test_budget_setting():
    fixtures("case")
    for value in ["abc", "-1", "0", "12x", "1e3", " 64", "+64", "0x40"]:
        r = run(["case.wad", "budget.pk3"], env={"PAKMILL_MEMORY_BUDGET_MB": value})
        check(r.rc == 1 and r.out == b"" and r.err.startswith("pakmill: PAKMILL_MEMORY_BUDGET_MB must be ") and
              not os.path.exists("budget.pk3"), "PAKMILL_MEMORY_BUDGET_MB=%r: %r" % (value, r))
        no_leftovers("PAKMILL_MEMORY_BUDGET_MB=" + value)
    for value in ["", "64", "99999999999999999999999"]:
        r = run(["case.wad", "budget.pk3"], env={"PAKMILL_MEMORY_BUDGET_MB": value})
        check(r.rc == 0 and os.path.exists("budget.pk3"), "PAKMILL_MEMORY_BUDGET_MB=%r: %r" % (value, r))


def main():
    global CACHE
    work = tempfile.mkdtemp(prefix="pakmill-harsh-")
    os.umask(0o022)
    CACHE = os.path.join(work, "fixtures")
    os.mkdir(CACHE)
    tests = [test_damaged_entry, test_special_outputs, test_closed_streams, test_full_standard_output, test_budget_setting, test_dot_names,
             test_system_errors, test_zip_limits, test_allocation_failures, test_spill_files, test_address_space_limits,
             test_signals, test_file_size_limit, test_hostile_folder, test_moved_folder]
    only = sys.argv[1:]
    for t in tests:
        if not only or t.__name__ in only:
            # Each case in a folder of its own: what one leaves there cannot make another pass or fail.
            folder = os.path.join(work, t.__name__)
            os.mkdir(folder)
            os.chdir(folder)
            t()
    os.chdir("/")
    subprocess.run(["rm", "-rf", work])
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
