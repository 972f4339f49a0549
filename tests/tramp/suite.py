"""Runs TRAMP's own regression suite (tramp-tests.el of Emacs 28.2 and 30.1) one test at a time,
each in an Emacs of its own with a time bound, against mfs-sshd --files or, as the reference,
OpenSSH's sshd. The versions run side by side, each against servers of its own. Prints a table
per version (test, result, seconds) and keeps it in the output folder.

Against the file mode, each test's result is judged against the recorded reference
(reference-VERSION.txt) and the list of expected failures (expected-failures.txt): the run fails
when a test that passes on OpenSSH does not pass here and is not listed, or when a listed test
passes (or no longer passes on OpenSSH), so that the list only holds what still fails."""
import argparse
import os
import pathlib
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import expectations
import targets

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
SUITE_DIR = pathlib.Path(os.environ.get("MFS_TRAMP_SUITE_DIR") or pathlib.Path(
    os.environ.get("XDG_DATA_HOME") or pathlib.Path.home() / ".local" / "share")
    / "mfs-sshd" / "tramp-suite")

# Emacs version: (full version, TRAMP's version, command line).
EMACS = {
    "28": ("28.2", "2.5.3", ["emacs"]),
    "30": ("30.1", "2.7.1", [str(ROOT / "tools" / "emacs30")]),
}

log_lock = threading.Lock()
# Set on SIGINT or SIGTERM: the workers end the Emacs they run and take no further test.
stopping = threading.Event()


def say(text):
    with log_lock:
        print(text, flush=True)


def suite_file(version):
    return SUITE_DIR / EMACS[version][0] / "test" / "lisp" / "net" / "tramp-tests.el"


def emacs_env(version, target, home, **extra):
    env = dict(os.environ)
    env.update({
        "PATH": f"{target.bin_dir}:{env.get('PATH', '/usr/bin:/bin')}",
        "HOME": str(home),
        "MFS_TRAMP_SUITE_FILE": str(suite_file(version)),
        **extra,
    })
    for name in ("EMACS_HYDRA_CI", "MFS_TRAMP_TEST", "MFS_TRAMP_DEBUG"):
        if name not in extra:
            env.pop(name, None)
    return env


def emacs_command(version):
    return [*EMACS[version][2], "-Q", "--batch", "-l", str(HERE / "run-test.el")]


def list_tests(version, target, work):
    listed = subprocess.run(emacs_command(version), env=emacs_env(version, target, work),
                            capture_output=True, text=True, timeout=300)
    if listed.returncode != 0:
        raise RuntimeError(f"Emacs {version} cannot load the suite:\n{listed.stderr}")
    return listed.stdout.split()


def wait_within(process, deadline):
    """The process's exit status, or None once the deadline passed or the run is stopping."""
    while not stopping.is_set():
        try:
            return process.wait(timeout=max(0, min(1, deadline - time.monotonic())))
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                return None
    return None


