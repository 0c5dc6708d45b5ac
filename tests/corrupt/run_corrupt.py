#!/usr/bin/python3
"""Runs pakmill over every file of the corrupt-input corpus and checks each run against
expected.tsv (see make_corpus.py for its columns).

For every file: the exit status, standard output and standard error; after a failure, that no
output is left and that an output which existed before the run (every other failing file gets
one) still holds its content; after a success, that the output is a sound ZIP whose names stay
inside the folder it would be extracted to; that the run's folder holds nothing else and its
parent nothing at all; that no sanitizer reported anything; the time (each run under
`timeout`) and the peak memory of the run (getrusage of the child through wait4).

Environment: PAKMILL_BIN (the binary), PAKMILL_CORRUPT_RSS_MB (the peak memory bound, default
1024; 2048 for a sanitized binary), PAKMILL_CORRUPT_TIMEOUT (seconds per run, default 60),
PAKMILL_CORRUPT_JOBS (parallel runs, default 2), PAKMILL_CORRUPT_FILTER (a regex that selects
file names), PAKMILL_CORRUPT_SWEEPS=0 (skip the --list and --verify passes). Each run gets PAKMILL_MEMORY_BUDGET_MB=512.
"""
import codecs
import concurrent.futures
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import zipnames  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
BUDGET_MB = 512
PRECIOUS = b"an existing output, which a failed run must leave alone\n"


def unescape(s):
    return codecs.escape_decode(s.encode("ascii"))[0]


def parse_expected():
    rows = []
    with open(os.path.join(HERE, "expected.tsv"), encoding="ascii") as f:
        for ln in f:
            if ln.startswith("#") or not ln.strip():
                continue
            file, options, status, stdout, stderr, flags = ln.rstrip("\n").split("\t")
            statuses = [int(x) for x in status.split("|")]
            outs = stdout.split(" || ")
            errs = stderr.split(" || ")
            if len(statuses) > 1:
                assert len(outs) == len(errs) == len(statuses), file
            fl = {}
            for item in ([] if flags == "-" else flags.split(",")):
                k, _, v = item.partition("=")
                fl[k] = v
            rows.append(dict(file=file, options=[] if options == "-" else options.split(" "), statuses=statuses,
                             outs=outs, errs=errs, flags=fl))
    return rows


def stdout_ok(spec, got):
    kind, _, text = spec.partition(":")
    if kind == "exact":
        return got == unescape(text)
    if kind == "tail":
        return got.endswith(unescape(text))
    if kind == "re":
        return re.search(text.encode("ascii"), got, re.S) is not None
    raise ValueError("bad stdout spec " + spec)


def stderr_ok(spec, got):
    if spec == "-":
        return got == b""
    return re.search(spec.encode("ascii"), got, re.M) is not None


def unsafe_names(path):
    """Names in the archive that could leave the folder it is extracted to or hide bytes, and
    Unicode Path fields that say another name than the header (the rules of zipnames.py)."""
    with open(path, "rb") as f:
        data = f.read()
    try:
        return zipnames.problems(data)
    except ValueError as e:
        return [str(e)]


def zip_problem(path, flags):
    if "zip22" in flags:
        with open(path, "rb") as f:
            data = f.read()
        return None if len(data) == 22 and data.startswith(b"PK\x05\x06") else "output is not the bare end record"
    try:
        with zipfile.ZipFile(path) as z:
            broken = z.testzip()
        if broken is not None:
            return "bad CRC in output entry %r" % broken
    except (zipfile.BadZipFile, OSError, EOFError) as e:
        return "output is no sound ZIP: %s" % e
    bad = unsafe_names(path)
    if bad:
        return "unsafe output names: %r" % bad[:5]
    return None


