"""A seeded soak of the file mode: random hostile shell lines and SFTP packets (hostile_input.py)
against a fresh server and the real daemon, then the checks that matter: the server still takes
a login and answers, no sanitizer reported anything, and the site's files, written before the
soak, are as they were (read back through the daemon's RPC API).

It runs only when asked to (MFS_SOAK_SECONDS, or in the sanitized run with the address
sanitizer, for a few seconds); scripts/soak runs it longer:
    scripts/soak --binary build-asan/mfs-sshd --seconds 600 [--seed N] [--cases N]
A failure prints the seed and the input that came last; the same seed replays it."""
import glob
import os
import random
import time

import paramiko
import pytest

from conftest import WAIT, open_shell
from hostile_input import PLAY, Grammar, Packets
from test_sftp import Mfs

SANITIZED = os.environ.get("MFS_SSHD_SANITIZED")
SECONDS = float(os.environ.get("MFS_SOAK_SECONDS") or (4 if SANITIZED == "address" else 0))
CASES = int(os.environ.get("MFS_SOAK_CASES") or 1_000_000)
SEED = int(os.environ.get("MFS_SOAK_SEED") or random.SystemRandom().randrange(2**32))
# How long one line or packet may keep the server busy before the soak moves on.
STEP_WAIT = 8 if SANITIZED else 5

SITE = {
    "/site/index.html": b"<h1>site</h1>\n",
    "/site/css/style.css": b"body { margin: 0 }\n" * 50,
    "/site/odd name \u00fc.txt": b"",
    "/site/blob.bin": bytes(range(256)) * 1200,
}

pytestmark = pytest.mark.skipif(SECONDS <= 0, reason="soak runs only when asked to")


def tree(mfs, path):
    """Every file below `path` with its contents, through the RPC API."""
    found = {}
    for name in mfs.names(path):
        child = path + "/" + name
        if mfs.stat(child)["Type"] == "directory":
            found.update(tree(mfs, child))
        else:
            found[child] = mfs.read(child)
    return found


def sanitizer_reports(pid):
    """The report files of the server's process, when the sanitizers write to files."""
    reports = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in os.environ.get(variable, "").split(":"):
            if option.startswith("log_path="):
                reports += glob.glob(f"{option[len('log_path='):]}.{pid}*")
    return reports


class ShellDriver:
    """A terminal session that takes hostile lines; after each one a marker command shows that
    the session reads on. A session the line ended (or stalled) is replaced by a fresh one."""

    def __init__(self, server):
        self.server = server
        self.transport = None
        self.session = None
        self.count = 0
        self.replaced = 0

    def open(self):
        self.close()
        self.transport = self.server.transport()
        self.session = open_shell(self.transport)
        # The prompt shows the folder: a marker tells that the session is in PLAY.
        self.session.send(f"mkdir -p {PLAY}; cd {PLAY} </dev/null; echo soak-''ready\n".encode())
        self.session.read_until(b"soak-ready\r\n")

    def close(self):
        if self.transport is not None:
            self.transport.close()
        self.transport = self.session = None

    def send(self, line):
        if self.session is None:
            self.open()
        self.count += 1
        marker = f"soak-{self.count}"
        try:
            # Ctrl-C after the line stops what waits for the terminal's input (cat, read).
            self.session.send(line.encode("utf-8", "surrogateescape") + b"\n\x03")
            self.session.send(f"echo soak-''{self.count}\n".encode())
            self.wait_for(f"{marker}\r\n".encode())  # the typed line echoes as soak-''N
        except (AssertionError, OSError, EOFError, paramiko.SSHException):
            # The line ended the session (exit, set -e), left it waiting for the rest of a
            # construct, or keeps it busy: the next line gets a fresh session.
            self.replaced += 1
            self.close()

    def wait_for(self, expected):
        """Reads until `expected`, keeping only the output's tail; at most STEP_WAIT seconds."""
        channel = self.session.channel
        seen, deadline = b"", time.monotonic() + STEP_WAIT
        while expected not in seen:
            left = deadline - time.monotonic()
            assert left > 0, "the session keeps busy"
            channel.settimeout(left)
            try:
                chunk = channel.recv(1 << 16)
            except TimeoutError:
                chunk = None
            assert chunk is not None, "the session keeps busy"
            if chunk == b"":
                raise EOFError("the session ended")
            seen = seen[-len(expected):] + chunk
            # A line left open takes the marker as more of itself: the session waits for the
            # rest ("> "), which this soak does not send.
            assert not seen.endswith(b"\r\n> "), "the session waits for the rest of a line"