def run_one(version, target, test, work, bound, debug):
    """Runs one test in its own Emacs; returns (result, seconds). The result is what ERT says
    (passed, failed, skipped), or "timeout" past the bound, or "exit N" when Emacs ended without
    one. Emacs's output (and TRAMP's debug buffers with `debug`) stay in `work`."""
    result_file = work / f"{test}.result"
    result_file.unlink(missing_ok=True)
    extra = {"MFS_TRAMP_TEST": test, "MFS_TRAMP_RESULT": str(result_file),
             "REMOTE_TEMPORARY_FILE_DIRECTORY": target.remote_directory()}
    if debug:
        extra["MFS_TRAMP_DEBUG"] = str(work / f"{test}.debug")
    # A home and a local temporary folder per target: Emacs's of other targets run beside it.
    home, local_temporary = work / "home", work / "tmp"
    home.mkdir(exist_ok=True)
    local_temporary.mkdir(exist_ok=True)
    extra["TMPDIR"] = str(local_temporary)
    started = time.monotonic()
    with open(work / f"{test}.output", "wb") as output:
        # A session of its own, so that the ssh processes TRAMP started go with Emacs on a timeout.
        process = subprocess.Popen(emacs_command(version), env=emacs_env(version, target, home,
                                                                         **extra),
                                   stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = wait_within(process, started + bound)
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
    seconds = time.monotonic() - started
    if status is None:
        return "timeout", seconds
    if result_file.exists():
        return result_file.read_text().strip(), seconds
    return f"exit {status}", seconds


def bounds(version, tests, limit, reference):
    """Each test's time bound: `limit`, or against the file mode three times what the test took
    on OpenSSH, at least a minute, so that a test that hangs here costs little (a minute for a
    test that did not pass there: its result here fails nothing)."""
    path = expectations.reference_path(version)
    if reference or not path.exists():
        return {test: limit for test in tests}
    taken = expectations.read_rows(path)

    def bound(test):
        if test not in taken:
            return limit
        result, seconds = taken[test]
        return min(limit, max(60, 3 * seconds) if result == "passed" else 60)
    return {test: bound(test) for test in tests}


def run_version(version, make_target, tests, jobs, work, bound, debug, results, errors):
    """Runs the tests of one version with `jobs` workers, each against a target of its own; a
    worker whose target cannot start adds its error to `errors`. `bound` gives each test's
    seconds."""
    pending = queue.Queue()
    for test in tests:
        pending.put(test)
    started = time.monotonic()

    def worker(number):
        target_work = work / f"target-{number}"
        try:
            target = make_target(target_work).start()
        except Exception as error:  # noqa: BLE001  reported with the results
            errors.append(f"Emacs {version}, target {number}: {error}")
            return
        try:
            while not stopping.is_set():
                try:
                    test = pending.get_nowait()
                except queue.Empty:
                    return
                result, seconds = run_one(version, target, test, target_work, bound[test], debug)
                if stopping.is_set():
                    return
                if not target.alive():
                    result = "server died"
                    target.restart()
                results[version][test] = (result, seconds)
                say(f"[{version}] {test} {result} {seconds:.1f} s")
        finally:
            target.stop()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(jobs)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - started


def table(results, judged=None):
    """The result table: a line per test with its result and seconds (and, when judged, the
    reference's result and the verdict)."""
    lines = []
    for test in sorted(results):
        result, seconds = results[test]
        line = f"{test:<60} {result:<12} {seconds:8.1f}"
        if judged is not None:
            reference, verdict = judged[test]
            line += f"  {reference:<10} {verdict}"
        lines.append(line.rstrip())
    return lines


def counts(results, seconds):
    """"N passed, N failed, N skipped" and any other results there were, with the seconds."""
    tally = {"passed": 0, "failed": 0, "skipped": 0}
    for result, _ in results.values():
        tally[result] = tally.get(result, 0) + 1
    return ", ".join(f"{n} {result}" for result, n in tally.items()) + f" ({seconds:.0f} s)"


def record_reference(version, title, results, seconds, selected):
    """Writes the reference's table; a run of selected tests replaces only their rows, and the
    heading then counts the seconds of the tests."""
    path = expectations.reference_path(version)
    if selected and path.exists():
        results = {**expectations.read_rows(path), **results}
        seconds = sum(s for _, s in results.values())
    lines = [f"# {title}: {counts(results, seconds)}"] + table(results)
    path.write_text("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "mfs-sshd"))
    parser.add_argument("--versions", default="28,30", help="Emacs versions: 28, 30 or 28,30")
    parser.add_argument("--reference", action="store_true",
                        help="run against OpenSSH's sshd instead of mfs-sshd --files")
    parser.add_argument("--record-reference", action="store_true",
                        help="run against OpenSSH's sshd and write reference-VERSION.txt")
    parser.add_argument("--record-expected", action="store_true",
                        help="rewrite expected-failures.txt from this run, keeping the reasons "
                        "of the tests still listed")
    parser.add_argument("--jobs", type=int, default=1, help="tests at a time per version")
    parser.add_argument("--timeout", type=float, default=300,
                        help="seconds a test may take at most (against the file mode: three "
                        "times what it took on OpenSSH, at least 60)")
    parser.add_argument("--debug", action="store_true",
                        help="keep TRAMP's debug buffers (tramp-verbose 6) of every test")
    parser.add_argument("--select", default="", help="only the tests whose names match")
    parser.add_argument("--out", default=str(ROOT / "test-artifacts" / "tramp-suite"))
    args = parser.parse_args()
    reference = args.reference or args.record_reference
    versions = args.versions.split(",")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="mfs-tramp-suite."))
    (work / "keys").mkdir()
    keys = targets.conftest.SshKeys(work / "keys")

    def make_target(target_work):
        if reference:
            return targets.OpenSshTarget(keys, target_work)
        return targets.FileModeTarget(args.binary, keys, target_work)

    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stopping.set())
    results = {version: {} for version in versions}
    seconds, errors = {}, []
    plans = {}
    for version in versions:
        listing = work / f"list-{version}"
        listing.mkdir()
        target = make_target(listing / "target")
        try:
            tests = list_tests(version, target, listing)
        finally:
            target.stop()
        plans[version] = [t for t in tests if re.search(args.select, t)]
    threads = []
    for version in versions:
        version_work = work / f"emacs{version}"
        version_work.mkdir()

        def run(version=version, version_work=version_work):
            seconds[version] = run_version(version, make_target, plans[version], args.jobs,
                                           version_work,
                                           bounds(version, plans[version], args.timeout,
                                                  reference),
                                           args.debug, results, errors)
        threads.append(threading.Thread(target=run))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    if stopping.is_set():
        print(f"stopped; servers' logs and Emacs's output in {work}", file=sys.stderr)
        return 1
    if errors:
        print("\n".join(errors), file=sys.stderr)
        print(f"servers' logs and Emacs's output in {work}", file=sys.stderr)
        return 2
    against = targets.OpenSshTarget.kind if reference else targets.FileModeTarget.kind
    failed = False
    summary = []
    for version in versions:
        full, tramp, _ = EMACS[version]
        title = f"Emacs {full} / TRAMP {tramp} against {against}"
        heading = [f"# {title}: {counts(results[version], seconds[version])}"]
        if reference:
            lines = heading + table(results[version])
            if args.record_reference:
                record_reference(version, title, results[version], seconds[version], args.select)
        else:
            judged, problems = expectations.judge(version, results[version])
            lines = heading + table(results[version], judged)
            failed |= bool(problems)
            summary += [f"Emacs {full}: {p}" for p in problems]
        (out / f"results-{version}.txt").write_text("\n".join(lines) + "\n")
        print("\n".join(lines))
        print()
        summary.insert(0, heading[0][2:])
    if args.record_expected and not reference:
        expectations.record(results)
        print(f"wrote {expectations.EXPECTED}")
        failed = False
    print("\n".join(summary))
    print(f"tables kept in {out}")
    if failed:
        print(f"servers' logs and Emacs's output (TRAMP's debug buffers with --debug) in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