def run_one(row, index, binary, limits, scratch, mode="convert"):
    listing = mode == "list"
    if listing:
        row = dict(row, options=["--list"] + row["options"], statuses=[0, 1], outs=["re:"], errs=[".*"],
                   flags={k: v for k, v in row["flags"].items() if k == "budget"})
    elif mode == "verify":
        row = dict(row, options=["--verify"] + row["options"])
    file = row["file"]
    root = tempfile.mkdtemp(prefix="case-", dir=scratch)
    cwd = os.path.join(root, "run")
    os.mkdir(cwd)
    shutil.copyfile(os.path.join(CORPUS, file), os.path.join(cwd, file))
    output = os.path.join(cwd, file[:-4] + ".pk3")
    failing = row["statuses"] != [0] and not listing
    # Every other file expected to fail finds an output there already.
    precious = failing and index % 2 == 1
    if precious:
        with open(output, "wb") as f:
            f.write(PRECIOUS)
    env = dict(os.environ, PAKMILL_MEMORY_BUDGET_MB=row["flags"].get("budget", str(BUDGET_MB)), LC_ALL="C")
    out_path, err_path = os.path.join(root, "stdout"), os.path.join(root, "stderr")
    start = time.monotonic()
    with open(out_path, "wb") as so, open(err_path, "wb") as se:
        proc = subprocess.Popen(["timeout", "-k", "5", str(limits["timeout"]), binary] + row["options"] + [file],
                                cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=so, stderr=se)
        _, wstatus, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(wstatus)
    elapsed = time.monotonic() - start
    rss_mb = usage.ru_maxrss / 1024.0
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    rc = proc.returncode
    problems = []

    if rc == 124 or rc < 0:
        problems.append("killed or timed out (status %d) after %.1f s" % (rc, elapsed))
    if re.search(rb"Sanitizer|runtime error:|LeakSanitizer", stderr):
        problems.append("sanitizer report: " + stderr.decode("latin-1")[:600])
    if rc in row["statuses"]:
        k = row["statuses"].index(rc)
        out_spec = row["outs"][k] if len(row["outs"]) > 1 else row["outs"][0]
        err_spec = row["errs"][k] if len(row["errs"]) > 1 else row["errs"][0]
        if not stdout_ok(out_spec, stdout):
            problems.append("stdout %r does not match %s" % (stdout[-300:], out_spec[:300]))
        if not stderr_ok(err_spec, stderr):
            problems.append("stderr %r does not match %s" % (stderr[:300], err_spec))
        if rc != 0 and b"files processed." in stdout:
            problems.append("a failed run printed the closing count")
    else:
        problems.append("exit status %d, expected %s; stderr %r" % (rc, "|".join(map(str, row["statuses"])),
                                                                      stderr[:300]))

    if listing:
        if os.path.exists(output):
            problems.append("--list wrote an output")
    elif rc == 0:
        if not os.path.isfile(output):
            problems.append("no output written")
        else:
            p = zip_problem(output, row["flags"])
            if p:
                problems.append(p)
    elif precious:
        with open(output, "rb") as f:
            if f.read() != PRECIOUS:
                problems.append("the existing output was changed by a failed run")
    elif os.path.exists(output):
        problems.append("a failed run left its output behind")
    others = sorted(set(os.listdir(cwd)) - {file, os.path.basename(output)})
    if others:
        problems.append("other files in the working folder: %r" % others)
    if sorted(os.listdir(root)) != ["run", "stderr", "stdout"]:
        problems.append("files appeared beside the working folder: %r" % os.listdir(root))

    bound = limits["rss"]
    if "rss" in row["flags"] and not limits["sanitized"]:
        bound = min(bound, float(row["flags"]["rss"]))
    if rss_mb > bound:
        problems.append("peak memory %.0f MB above %.0f MB" % (rss_mb, bound))
    shutil.rmtree(root, ignore_errors=True)
    return dict(file=file, options=row["options"], rc=rc, time=elapsed, rss=rss_mb, problems=problems)


def closed_stdout_check(binary, scratch, file="names_spak.wad"):
    """A reader of standard output that goes away (`pakmill x.wad | head -1`) ends the run by
    SIGPIPE: no output and no temporary file may stay behind."""
    cwd = tempfile.mkdtemp(prefix="pipe-", dir=scratch)
    shutil.copyfile(os.path.join(CORPUS, file), os.path.join(cwd, file))
    r, w = os.pipe()
    os.close(r)
    try:
        proc = subprocess.run(["timeout", "60", binary, file], cwd=cwd, stdin=subprocess.DEVNULL, stdout=w,
                              stderr=subprocess.DEVNULL, env=dict(os.environ, PAKMILL_MEMORY_BUDGET_MB=str(BUDGET_MB)))
    finally:
        os.close(w)
    left = sorted(set(os.listdir(cwd)) - {file})
    if left:
        return "a run whose standard output was closed left %r (status %d)" % (left, proc.returncode)
    return None


def family(file):
    return file.split("_")[0]