class SftpDriver:
    """An SFTP channel that takes random packets, replaced once the server ends it (as it must
    after garbage)."""

    def __init__(self, server, packets):
        self.server, self.packets = server, packets
        self.transport = self.channel = None

    def open(self):
        self.close()
        self.transport = self.server.transport()
        self.channel = self.transport.open_session(timeout=WAIT)
        self.channel.invoke_subsystem("sftp")
        self.channel.settimeout(STEP_WAIT)
        self.channel.sendall(b"\0\0\0\x05\x01\0\0\0\x03")
        self.read_packet()

    def close(self):
        if self.transport is not None:
            self.transport.close()
        self.transport = self.channel = None

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.channel.recv(n - len(data))
            if not chunk:
                raise EOFError("the server ended the channel")
            data += chunk
        return data

    def read_packet(self):
        length = int.from_bytes(self.read_exactly(4), "big")
        return self.read_exactly(length)

    def send(self, rng):
        if self.channel is None:
            self.open()
        try:
            if rng.random() < 0.03:
                self.channel.sendall(self.packets.garbage())
                self.close()
                return
            self.channel.sendall(self.packets.packet())
            # A cut-off or unknown packet may get no answer of its own: a REALPATH after it
            # does, once the server has read on.
            self.channel.sendall(b"\0\0\0\x0a\x10\xff\xff\xff\xff\0\0\0\x01.")
            while True:
                reply = self.read_packet()
                self.packets.remember(reply)
                if reply[:5] in (b"\x68\xff\xff\xff\xff", b"\x65\xff\xff\xff\xff"):
                    break
        except (OSError, EOFError, paramiko.SSHException):
            self.close()  # the server ended a stream it could not read on


def test_hostile_shell_lines_and_sftp_packets_leave_the_server_serving_and_the_site_whole(
        start_server, ipfs_daemon):
    print(f"soak seed {SEED}, {SECONDS} s, at most {CASES} cases")
    server = start_server(extra_args=["--files"])
    mfs = Mfs(ipfs_daemon.api, server.root_dir)
    for path, data in SITE.items():
        mfs.write(path, data)
    mfs.call("files/mkdir", PLAY, parents="true")
    rng = random.Random(SEED)
    grammar, packets = Grammar(rng), Packets(rng)
    shell, sftp = ShellDriver(server), SftpDriver(server, packets)
    deadline = time.monotonic() + SECONDS
    cases, last = 0, None
    try:
        while cases < CASES and time.monotonic() < deadline:
            cases += 1
            assert server.process.poll() is None, f"the server died after {last!r}"
            if rng.random() < 0.5:
                last = grammar.hostile_line()
                shell.send(last)
            else:
                last = "an SFTP packet"
                sftp.send(rng)
        shell.close()
        sftp.close()
        assert server.process.poll() is None, f"the server died after {last!r}"

        # A login still works, in the shell and over SFTP, and the site is whole.
        t = server.transport()
        try:
            session = open_shell(t)
            session.send(b"cat /site/index.html\n")
            session.read_until(b"\r\n<h1>site</h1>\r\n")
            client = paramiko.SFTPClient.from_transport(server.transport())
            assert sorted(client.listdir("/site")) == ["blob.bin", "css", "index.html",
                                                       "odd name \u00fc.txt"]
            client.close()
        finally:
            t.close()
        assert tree(mfs, "/site") == SITE
        assert sanitizer_reports(server.pid) == []
    except AssertionError as failure:
        raise AssertionError(f"seed {SEED}, case {cases}: {failure}") from failure
    print(f"soak seed {SEED}: {cases} cases, {shell.count} shell lines "
          f"({shell.replaced} ended or stalled their session)")
