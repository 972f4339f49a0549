"""Runs every benchmark case against mfs-sshd and, as the reference, OpenSSH's sshd with a real
/bin/sh (or the case's own reference), in rounds that alternate between the two, and prints the
machine and one table (median and p90 of both, the ratio ours/reference as the median of the
rounds' ratios with their spread, met only when every round meets the goal, peak RSS of
mfs-sshd); the same figures go to a JSON file when asked. Cases against the stand-in daemon
(bench/standin_daemon.py) show which part of a store call is the daemon's.

Started by scripts/bench, which installs what is needed and builds the binaries; run it with
/usr/bin/python3. Every process it starts is stopped by its PID before it returns.
"""
import argparse
import json
import os
import pathlib
import platform
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
# Helpers shared with the tests: the reference sshd, free ports, the daemon's MFS.
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import reference_sshd  # noqa: E402
from leftovers import mark_run, stop_leftovers  # noqa: E402
from loopback import client_options, free_port, listening, stop  # noqa: E402
# The daemon behind mfs-sshd: MFS_BENCH_DAEMON=kubo (the default) or js-ipfs.
IPFS_TOOLS = ROOT / "tools" / {"kubo": "kubo", "js-ipfs": "ipfs-dev"}[
    os.environ.get("MFS_BENCH_DAEMON", "kubo")]
FIXTURE = ROOT / "tests" / "e2e" / "data" / "tramp-2.5.3-setup.txt"
PROMPT = "user@host:/# "
ROOT_DIR = "/mfs-sshd-bench"
MISSING_FOLDER = "/no-such-folder-for-bench"
WAIT = 60
# The goals as (comparison, limit) of the ratio ours/reference; a case without one only informs.
GOALS = {
    "tramp-connect": ("<=", 0.5), "connect-prompt": ("<=", 0.5), "echo-rtt": ("<=", 0.8),
    "sessions-throughput": (">=", 2), "test-d": ("<=", 1.1), "startup": ("<=", 1.2),
    "tramp-edit": ("<=", 0.7), "tramp-big": ("<=", 1.5),
    "tramp-big-scp": ("<=", 1.0),
    # At least 0.8 of curl's throughput: at most 1.25 times its time.
    "sftp-put": ("<=", 1.25), "sftp-get": ("<=", 1.25),
    "scp-O-put": ("<=", 1.25), "scp-O-get": ("<=", 1.25),
    "tree-up": ("<=", 3), "tree-down": ("<=", 3),
    # At least 0.1 of OpenSSH's throughput: at most 10 times its time.
    "fio-randwrite": ("<=", 10),
}
# Cases kept in files of their own beside this one: each module's CASES maps a case name to a
# function (bench, servers) that measures and records with bench.record_rounds or bench.record.
# Its cases run in the default list, after the ones here. Add a module by its name here.
CASE_MODULES = ["store_call_cases", "tramp_edit_cases", "sftp_cases", "scp_cases", "tree_cases",
                "fio_cases"]


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---- Figures ----

def quantile(values, q):
    """The q-quantile with linear interpolation between the closest ranks."""
    ordered = sorted(values)
    if not ordered:
        return None
    at = (len(ordered) - 1) * q
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def goal_text(goal):
    return "(information)" if goal is None else f"ratio {goal[0]} {goal[1]:g}"


def meets(goal, ratio):
    return ratio <= goal[1] if goal[0] == "<=" else ratio >= goal[1]


def summary(values):
    """Median, p90 and the samples themselves (rounded), which go to the JSON file."""
    return {"median": quantile(values, 0.5), "p90": quantile(values, 0.9), "n": len(values),
            "samples": [float(f"{v:.6g}") for v in values]}


# ---- Processes ----

class Started:
    """Every process this run started, stopped by its PID when the run ends."""

    def __init__(self):
        self.processes = []

    def popen(self, args, **kwargs):
        process = subprocess.Popen(args, **kwargs)
        self.processes.append(process)
        return process

    def stop(self, process):
        if process in self.processes:
            self._stop(process)
            self.processes.remove(process)

    def stop_all(self):
        for process in reversed(self.processes):
            self._stop(process)
        self.processes.clear()

    @staticmethod
    def _stop(process):
        stop(process)


def wait_listening(process, port, what, log_path=None, poll=0.002):
    deadline = time.monotonic() + WAIT
    while not listening(port):
        if process.poll() is not None:
            text = pathlib.Path(log_path).read_text(errors="replace") if log_path else ""
            raise RuntimeError(f"{what} exited with {process.returncode}:\n{text}")
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} does not listen on {port}")
        time.sleep(poll)


