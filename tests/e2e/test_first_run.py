"""scripts/run as a new user meets it: with no authorized-keys file it lets a development key in,
prints the lines to log in with once the server listens, and Ctrl-C ends the server and the IPFS
daemon it started."""
import os
import pathlib
import re
import select
import shlex
import signal
import subprocess
import time

import pytest

from conftest import PROMPT, ROOT, Terminal, free_port, listening

# Installing and building are done by then; a first start makes the daemon's repository and the
# server's host key, which take their time under the sanitizers.
START_WAIT = 300


def interruptible():
    """Ctrl-C's SIGINT as a terminal's foreground job gets it: a runner that started the tests in
    the background hands them SIGINT ignored, and bash cannot trap a signal ignored at its start."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class RunScript:
    """scripts/run with its standard error read line by line."""

    def __init__(self, args, env):
        self.process = subprocess.Popen([str(ROOT / "scripts" / "run"), *args], env=env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, preexec_fn=interruptible)
        self.seen = []
        self.pending = b""
        self.started = []  # what the script started, ended here if the script leaves it behind

    def read_through(self, pattern):
        """The lines printed up to the first that matches the regular expression."""
        deadline = time.monotonic() + START_WAIT
        fd = self.process.stderr.fileno()
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                self.seen.append(line.decode(errors="replace"))
                if re.search(pattern, self.seen[-1]):
                    return self.seen
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError(f"nothing matches {pattern!r} in:\n" + "\n".join(self.seen))
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError(f"scripts/run ended before {pattern!r}:\n" + "\n".join(self.seen))
            self.pending += chunk

    def children(self):
        with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
            pids = [int(pid) for pid in f.read().split()]
        self.started += pids
        return pids

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)
        status = self.process.wait(timeout=60)
        self.process.stderr.close()
        return status

    def close(self):
        """Ends the script (as a failed test leaves it) and whatever it left running."""
        if self.process.poll() is None:
            self.process.terminate()  # the script stops what it started
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for pid in self.started:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


def gone(pid):
    """Whether the process has ended (a zombie waiting for init counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid):
    deadline = time.monotonic() + 60
    while not gone(pid):
        assert time.monotonic() < deadline, f"process {pid} is still running"
        time.sleep(0.05)


def fresh_user(tmp_path, server_binary):
    home, data = tmp_path / "home", tmp_path / "data"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(data), MFS_SSHD_BINARY=server_binary)
    return home, data, env


def log_in(command):
    term = Terminal(command)
    assert term.read_until(PROMPT).endswith(PROMPT)
    term.close()


def test_fresh_machine_gets_a_development_key_and_the_printed_ssh_line_logs_in(
        tmp_path, server_binary):
    home, data, env = fresh_user(tmp_path, server_binary)
    port, api_port = free_port(), free_port()
    run = RunScript(["--listen", f"127.0.0.1:{port}", "--ipfs-api", f"127.0.0.1:{api_port}"], env)
    try:
        lines = run.read_through(r"^Ctrl-C stops")
        said = "\n".join(lines)
        keys = data / "mfs-sshd" / "dev-keys"
        assert f"  using the development key {keys / 'client'}" in lines
        assert (keys / "authorized_keys").read_text() == (keys / "client.pub").read_text()
        daemon = int(re.search(r"started the development IPFS daemon \(pid (\d+)\)", said)[1])
        run.started.append(daemon)
        ssh_line = lines[lines.index(f"mfs-sshd listens on 127.0.0.1:{port}. Log in with:") + 1]
        assert ssh_line == f"  ssh -F {data / 'mfs-sshd' / 'ssh_config'} mfs-dev"
        assert '  (file-directory-p "/ssh:mfs-dev:/")' in lines
        assert not any("find-file" in line for line in lines)  # only with --files
        [server] = run.children()
        assert os.readlink(f"/proc/{server}/exe") == os.path.realpath(server_binary)

        log_in(shlex.split(ssh_line))
        assert run.interrupt() == 130
    finally:
        run.close()
    wait_gone(server)
    wait_gone(daemon)
    assert not listening(port) and not listening(api_port)
    assert not (home / ".ssh").exists()


def test_given_keys_and_a_running_daemon_are_used_as_they_are_and_files_adds_find_file(
        tmp_path, server_binary, ipfs_daemon, ssh_keys):
    home, data, env = fresh_user(tmp_path, server_binary)
    authorized = tmp_path / "authorized_keys"
    authorized.write_text(ssh_keys.public())
    port = free_port()
    run = RunScript(["--listen", f"127.0.0.1:{port}", "--ipfs-api", ipfs_daemon.api,
                     "--authorized-keys", str(authorized), "--files"], env)
    try:
        lines = run.read_through(r"^Ctrl-C stops")
        assert f"an IPFS daemon answers at {ipfs_daemon.api}; using it" in lines
        assert not any("development key" in line for line in lines)
        ssh_line = lines[lines.index(f"mfs-sshd listens on 127.0.0.1:{port}. Log in with:") + 1]
        assert ssh_line == f"  ssh -p {port} vorlan@127.0.0.1"
        assert f'  (find-file "/ssh:vorlan@127.0.0.1#{port}:/")' in lines
        [server] = run.children()
        own_key = ["-F", "/dev/null", "-i", str(ssh_keys.client), "-o", "IdentitiesOnly=yes",
                   "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
        command = shlex.split(ssh_line)
        log_in(command[:1] + own_key + command[1:])
        assert run.interrupt() == 130
    finally:
        run.close()
    wait_gone(server)
    assert not gone(ipfs_daemon.pid)
    assert not (data / "mfs-sshd" / "dev-keys").exists()
