"""Fixtures shared by the end-to-end tests: the development IPFS daemon and the server."""
import os
import pathlib
import re
import subprocess
import time

import pytest

# Tests import these from here as well.
from loopback import client_options, free_port, listening, listening_sockets, stop  # noqa: F401
from leftovers import mark_run, stop_leftovers

# Every process the tests start carries this run's mark: whichever is still there once the last
# fixture has stopped what it started is named, stopped, and fails the run.
mark_run()


def pytest_sessionfinish(session, exitstatus):
    if stop_leftovers("tests/e2e") and exitstatus == 0:
        session.exitstatus = 1

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The daemon the tests run against: MFS_E2E_DAEMON=kubo (the default) or js-ipfs. Both folders
# hold a start and a stop script of the same form.
DAEMON = os.environ.get("MFS_E2E_DAEMON", "kubo")
DAEMON_TOOLS = {"kubo": "kubo", "js-ipfs": "ipfs-dev"}
if DAEMON not in DAEMON_TOOLS:
    raise pytest.UsageError(f"MFS_E2E_DAEMON={DAEMON!r}: use one of {sorted(DAEMON_TOOLS)}")
TOOLS = ROOT / "tools" / DAEMON_TOOLS[DAEMON]


class IpfsDaemon:
    """The chosen IPFS daemon on a free loopback port with a fresh repository."""

    def __init__(self, repo):
        self.repo = repo
        self.pid = None
        self.port = None

    @property
    def api(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        args = [str(TOOLS / "start"), "--repo", str(self.repo)]
        if self.port is not None:
            args += ["--api", self.api]
        out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=180)
        pid, port, _ = out.stdout.split()
        self.pid, self.port = int(pid), int(port)

    def stop(self):
        if self.pid is not None:
            subprocess.run([str(TOOLS / "stop"), str(self.pid)], check=False, timeout=30)
            self.pid = None


@pytest.fixture(scope="session")
def ipfs_daemon(tmp_path_factory):
    daemon = IpfsDaemon(tmp_path_factory.mktemp("ipfs-repo"))
    daemon.start()
    yield daemon
    daemon.stop()


@pytest.fixture(scope="session")
def server_binary():
    path = os.environ.get("MFS_SSHD_BINARY", str(ROOT / "build" / "mfs-sshd"))
    assert os.access(path, os.X_OK), f"server binary missing: {path}"
    return path


# ---- The SSH server ----

# How long the helpers wait for something the server is expected to do at once. It only guards
# against a hang; no test measures time with it.
WAIT = 60

# The prompt every session starts with.
PROMPT = b"user@host:/# "


def tsan_thread_to_come(threads):
    """A TSan build starts a thread of its own, and keeps it, when the program makes its first
    thread: 1 while a server is still on its first thread alone, else 0 (start-up's key searches
    may have made threads already)."""
    return 1 if os.environ.get("MFS_SSHD_SANITIZED") == "thread" and threads == 1 else 0


