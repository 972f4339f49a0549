"""The processes a run of the tests or benchmarks leaves behind. A run marks its environment
(MFS_RUN_MARK), which every process it starts inherits, and theirs in turn: a daemon that moves to
a session of its own, an ssh client that TRAMP started on a terminal, the reference sshd's
per-connection processes. At the run's end, every process still carrying the mark, other than
the checking one and its ancestors, is left over: named, stopped by its PID, and a failure.

As a program: leftovers.py WHAT, with the mark in the environment; exits 1 when any was left."""
import os
import signal
import sys
import time

MARK = "MFS_RUN_MARK"


def mark_run():
    """Marks this process's environment for a run, unless a run around it marked it already."""
    return os.environ.setdefault(MARK, f"{os.getpid()}-{time.time_ns()}")


def _ancestors():
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (FileNotFoundError, ProcessLookupError, ValueError):
            break
    return pids


def marked(mark):
    """{pid: command line} of the live processes carrying `mark`, this one and its ancestors
    excepted."""
    wanted = f"{MARK}={mark}".encode()
    own = _ancestors()
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in own:
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


def stop_leftovers(what, mark=None, timeout=10):
    """Names and stops (TERM, then KILL) every process of the run still there; returns how many
    there were."""
    mark = mark or os.environ.get(MARK)
    if not mark:
        return 0
    left = marked(mark)
    count = len(left)
    for pid, command in sorted(left.items()):
        print(f"{what}: left running: {pid} {command}", file=sys.stderr)
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        left = {pid: command for pid, command in left.items() if pid in marked(mark)}
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return count


if __name__ == "__main__":
    sys.exit(1 if stop_leftovers(sys.argv[1] if len(sys.argv) > 1 else "run") else 0)