def main():
    binary = os.path.realpath(os.environ.get("PAKMILL_BIN", os.path.join(HERE, "..", "..", "build", "pakmill")))
    if not os.access(binary, os.X_OK):
        print("no pakmill binary at %s" % binary)
        return 2
    sanitized = "build-asan" in binary or os.environ.get("PAKMILL_SANITIZED") == "1"
    limits = dict(timeout=int(os.environ.get("PAKMILL_CORRUPT_TIMEOUT", "60")),
                  rss=float(os.environ.get("PAKMILL_CORRUPT_RSS_MB", "2048" if sanitized else "1024")),
                  sanitized=sanitized)
    rows = parse_expected()
    missing = [r["file"] for r in rows if not os.path.isfile(os.path.join(CORPUS, r["file"]))]
    unlisted = sorted(set(f for f in os.listdir(CORPUS) if f.endswith(".wad")) - {r["file"] for r in rows})
    if missing or unlisted:
        print("corpus and expected.tsv disagree: missing %r, unlisted %r" % (missing, unlisted))
        return 2
    flt = os.environ.get("PAKMILL_CORRUPT_FILTER")
    if flt:
        rows = [r for r in rows if re.search(flt, r["file"])]
    jobs = int(os.environ.get("PAKMILL_CORRUPT_JOBS", "2"))
    scratch = tempfile.mkdtemp(prefix="pakmill-corrupt-")
    # The slow files first, so that they overlap with the rest.
    order = sorted(range(len(rows)), key=lambda i: "slow" not in rows[i]["flags"])
    results = [None] * len(rows)
    # A second pass lists every file with --list: whatever the status, nothing may be written,
    # and the run must stay as clean, quick and small as a conversion. A third converts every
    # file that converts without fault again with --verify, which must change nothing: pakmill's
    # own reader accepts what its writer made of these inputs.
    sweep = os.environ.get("PAKMILL_CORRUPT_SWEEPS", "1") != "0"
    swept = [None] * (2 * len(rows))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = {pool.submit(run_one, rows[i], i, binary, limits, scratch): (results, i) for i in order}
            if sweep:
                # (Not the slow files, whose point is made once, nor the ones that fail to mount,
                # which fail before any option matters. The sanitized build skips --verify: it
                # reads back what the writer made, the same in both builds, and time is short.)
                mount_failure = ["exact:shit!\\n"]
                quick = [i for i in order if "slow" not in rows[i]["flags"] and rows[i]["outs"] != mount_failure]
                futures.update({pool.submit(run_one, rows[i], i, binary, limits, scratch, "list"): (swept, i)
                                for i in quick})
                if not sanitized:
                    futures.update({pool.submit(run_one, rows[i], i, binary, limits, scratch, "verify"):
                                    (swept, len(rows) + i) for i in quick
                                    if rows[i]["statuses"] == [0] and "xfail" not in rows[i]["flags"]})
            for fut in concurrent.futures.as_completed(futures):
                target, i = futures[fut]
                target[i] = fut.result()
        pipe_problem = closed_stdout_check(binary, scratch) if not flt else None
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print("%-44s %-14s %4s %8s %8s  %s" % ("file", "options", "rc", "time s", "peak MB", "result"))
    known = 0
    for row, res in zip(rows, results):
        verdict = "ok" if not res["problems"] else "FAIL"
        if "xfail" in row["flags"]:
            # A finding that is written down but not mended yet: reported, not counted.
            verdict = "known fault" if res["problems"] else "FIXED? drop the xfail flag"
            known += 1 if res["problems"] else 0
            res["problems"], res["notes"] = [], res["problems"]
        print("%-44s %-14s %4d %8.2f %8.1f  %s" % (res["file"], " ".join(row["options"]) or "-", res["rc"],
                                                   res["time"], res["rss"], verdict))
        for p in res["problems"] + res.get("notes", []):
            print("    " + p)
    listed = [r for r in swept if r is not None]
    for res in listed:
        if res["problems"]:
            print("%-44s %-14s %4d %8.2f %8.1f  FAIL" % (res["file"], " ".join(res["options"]), res["rc"], res["time"],
                                                         res["rss"]))
            for p in res["problems"]:
                print("    " + p)
    for opt in ("--list", "--verify"):
        rs = [r for r in listed if r["options"][:1] == [opt]]
        if rs:
            print("%s sweep: %d runs, %d failed, max %.2f s, max %.1f MB" % (
                opt, len(rs), sum(1 for r in rs if r["problems"]), max(r["time"] for r in rs),
                max(r["rss"] for r in rs)))
    results += listed
    print()
    print("%-10s %6s %6s %10s %10s" % ("family", "files", "failed", "max time s", "max peak MB"))
    fams = {}
    for res in results:
        fams.setdefault(family(res["file"]), []).append(res)
    for fam, rs in sorted(fams.items()):
        print("%-10s %6d %6d %10.2f %10.1f" % (fam, len(rs), sum(1 for r in rs if r["problems"]),
                                              max(r["time"] for r in rs), max(r["rss"] for r in rs)))
    failed = sum(1 for r in results if r["problems"])
    if not flt:
        print("closed standard output: %s" % (pipe_problem or "ok"))
        failed += 1 if pipe_problem else 0
        results.append(dict(problems=[pipe_problem] if pipe_problem else []))
    print("binary %s%s, memory budget %d MB, peak bound %.0f MB" % (binary, " (sanitized)" if sanitized else "",
                                                                    BUDGET_MB, limits["rss"]))
    if known:
        print("%d known faults (flag xfail in expected.tsv), not counted" % known)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