class SshKeys:
    """Client keys made with ssh-keygen: `client` is authorized, `stranger` is not."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        for name in ("client", "stranger"):
            path = self.dir / name
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name,
                            "-f", str(path)], check=True)
        self.client = self.dir / "client"
        self.stranger = self.dir / "stranger"

    def public(self, name="client"):
        return (self.dir / f"{name}.pub").read_text()

    def fingerprint(self, name="client"):
        out = subprocess.run(["ssh-keygen", "-lf", str(self.dir / f"{name}.pub")],
                             check=True, capture_output=True, text=True).stdout
        return out.split()[1]


class SshServer:
    """mfs-sshd on a free loopback port against the session's IPFS daemon, with its log collected
    in a file and an ssh_config (Host "mfs") for the OpenSSH client."""

    def __init__(self, binary, directory, ipfs_api, keys, authorized_keys=None, args=None,
                 extra_args=()):
        self.binary = binary
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.keys = keys
        self.host = "127.0.0.1"
        self.ipfs_api = ipfs_api
        self.authorized_keys = self.dir / "authorized_keys"
        self.authorized_keys.write_text(keys.public() if authorized_keys is None else authorized_keys)
        self.log_path = self.dir / "server.log"
        self.ssh_config = self.dir / "ssh_config"
        self.args = self.own_args = []
        self.use_port(free_port())
        self.own_args += list(extra_args)
        if args is not None:
            self.args = args
        self.process = None

    def use_port(self, port):
        """Listens on `port`: the flags, the root folder named after it, and the ssh_config."""
        self.port = port
        self.root_dir = f"/mfs-sshd-test-{self.port}"
        self.ssh_config.write_text(
            "Host mfs\n"
            f"  HostName {self.host}\n"
            f"  Port {self.port}\n"
            "  User anyone\n"
            + client_options(self.keys.client))
        # In place, keeping flags that a test added after them.
        self.own_args[:8] = [
            "--authorized-keys", str(self.authorized_keys),
            "--listen", f"{self.host}:{self.port}",
            "--ipfs-api", self.ipfs_api,
            "--root-dir", self.root_dir,
        ]

    @property
    def runs_itself(self):
        """Whether the server runs with the flags made here, not behind a wrapper (strace,
        systemd-run) with flags of a test's own."""
        return self.args is self.own_args

    @property
    def pid(self):
        return self.process.pid

    def start(self):
        """Starts the server and waits until it listens. Other programs on this machine pick free
        ports too, and one may bind the chosen port while the server makes its host key; the
        server then moves to another port (with the flags of its own making)."""
        for _ in range(5):
            mark = self.log_path.stat().st_size if self.log_path.exists() else 0
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen([self.binary, *self.args],
                                                stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=log)
            if self.wait_until_listening():
                self.idle_threads = self.threads()
                self.idle_descriptors = self.descriptors()
                return self
            if not (self.runs_itself and "bind: address already in use" in self.log()):
                raise RuntimeError(f"mfs-sshd exited with {self.process.returncode}:\n{self.log()}")
            os.truncate(self.log_path, mark)
            self.use_port(free_port())
        raise RuntimeError(f"mfs-sshd found no free port:\n{self.log()}")

    def wait_until_listening(self):
        """True once the server listens on its port; False when it exits first."""
        deadline = time.monotonic() + WAIT
        while not self.holds_listening_socket():
            if self.process.poll() is not None:
                return False
            if time.monotonic() > deadline:
                raise RuntimeError(f"mfs-sshd does not listen on {self.port}:\n{self.log()}")
            time.sleep(0.05)
        return True

    def holds_listening_socket(self):
        """Whether the port's listening socket is the server's own. With a wrapper in front of
        the server (strace, systemd-run) whose descriptors are not the server's, any listener on
        the port counts."""
        sockets = listening_sockets(self.port)
        if not self.runs_itself:
            return bool(sockets)
        try:
            held = {os.readlink(f"/proc/{self.pid}/fd/{fd}") for fd in self.descriptors()}
        except FileNotFoundError:
            return False
        return any(f"socket:[{inode}]" in held for inode in sockets)

    def stop(self):
        if self.process is not None:
            stop(self.process)

    # ---- the log ----

    def log(self):
        return self.log_path.read_text(errors="replace")

    def mark(self):
        """A position in the log; lines after it are what happens next."""
        return len(self.log_path.read_bytes())

    def lines(self, since=0):
        """The log's complete messages after `since`, without the date and time. A line still
        being written (a long one can be read half-way) is left for the next call."""
        text = self.log_path.read_bytes()[since:]
        text = text[:text.rfind(b"\n") + 1].decode(errors="replace")
        return [re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line) for line in text.splitlines()]

    def wait_for_log(self, pattern, since=0):
        """Waits until a message after `since` matches the regular expression; returns the match."""
        deadline = time.monotonic() + WAIT
        while True:
            for line in self.lines(since):
                found = re.search(pattern, line)
                if found:
                    return found
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line matches {pattern!r}:\n{self.log()}")
            time.sleep(0.05)

    def wait_for_count(self, pattern, count, since=0):
        """Waits until `count` messages after `since` match the regular expression; returns them."""
        deadline = time.monotonic() + WAIT
        while True:
            found = [line for line in self.lines(since) if re.search(pattern, line)]
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(found)} of {count} log lines match {pattern!r}:\n"
                                     f"{self.log()}")
            time.sleep(0.02)

    # ---- clients ----

    def ssh_command(self, *args, identities=None):
        """The OpenSSH client's command line for this server; add options and a remote command.
        `identities` (key paths) replaces the authorized client key."""
        config = self.ssh_config
        if identities is not None:
            lines = [line for line in self.ssh_config.read_text().splitlines()
                     if "IdentityFile" not in line]
            lines += [f"  IdentityFile {path}" for path in identities]
            config = self.dir / f"ssh_config-{len(list(self.dir.glob('ssh_config-*')))}"
            config.write_text("\n".join(lines) + "\n")
        return ["ssh", "-F", str(config), *args, "mfs"]

    def terminal(self, *args):
        """An interactive OpenSSH session with a remote terminal."""
        return Terminal(self.ssh_command("-tt", *args))

    def transport(self, user="anyone", key=None):
        """An authenticated paramiko transport."""
        import paramiko
        t = paramiko.Transport((self.host, self.port))
        t.start_client(timeout=WAIT)
        t.auth_publickey(user, key or paramiko.Ed25519Key.from_private_key_file(str(self.keys.client)))
        return t

    # ---- what the process holds ----

    def descriptors(self):
        return sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int)

    def threads(self):
        return len(os.listdir(f"/proc/{self.pid}/task"))

    def free_descriptors(self, count):
        """The `count` lowest descriptor numbers the server has free: with the soft limit just
        above the last of them, exactly these are left for what it opens next."""
        used = {int(fd) for fd in self.descriptors()}
        free = (n for n in range(len(used) + count) if n not in used)
        return [next(free) for _ in range(count)]

    def settle(self):
        """Waits until every earlier session's command loop has ended (and logged its last line),
        so that what a test logs next is its own: the server is back to the threads it had when
        it started listening, plus the thread that a TSan build starts beside the program's first
        thread and keeps."""
        idle = self.idle_threads + tsan_thread_to_come(self.idle_threads)
        deadline = time.monotonic() + WAIT
        while self.threads() > idle or self.descriptors() != self.idle_descriptors:
            assert time.monotonic() < deadline, "earlier sessions do not end"
            time.sleep(0.02)