def status_kib(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def tree_rss_kib(pid):
    """Resident memory of a process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    total, count, todo = 0, 0, [pid]
    while todo:
        current = todo.pop()
        try:
            total += status_kib(current, "VmRSS")
            count += 1
        except OSError:
            pass
        todo.extend(children.get(current, []))
    return total, count


def pty_round_trips(count):
    """The floor of echo-rtt: `count` times "echo x" written to the master of a bare
    pseudo-terminal pair (canonical mode with echo, as a shell's terminal is), answered by a
    child process that reads each line on the other side and writes "x" and the prompt; each
    sample from writing the line to reading the prompt."""
    master, slave = os.openpty()
    prompt = PROMPT.encode()
    pid = os.fork()
    if pid == 0:
        os.close(master)
        try:
            os.write(slave, prompt)
            while os.read(slave, 4096):
                os.write(slave, b"x\n" + prompt)
        finally:
            os._exit(0)
    os.close(slave)

    def read_until(marker):
        seen = b""
        while not seen.endswith(marker):
            seen += os.read(master, 4096)

    samples = []
    try:
        read_until(prompt)
        for _ in range(count):
            start = time.perf_counter()
            os.write(master, b"echo x\n")
            read_until(b"x\r\n" + prompt)
            samples.append(time.perf_counter() - start)
    finally:
        os.close(master)
        os.waitpid(pid, 0)
    return samples


# ---- The servers ----

class Ipfs:
    def __init__(self, started, repo):
        out = subprocess.run([str(IPFS_TOOLS / "start"), "--repo", str(repo)], check=True,
                             capture_output=True, text=True, timeout=180)
        pid, port, _ = out.stdout.split()
        self.pid, self.port = int(pid), int(port)
        self.started = started

    @property
    def api(self):
        return f"127.0.0.1:{self.port}"

    def mkdir(self, path):
        query = urllib.parse.urlencode({"arg": path, "parents": "true"})
        request = urllib.request.Request(f"http://{self.api}/api/v0/files/mkdir?{query}",
                                         method="POST")
        with urllib.request.urlopen(request, timeout=60) as answer:
            answer.read()

    def stop(self):
        subprocess.run([str(IPFS_TOOLS / "stop"), str(self.pid)], check=False, timeout=30)


class StandinDaemon:
    """bench/standin_daemon.py on a free port: every store call answered at once."""

    def __init__(self, started):
        self.port = free_port()
        self.process = started.popen([sys.executable, str(HERE / "standin_daemon.py"),
                                      str(self.port)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE)
        if self.process.stdout.readline().strip() != b"ready":
            raise RuntimeError("the stand-in daemon did not start")

    @property
    def api(self):
        return f"127.0.0.1:{self.port}"


class Servers:
    """What a case measures against: mfs-sshd on the real daemon (ours), OpenSSH's sshd (ref),
    the daemon itself (ipfs), and on demand a second mfs-sshd whose daemon is the stand-in that
    answers at once (on_standin())."""

    def __init__(self, started, work, ours, ref, ipfs):
        self.started, self.work = started, work
        self.ours, self.ref, self.ipfs = ours, ref, ipfs
        self.standin = None
        self._ours_on_standin = None

    def on_standin(self):
        if self._ours_on_standin is None:
            self.standin = StandinDaemon(self.started)
            directory = self.work / "standin"
            directory.mkdir(exist_ok=True)
            self._ours_on_standin = MfsServer(self.started, self.ours.binary, directory,
                                              self.ours.keys, self.standin).start()
            self._ours_on_standin.name = "mfs-sshd on the stand-in daemon"
        return self._ours_on_standin


class Keys:
    def __init__(self, directory):
        self.client = directory / "client_ed25519"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bench", "-f",
                        str(self.client)], check=True)
        self.public = (directory / "client_ed25519.pub").read_text()


def client_config(path, host_alias, port, user, keys):
    path.write_text(
        f"Host {host_alias}\n"
        "  HostName 127.0.0.1\n"
        f"  Port {port}\n"
        f"  User {user}\n"
        + client_options(keys.client) +
        # The same key exchange with both servers (libssh 0.10 has no post-quantum one), so that
        # the figures compare the servers, not the algorithms.
        "  KexAlgorithms curve25519-sha256\n")
    return path


class MfsServer:
    name = "mfs-sshd"

    def __init__(self, started, binary, directory, keys, ipfs):
        self.started, self.binary, self.dir, self.keys = started, binary, directory, keys
        self.ipfs = ipfs
        self.authorized_keys = directory / "authorized_keys"
        self.authorized_keys.write_text(keys.public)
        self.log_path = directory / "mfs-sshd.log"
        self.user = "user"
        self.process = None
        self.port = None
        self.peak_kib = 0

    def sample_peak(self):
        """Keeps the highest peak RSS seen, across restarts."""
        if self.process is not None and self.process.poll() is None:
            self.peak_kib = max(self.peak_kib, status_kib(self.process.pid, "VmHWM"))

    def args(self, port):
        return [self.binary, "--authorized-keys", str(self.authorized_keys),
                "--listen", f"127.0.0.1:{port}", "--ipfs-api", self.ipfs.api,
                "--root-dir", ROOT_DIR]

    def start(self):
        self.port = free_port()
        # Every store call's timing (connect, first byte, total) goes to the log, for test-d.
        env = dict(os.environ, MFS_SSHD_CALL_TIMES="1")
        with open(self.log_path, "ab") as log_file:
            self.process = self.started.popen(self.args(self.port), stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL, stderr=log_file,
                                              env=env)
        wait_listening(self.process, self.port, "mfs-sshd", self.log_path)
        self.ssh_config = client_config(self.dir / "ssh_config_mfs", "bench", self.port,
                                        self.user, self.keys)
        return self

    def stop(self):
        self.started.stop(self.process)

    def check_alive(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"mfs-sshd exited with {self.process.returncode}:\n"
                               + self.log_path.read_text(errors="replace")[-4000:])


class ReferenceSshd(reference_sshd.ReferenceSshd):
    """OpenSSH's sshd (tests/e2e/reference_sshd.py) with room for the many-sessions case. Every
    session runs /bin/sh with the same first prompt as mfs-sshd, so that both are driven the same
    way. Its host key is RSA 4096 like mfs-sshd's, so that both handshakes sign with the same kind
    of key."""

    # What a session runs; a subclass may serve subsystems instead.
    session_config = f"ForceCommand env PS1='{PROMPT}' ENV= /bin/sh\n"

    def __init__(self, started, directory, keys):
        super().__init__(directory, keys.public, host_key=("-t", "rsa", "-b", "4096"),
                         options="MaxSessions 1000\nMaxStartups 100:30:200\n"
                         + self.session_config, popen=started.popen, sh_as_login_shell=True)
        self.keys = keys

    def start(self):
        super().start()
        self.ssh_config = client_config(self.dir / "ssh_config_ref", "bench", self.port,
                                        self.user, self.keys)
        return self


class SftpServerSshd(ReferenceSshd):
    """The reference of the transfer cases: OpenSSH's sftp-server, onto a local disk."""

    name = "OpenSSH sshd with sftp-server"
    session_config = "Subsystem sftp /usr/lib/openssh/sftp-server\n"


class PlainSshd(ReferenceSshd):
    """The reference of the cases whose client runs a remote command (scp's old protocol): the
    command runs in the login shell, /bin/sh."""

    name = "OpenSSH sshd with its scp"
    session_config = ""


# ---- Cases ----

class Bench:
    def __init__(self, args, started, work):
        self.args, self.started, self.work = args, started, work
        self.results = []

    def client(self, server, case, *extra):
        return [str(self.args.client), "--port", str(server.port), "--user", server.user,
                "--key", str(server.keys.client), "--prompt", PROMPT, "--case", case, *extra]

    def run_client(self, server, case, *extra, timeout=300):
        out = subprocess.run(self.client(server, case, *extra), capture_output=True, text=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"{case} against {server.name} failed: {out.stderr[-4000:]}")
        return json.loads(out.stdout)

    def record(self, case, what, unit, ours, reference, ratio_of, goal, met, client, notes="",
               extra=None):
        entry = {"case": case, "what": what, "unit": unit, "client": client,
                 "ours": ours, "reference": reference, "goal": goal, "met": met,
                 "notes": notes}
        if ratio_of is not None:
            entry["ratio"] = ratio_of
        if extra:
            entry.update(extra)
        self.results.append(entry)
        verdict = "-" if met is None else "met" if met else "MISSED"
        log(f"  {case}: median ours {fmt_value(ours['median'], unit)}, reference "
            f"{fmt_value(reference['median'], unit)}, ratio {fmt_ratio(ratio_of)} "
            f"(rounds {fmt_spread(entry)}), goal {goal}: {verdict}")

    def record_rounds(self, case, what, unit, rounds, client, notes="", extra=None,
                      goal_of=None):
        """Figures of alternating rounds, each a pair (our samples, the reference's samples):
        each round's ratio of medians, the median of those as the case's ratio and their spread
        (min-max) beside it, which shows the noise; medians and p90 over all samples. The goal
        (GOALS[goal_of or case], none for a case that only informs) is met only when every
        round meets it."""
        goal = GOALS.get(goal_of or case)
        ours = summary([v for mine, _ in rounds for v in mine])
        reference = summary([v for _, theirs in rounds for v in theirs])
        round_ratios = [quantile(mine, 0.5) / quantile(theirs, 0.5) for mine, theirs in rounds]
        met = None if goal is None else all(meets(goal, r) for r in round_ratios)
        self.record(case, what, unit, ours, reference, quantile(round_ratios, 0.5),
                    goal_text(goal), met, client, notes,
                    {"round_ratios": [round(r, 4) for r in round_ratios], **(extra or {})})

    def record_failure(self, case, error):
        log(f"  {case} FAILED: {str(error)[-2000:]}")
        self.results.append({"case": case, "what": "the case did not complete", "unit": "s",
                             "client": "-", "ours": None, "reference": None,
                             "goal": goal_text(GOALS.get(case)), "met": False,
                             "notes": f"failed: {str(error)[-300:]}"})

    # -- connect-prompt --
    def connect_once(self, server):
        start = time.monotonic()
        process = self.started.popen(["ssh", "-F", str(server.ssh_config), "-tt", "bench"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        seen = b""
        fd = process.stdout.fileno()
        deadline = start + WAIT
        while PROMPT.encode() not in seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"no prompt from {server.name}: {seen!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise RuntimeError(f"{server.name} ended before the prompt: {seen!r} "
                                   f"{process.stderr.read()!r}")
            seen += chunk
        elapsed = time.monotonic() - start
        # The client is stopped at once: a shell on a terminal would not end at the end of input.
        self.started.stop(process)
        process.stdin.close()
        process.stdout.close()
        process.stderr.close()
        return elapsed

    @staticmethod
    def alternating(rounds, per_round, *measures):
        """For each of `rounds` rounds, a tuple with one list of `per_round` samples per
        measure, in the order given; the order in which they run is reversed every other round,
        so that no side always meets the machine in the same state."""
        result = []
        for index in range(rounds):
            order = list(range(len(measures)))
            if index % 2:
                order.reverse()
            measured = {i: [measures[i]() for _ in range(per_round)] for i in order}
            result.append(tuple(measured[i] for i in range(len(measures))))
        return result

    def case_connect_prompt(self, ours, ref):
        rounds = self.alternating(self.args.rounds, max(1, self.args.connect_runs // self.args.rounds),
                                  lambda: self.connect_once(ours), lambda: self.connect_once(ref))
        self.record_rounds("connect-prompt", "new SSH connection to the first prompt", "s", rounds,
                           "OpenSSH client (ssh -tt)")

    # -- tramp-connect --
    def tramp_env(self, server, **extra):
        """The environment for Emacs to reach `server` through TRAMP: an `ssh` first on PATH
        that reads the server's client configuration, and MFS_TRAMP_HOST."""
        bin_dir = self.work / "tramp-bin"
        if not bin_dir.exists():
            bin_dir.mkdir()
            (bin_dir / "ssh").write_text(
                '#!/bin/sh\nexec /usr/bin/ssh -F "$MFS_BENCH_SSH_CONFIG" "$@"\n')
            (bin_dir / "ssh").chmod(0o755)
            # TRAMP's scp method copies with scp, which reads the same configuration.
            (bin_dir / "scp").write_text(
                '#!/bin/sh\nexec /usr/bin/scp -F "$MFS_BENCH_SSH_CONFIG" "$@"\n')
            (bin_dir / "scp").chmod(0o755)
        config = self.work / f"tramp_ssh_config_{server.port}"
        if not config.exists():
            # TRAMP names the host itself, so the server's options go to every host name.
            text = server.ssh_config.read_text().replace("Host bench", "Host *")
            config.write_text(text)
        env = dict(os.environ)
        env.update({
            "PATH": f"{bin_dir}:{env.get('PATH', '/usr/bin:/bin')}",
            "HOME": str(self.work / "home"),
            "MFS_BENCH_SSH_CONFIG": str(config),
            "MFS_TRAMP_HOST": f"{server.user}@127.0.0.1#{server.port}",
            **extra,
        })
        (self.work / "home").mkdir(exist_ok=True)
        return env

    def tramp_once(self, server, present):
        env = self.tramp_env(server, MFS_TRAMP_PATHS=f"{present}:{MISSING_FOLDER}")
        out = subprocess.run(["emacs", "-Q", "--batch", "-l", str(HERE / "tramp_connect.el")],
                             env=env, capture_output=True, text=True, timeout=120)
        results = re.findall(r"^RESULT (\S+) (\S+)$", out.stdout, re.M)
        if out.returncode != 0 or results != [(present, "t"), (MISSING_FOLDER, "nil")]:
            raise RuntimeError(f"TRAMP against {server.name} failed ({out.returncode}): "
                               f"{out.stdout[-2000:]} {out.stderr[-2000:]}")
        return float(re.search(r"^ELAPSED (\S+)$", out.stdout, re.M).group(1))

    def case_tramp_connect(self, ours, ref):
        """Also against mfs-sshd on the stand-in daemon: TRAMP's set-up asks `test -d` about
        every folder of its remote path, each a store call, where /bin/sh only looks."""
        per_round = max(1, self.args.tramp_runs // self.args.rounds)
        on_standin = self.servers.on_standin()
        rounds = self.alternating(self.args.rounds, per_round,
                                  lambda: self.tramp_once(ours, "/tmp"),
                                  lambda: self.tramp_once(ref, "/tmp"),
                                  lambda: self.tramp_once(on_standin, "/tmp"))
        what = "Emacs TRAMP: cold connect, file-directory-p on a present and a missing folder"
        client = "Emacs TRAMP 2.5.3 over the OpenSSH client"
        self.record_rounds("tramp-connect", what, "s", [(a, b) for a, b, _ in rounds], client,
                           "timed inside Emacs, from the first file-directory-p to the last answer")
        self.record_rounds("tramp-connect stand-in", what + ", mfs-sshd on the stand-in daemon "
                           "that answers every store call at once", "s",
                           [(c, b) for _, b, c in rounds], client,
                           "the same rounds as tramp-connect: the difference is the daemon's time "
                           "for TRAMP's `test -d` calls", goal_of="tramp-connect")

    # -- echo-rtt --
    def case_echo_rtt(self, ours, ref):
        """Beside the two servers, the floor: the same line and answer through a bare
        pseudo-terminal pair, without SSH, measured in the same rounds."""
        per_round = max(1, self.args.echo_count // self.args.rounds)
        rounds, floor, paused = [], [], []
        for index in range(self.args.rounds):
            order = [ours, ref] if index % 2 == 0 else [ref, ours]
            got = {id(server): self.run_client(server, "echo-rtt", "--count", str(per_round))
                   ["samples"] for server in order}
            rounds.append((got[id(ours)], got[id(ref)]))
            floor.append(pty_round_trips(per_round))
            got = {id(server): self.run_client(server, "echo-rtt", "--count",
                                               str(max(1, per_round // 8)), "--interleave",
                                               "sleep 0.005; echo")["samples"]
                   for server in order}
            paused.append((got[id(ours)], got[id(ref)]))
        floor_ratios = [quantile(f, 0.5) / quantile(theirs, 0.5)
                        for f, (_, theirs) in zip(floor, rounds)]
        self.record_rounds("echo-rtt", f"one session, {per_round * self.args.rounds} x `echo x`, "
                           "line sent to the prompt after the answer", "s", rounds,
                           "libssh client (C++)",
                           f"floor (bare pty pair, no SSH, answered by a child process): median "
                           f"{fmt_value(quantile([v for f in floor for v in f], 0.5), 's')}, "
                           f"{min(floor_ratios):.2f}-{max(floor_ratios):.2f} of OpenSSH's",
                           {"floor": summary([v for f in floor for v in f]),
                            "floor_round_ratios": [round(r, 4) for r in floor_ratios]})
        self.record_rounds("echo-rtt after a pause", "as echo-rtt, each line 5 ms after the "
                           "last answer, as a person or TRAMP sends them", "s", paused,
                           "libssh client (C++)",
                           "the machine's idle cores take longer to wake than busy ones, for "
                           "both servers alike", goal_of="echo-rtt")

    # -- sessions-throughput --
    def throughput(self, ours, ref, fixture, rounds):
        def rate(server):
            out = self.run_client(server, "sessions-throughput", "--sessions",
                                  str(self.args.sessions), "--seconds",
                                  str(self.args.throughput_seconds), "--fixture", str(fixture))
            return out["commands"] / out["seconds"]
        return self.alternating(rounds, 1, lambda: rate(ours), lambda: rate(ref))

    def case_sessions_throughput(self, ours, ref):
        rounds = self.throughput(ours, ref, FIXTURE, self.args.throughput_rounds)
        self.record_rounds("sessions-throughput",
                           f"{self.args.sessions} sessions on one connection, the TRAMP set-up "
                           f"lines in a loop for {self.args.throughput_seconds:g} s",
                           "commands/s", rounds, "libssh client (C++)",
                           "p90 is the 90th percentile of the rounds' rates; higher is better")

    def case_sessions_throughput_no_store(self, ours, ref):
        """The same without the `test -d` lines, whose every answer waits for the IPFS daemon:
        what the server itself carries."""
        fixture = self.work / "tramp-setup-without-test-d.txt"
        fixture.write_text("".join(line for line in FIXTURE.read_text().splitlines(True)
                                   if not line.startswith("test -d ")))
        rounds = self.throughput(ours, ref, fixture, 1)
        self.record_rounds("sessions-throughput-no-store",
                           "as sessions-throughput, without the `test -d` lines (no IPFS daemon "
                           "call)", "commands/s", rounds, "libssh client (C++)",
                           "one round; shows the server's own share beside the daemon's")

    # -- many-sessions --
    def many_once(self, server, count):
        process = self.started.popen(self.client(server, "many-sessions", "--sessions",
                                                 str(count)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = process.stdout.readline()
        if not line:
            raise RuntimeError(f"many-sessions against {server.name}: {process.stderr.read()}")
        out = json.loads(line)
        if server.process.poll() is not None:
            process.stdin.close()
            process.wait(timeout=60)
            raise RuntimeError(f"{server.name} exited with {server.process.returncode} with "
                               f"{out['answered']} of {count} sessions answered")
        if isinstance(server, MfsServer):
            server.sample_peak()
            out["rss_kib"] = status_kib(server.process.pid, "VmRSS")
            out["processes"] = 1
            out["threads"] = len(os.listdir(f"/proc/{server.process.pid}/task"))
        else:
            out["rss_kib"], out["processes"] = tree_rss_kib(server.process.pid)
        process.stdin.write("\n")
        process.stdin.close()
        process.wait(timeout=120)
        self.started.stop(process)
        process.stdout.close()
        process.stderr.close()
        return out

    def case_many_sessions(self, ours, ref):
        count = self.args.many
        runs = {"ours": [], "ref": []}
        for _ in range(self.args.many_rounds):
            runs["ours"].append(self.many_once(ours, count))
            runs["ref"].append(self.many_once(ref, count))
            # Let the sessions of the last round end before the next round opens more.
            time.sleep(1)
        a = summary([r["seconds"] for r in runs["ours"]])
        b = summary([r["seconds"] for r in runs["ref"]])
        answered = min(r["answered"] for r in runs["ours"])
        rss_mib = max(r["rss_kib"] for r in runs["ours"]) / 1024
        ref_rss_mib = max(r["rss_kib"] for r in runs["ref"]) / 1024
        met = answered == count and rss_mib <= 64
        self.record("many-sessions",
                    f"{count} sessions opened on one connection, each answering `echo x`", "s",
                    a, b, a["median"] / b["median"], "all answer, RSS <= 64 MiB", met,
                    "libssh client (C++)",
                    f"answered {answered}/{count}; mfs-sshd RSS with all open {rss_mib:.1f} MiB "
                    f"({max(r['threads'] for r in runs['ours'])} threads); reference "
                    f"{min(r['answered'] for r in runs['ref'])}/{count}, "
                    f"{ref_rss_mib:.0f} MiB in {max(r['processes'] for r in runs['ref'])} "
                    "processes",
                    {"answered": answered, "asked": count, "rss_mib": rss_mib,
                     "reference_answered": min(r["answered"] for r in runs["ref"]),
                     "reference_rss_mib": ref_rss_mib})

    # -- startup --
    def startup_once(self, ours):
        port = free_port()
        with open(self.work / "startup.log", "ab") as log_file:
            start = time.monotonic()
            process = self.started.popen(ours.args(port), stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log_file)
            wait_listening(process, port, "mfs-sshd", self.work / "startup.log", poll=0.001)
            elapsed = time.monotonic() - start
        self.started.stop(process)
        return elapsed

    def genrsa_once(self):
        start = time.monotonic()
        subprocess.run(["openssl", "genrsa", "-out", "/dev/null", "4096"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        return time.monotonic() - start

    def case_startup(self, ours):
        rounds = self.alternating(self.args.rounds,
                                  max(1, self.args.startup_runs // self.args.rounds),
                                  lambda: self.startup_once(ours), self.genrsa_once)
        self.record_rounds("startup", "start to listening, beside `openssl genrsa 4096`", "s",
                           rounds, "-",
                           "RSA key generation takes a random time (0.3 to 3 s here), so a round's "
                           "ratio of medians moves with the luck of its key searches")

    # -- store-stream --
    def case_store_stream(self):
        out = subprocess.run([str(HERE / "store-stream"), str(self.args.store_mib)],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(f"store-stream failed: {out.stderr[-4000:]}")
        rows = {}
        for line in out.stdout.splitlines():
            found = re.match(r"^(store Set|store Get|curl write|curl read)\s+\d+\s+(\S+)\s+(\S+)"
                             r"\s+(\S+)", line)
            if found:
                rows[found.group(1)] = {"seconds": float(found.group(2)),
                                        "mib_per_s": float(found.group(3)),
                                        "peak_rss_mib": float(found.group(4))}
        if len(rows) != 4:
            raise RuntimeError(f"store-stream printed no table:\n{out.stdout}")
        rss = max(rows["store Set"]["peak_rss_mib"], rows["store Get"]["peak_rss_mib"])
        for kind, curl in (("Set", "curl write"), ("Get", "curl read")):
            ours, ref = rows[f"store {kind}"], rows[curl]
            self.record(f"store-stream {kind}",
                        f"Set/Get of {self.args.store_mib} MiB through the store, beside curl",
                        "s", {"median": ours["seconds"], "p90": None, "n": 3},
                        {"median": ref["seconds"], "p90": None, "n": 3},
                        ours["seconds"] / ref["seconds"], "RSS <= 32 MiB", rss <= 32,
                        "the store in bench/filestore_stream_bench (via bench/store-stream)",
                        f"peak RSS of the store process {ours['peak_rss_mib']:.1f} MiB "
                        f"(curl {ref['peak_rss_mib']:.1f} MiB); median of 3 rounds",
                        {"rss_mib": ours["peak_rss_mib"]})


# ---- The table ----

def fmt_value(value, unit):
    if value is None:
        return "-"
    if unit == "s":
        if value < 0.001:
            return f"{value * 1e6:.0f} us"
        return f"{value * 1000:.2f} ms" if value < 1 else f"{value:.3f} s"
    return f"{value:.0f}"


def fmt_summary(entry, key):
    value = entry.get(key)
    if not isinstance(value, dict):
        return "-", "-"
    return fmt_value(value["median"], entry["unit"]), fmt_value(value["p90"], entry["unit"])


def fmt_ratio(ratio):
    return "-" if ratio is None else f"{ratio:.2f}"


def fmt_spread(entry):
    """The rounds' ratios as min-max and their count."""
    ratios = entry.get("round_ratios")
    if not ratios:
        return "-"
    return f"{min(ratios):.2f}-{max(ratios):.2f} x{len(ratios)}"


def print_table(results, peak_rss_mib, reference):
    header = ["case", "ours p50", "ours p90", "ref p50", "ref p90", "ours/ref", "rounds",
              "goal", "met"]
    rows = []
    for entry in results:
        a50, a90 = fmt_summary(entry, "ours")
        b50, b90 = fmt_summary(entry, "reference")
        rows.append([entry["case"], a50, a90, b50, b90, fmt_ratio(entry.get("ratio")),
                     fmt_spread(entry), entry["goal"], "-" if entry["met"] is None else
                     "yes" if entry["met"] else "NO"])
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print()
    for entry in results:
        note = entry.get("notes")
        print(f"{entry['case']}: {entry['what']}; client: {entry['client']}"
              + (f"; {note}" if note else ""))
    print()
    print(f"reference: {reference['server']}, sessions in /bin/sh through "
          f"\"{reference['session']}\" (login shell {reference['login_shell']}); host keys "
          f"{reference['host_key']}; key exchange {reference['key_exchange']}")
    print(f"peak RSS of mfs-sshd over the whole run: {peak_rss_mib:.1f} MiB")


def reference_description(ref):
    version = subprocess.run([reference_sshd.SSHD, "-V"], capture_output=True, text=True).stderr
    return {"server": version.strip().splitlines()[0] if version.strip() else "sshd",
            "user": ref.user, "login_shell": ref.login_shell,
            "session": f"ForceCommand env PS1='{PROMPT}' ENV= /bin/sh",
            "host_key": "RSA 4096, like mfs-sshd's", "key_exchange": "curve25519-sha256 (both)"}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def machine():
    """Where the figures come from: the cores this run may use (taskset narrows them) beside
    the machine's, the CPU model and the load when the run began."""
    return {"cores": len(os.sched_getaffinity(0)), "machine_cores": os.cpu_count(),
            "cpu": cpu_model(), "load_average": [round(v, 2) for v in os.getloadavg()],
            "kernel": platform.release(), "python": platform.python_version(),
            "ssh": subprocess.run(["ssh", "-V"], capture_output=True, text=True).stderr.strip()}


def machine_line(where):
    return (f"machine: {where['cores']} of {where['machine_cores']} cores, {where['cpu']}, "
            f"load average {' '.join(str(v) for v in where['load_average'])} at the start, "
            f"kernel {where['kernel']}; other work on the machine adds noise, so compare ratios "
            "of one run's alternating rounds, not figures of different runs")


def registered_cases():
    """The cases of CASE_MODULES: name -> function(bench, servers)."""
    sys.path.insert(0, str(HERE))
    cases = {}
    for name in CASE_MODULES:
        cases.update(__import__(name).CASES)
    return cases


BUILT_IN_CASES = ["startup", "connect-prompt", "tramp-connect", "echo-rtt",
                  "sessions-throughput", "sessions-throughput-no-store", "many-sessions"]


def main():
    registered = registered_cases()
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--binary", required=True, help="the mfs-sshd to measure")
    parser.add_argument("--client", required=True, help="bench/ssh_client_bench, built")
    parser.add_argument("--json", help="write the figures to this file as JSON")
    parser.add_argument("--cases", default=",".join(BUILT_IN_CASES + list(registered)
                                                    + ["store-stream"]))
    parser.add_argument("--rounds", type=int, default=5,
                        help="alternating rounds of each compared case")
    parser.add_argument("--connect-runs", type=int, default=50)
    parser.add_argument("--tramp-runs", type=int, default=10)
    parser.add_argument("--echo-count", type=int, default=2000)
    parser.add_argument("--test-d-count", type=int, default=200)
    parser.add_argument("--sessions", type=int, default=50)
    parser.add_argument("--throughput-seconds", type=float, default=5)
    parser.add_argument("--throughput-rounds", type=int, default=2)
    parser.add_argument("--many", type=int, default=500)
    parser.add_argument("--many-rounds", type=int, default=1)
    parser.add_argument("--startup-runs", type=int, default=15)
    parser.add_argument("--store-mib", type=int, default=128)
    parser.add_argument("--tree-files", type=int, default=1200,
                        help="files in the tree of the tree-up and tree-down cases")
    parser.add_argument("--tree-rounds", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = parser.parse_args()
    args.client = pathlib.Path(args.client)
    cases = args.cases.split(",")
    for case in cases:
        if case not in BUILT_IN_CASES + list(registered) + ["store-stream"]:
            raise SystemExit(f"unknown case {case}")

    where = machine()
    log(machine_line(where))
    mark_run()
    started = Started()
    work = pathlib.Path(tempfile.mkdtemp(prefix="mfs-bench."))
    ipfs = None
    began = time.monotonic()
    bench = Bench(args, started, work)
    ours = None
    try:
        log(f"work folder {work}")
        keys = Keys(work)
        log("starting the development IPFS daemon")
        ipfs = Ipfs(started, work / "ipfs")
        ipfs.mkdir(f"{ROOT_DIR}/tmp")
        ours = MfsServer(started, args.binary, work, keys, ipfs)
        ref = ReferenceSshd(started, work, keys)
        if "startup" in cases:
            log("case startup")
            bench.case_startup(ours)
        ours.start()
        ref.start()
        servers = Servers(started, work, ours, ref, ipfs)
        bench.servers = servers
        for case in cases:
            if case in ("startup", "store-stream"):
                continue
            log(f"case {case}")
            try:
                if case in registered:
                    registered[case](bench, servers)
                else:
                    getattr(bench, "case_" + case.replace("-", "_"))(ours, ref)
            except (RuntimeError, OSError, subprocess.TimeoutExpired,
                    json.JSONDecodeError) as error:
                bench.record_failure(case, error)
            ours.sample_peak()
            # A server that died in a case is reported and started again for the next one.
            for server in (ours, ref):
                if server.process.poll() is not None:
                    bench.results[-1]["notes"] += (f"; {server.name} exited with "
                                                   f"{server.process.returncode} during the case")
                    bench.results[-1]["met"] = False
                    log(f"  {server.name} exited with {server.process.returncode}; restarting it")
                    server.start()
        peak = max(ours.peak_kib, status_kib(ours.process.pid, "VmHWM")) / 1024
        if "store-stream" in cases:
            log("case store-stream (bench/store-stream)")
            try:
                bench.case_store_stream()
            except (RuntimeError, OSError, subprocess.TimeoutExpired) as error:
                bench.record_failure("store-stream", error)
    finally:
        started.stop_all()
        if ipfs is not None:
            ipfs.stop()
        # Whatever the run started and did not stop, its clients' children included.
        left = stop_leftovers("scripts/bench")
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    elapsed = time.monotonic() - began
    reference = reference_description(ref)
    print(machine_line(where))
    print()
    print_table(bench.results, peak, reference)
    print(f"whole run: {elapsed:.0f} s on {len(os.sched_getaffinity(0))} cores")
    if args.json:
        report = {"machine": where, "seconds": elapsed, "binary": args.binary,
                  "reference": reference, "mfs_sshd_peak_rss_mib": peak,
                  "cases": bench.results}
        pathlib.Path(args.json).write_text(json.dumps(report, indent=2) + "\n")
        print(f"figures written to {args.json}")
    if left:
        print(f"{left} processes of this run were left running, and are stopped now")
        sys.exit(1)


if __name__ == "__main__":
    main()