class Terminal:
    """The OpenSSH client with a remote terminal (ssh -tt), driven through pipes."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.pending = b""

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def read_until(self, expected):
        """Everything the session printed up to and including `expected` (bytes)."""
        import select
        deadline = time.monotonic() + WAIT
        fd = self.process.stdout.fileno()
        while expected not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError(f"no {expected!r} in the output: {self.pending!r}")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"output ended before {expected!r}: {self.pending!r}")
            self.pending += chunk
        end = self.pending.index(expected) + len(expected)
        seen, self.pending = self.pending[:end], self.pending[end:]
        return seen

    def close(self):
        """Ends the client's input and waits for the client; returns its exit status."""
        self.process.stdin.close()
        self.process.stdout.read()
        status = self.process.wait(timeout=WAIT)
        self.process.stderr.close()
        self.process.stdout.close()
        return status


class RawSession:
    """A paramiko session channel whose requests are sent as raw messages, with every reply the
    channel gets recorded ("S" success, "F" failure) instead of paramiko's own handling (which
    closes the channel on a failure)."""

    def __init__(self, transport):
        import paramiko.common as common
        self.transport = transport
        self.replies = []
        if not getattr(transport, "_mfs_replies", None):
            table = dict(transport._channel_handler_table)
            for kind, mark in ((common.MSG_CHANNEL_SUCCESS, "S"), (common.MSG_CHANNEL_FAILURE, "F")):
                table[kind] = lambda channel, m, mark=mark: channel._mfs_reply(mark)
            transport._channel_handler_table = table
            transport._mfs_replies = True
        self.channel = transport.open_session(timeout=WAIT)
        self.channel._mfs_reply = self._reply
        self.pending = b""

    def _reply(self, mark):
        self.replies.append(mark)

    def request(self, kind, payload=b"", want_reply=True):
        import paramiko
        from paramiko.common import cMSG_CHANNEL_REQUEST
        m = paramiko.Message()
        m.add_byte(cMSG_CHANNEL_REQUEST)
        m.add_int(self.channel.remote_chanid)
        m.add_string(kind)
        m.add_boolean(want_reply)
        m.add_bytes(payload)
        self.transport._send_user_message(m)

    def wait_replies(self, count):
        deadline = time.monotonic() + WAIT
        while len(self.replies) < count:
            assert time.monotonic() < deadline, f"replies so far: {self.replies}"
            time.sleep(0.01)
        return self.replies

    def send(self, data):
        self.channel.sendall(data)

    def read_until(self, expected):
        self.channel.settimeout(WAIT)
        while expected not in self.pending:
            chunk = self.channel.recv(65536)
            if not chunk:
                raise AssertionError(f"channel ended before {expected!r}: {self.pending!r}")
            self.pending += chunk
        end = self.pending.index(expected) + len(expected)
        seen, self.pending = self.pending[:end], self.pending[end:]
        return seen

    def read_to_end(self):
        """Everything up to the channel's end."""
        self.channel.settimeout(WAIT)
        while True:
            chunk = self.channel.recv(65536)
            if not chunk:
                seen, self.pending = self.pending, b""
                return seen
            self.pending += chunk


def ssh_string(data):
    import struct
    return struct.pack(">I", len(data)) + data


def pty_req_payload(term=b"xterm", width=80, height=24):
    import struct
    return ssh_string(term) + struct.pack(">IIII", width, height, 0, 0) + ssh_string(b"")


def open_shell(t):
    """A session with a terminal and its shell on the transport, read up to its first prompt."""
    session = RawSession(t)
    session.request("pty-req", pty_req_payload())
    session.request("shell")
    session.read_until(PROMPT)
    return session


@pytest.fixture(scope="session")
def ssh_keys(tmp_path_factory):
    return SshKeys(tmp_path_factory.mktemp("ssh-keys"))


def _start(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys, started, options):
    directory = tmp_path_factory.mktemp("mfs-sshd")
    server = SshServer(server_binary, directory, ipfs_daemon.api, ssh_keys, **options)
    started.append(server)
    return server.start()


@pytest.fixture(scope="session")
def server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    """One server shared by the tests that do not need a fresh one."""
    started = []
    yield _start(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys, started, {})
    for s in started:
        s.stop()


@pytest.fixture
def start_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    """Starts fresh servers for one test: start_server(authorized_keys=TEXT, args=[...] or
    extra_args=[...] after the usual ones); each is
    stopped when the test ends."""
    started = []
    yield lambda **options: _start(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys,
                                   started, options)
    for s in started:
        s.stop()


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    """A server in file mode (--files), shared by one module's tests."""
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-files"), ipfs_daemon.api,
                       ssh_keys)
    server.args.append("--files")
    yield server.start()
    server.stop()
