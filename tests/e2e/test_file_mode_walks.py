"""The recursive commands' walks over a site whose links climb back to the folders above them, on
Kubo (js-ipfs keeps no links): grep -r and find follow links where GNU's grep and find do, tell of
the same loops and end, as the real tools do on a local folder of the same shape; and a long walk
(links that multiply the paths below them) stops at Ctrl-C, at kill -9 of its shell and at the
client's disconnect, after which the server makes no more daemon calls and holds no more
threads."""
import os
import subprocess
import time

import pytest

from conftest import DAEMON, WAIT, SshServer
from server_usage import idle_usage, settled, usage
from test_file_mode import SH_PROMPT, Sh

pytestmark = pytest.mark.skipif(DAEMON != "kubo", reason="only Kubo's MFS keeps links")

CALL = "ipfs rpc timing: "


@pytest.fixture(scope="module")
def walks_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-walks"), ipfs_daemon.api,
                       ssh_keys)
    server.args.append("--files")
    # Every daemon call is logged, so that the test sees when the calls stop.
    os.environ["MFS_SSHD_CALL_TIMES"] = "1"
    try:
        server.start()
    finally:
        del os.environ["MFS_SSHD_CALL_TIMES"]
    server.idle = idle_usage(server)
    yield server
    server.stop()


@pytest.fixture
def sh(walks_server):
    shell = Sh(walks_server)
    yield shell
    shell.close()


# The same site in both places: a file, a link to it, links to the folder above and to the
# folder itself, and a link to nothing.
FILES = {"a.txt": "hello a\n", "sub/f": "hello\n"}
LINKS = {"sub/lf": "f", "sub/parent": "..", "sub/self": "../sub", "sub/gone": "missing"}

COMMANDS = [
    "grep -r hello .",
    "grep -r hello",
    "grep -r hello sub/self",
    "grep -R hello .",
    "grep -Rl hello sub",
    "find .",
    "find -L .",
    "find -L . -name f",
    "find -H sub/self",
    "find sub/self",
]


def gnu(folder, command):
    """stdout's lines, stderr's lines (each sorted: GNU's tools walk in the folder's own order)
    and the status of the real tool in `folder`."""
    done = subprocess.run(command, shell=True, cwd=folder, capture_output=True,
                          env={**os.environ, "LC_ALL": "C"})
    return sorted(done.stdout.splitlines()), sorted(done.stderr.splitlines()), done.returncode


def ours(sh, command):
    out = sh.run(f"{command} 2>/dev/null; echo $?").splitlines()
    err = sh.run(f"{command} 2>&1 >/dev/null")
    return sorted(out[:-1]), sorted(err.splitlines()), int(out[-1])


def test_walks_follow_links_and_end_at_loops_as_gnus(sh, tmp_path):
    local = tmp_path / "site"
    for name, text in FILES.items():
        (local / name).parent.mkdir(parents=True, exist_ok=True)
        (local / name).write_text(text)
    for name, target in LINKS.items():
        os.symlink(target, local / name)
    made = ["mkdir -p /cmp/sub"]
    made += [f"printf '{text[:-1]}\\n' >/cmp/{name}" for name, text in FILES.items()]
    made += [f"ln -s {target} /cmp/{name}" for name, target in LINKS.items()]
    assert sh.run(" && ".join(made) + " && cd /cmp; echo $?") == b"0\n"
    for command in COMMANDS:
        assert ours(sh, command) == gnu(local, command), command


def calls(server, since):
    return sum(CALL in line for line in server.lines(since))


def wait_calls_stop(server, since):
    """Waits until the server's daemon calls stop (no new one over half a second) and returns
    how long that took; fails when they go on for the whole wait."""
    began = time.monotonic()
    last = calls(server, since)
    while time.monotonic() - began < WAIT:
        time.sleep(0.5)
        now = calls(server, since)
        if now == last:
            return time.monotonic() - began
        last = now
    raise AssertionError(f"the daemon calls go on: {last} since the stop")


def wait_calls_flow(server, since):
    deadline = time.monotonic() + WAIT
    while calls(server, since) < 50:
        assert time.monotonic() < deadline, "the walk makes no daemon calls"
        time.sleep(0.05)


DEPTH = 18  # 2^18 paths through the links: a walk far longer than any test waits for


def make_multiplying_links(sh):
    """/w/d0 to /w/dDEPTH, each holding a file and two links to the next one."""
    line = f"mkdir -p {' '.join(f'/w/d{i}' for i in range(DEPTH + 1))}"
    for i in range(DEPTH):
        line += f" && echo hello >/w/d{i}/f && ln -s ../d{i + 1} /w/d{i}/a && ln -s ../d{i + 1} /w/d{i}/b"
    assert sh.run(line + "; echo $?") == b"0\n"


@pytest.mark.parametrize("command", ["grep -R hello /w/d0 >/dev/null", "find -L /w/d0 >/dev/null"])
def test_a_long_walk_stops_at_ctrl_c_kill_and_disconnect(walks_server, command):
    server = walks_server
    setup = Sh(server)
    try:
        if setup.run("test -d /w/d0; echo $?") != b"0\n":
            make_multiplying_links(setup)
    finally:
        setup.close()
    for stop in ("ctrl-c", "kill -9", "disconnect"):
        walker, other = Sh(server), Sh(server)
        try:
            pid = int(walker.run("echo $$"))
            mark = server.mark()
            walker.session.send(command.encode() + b"\n")
            wait_calls_flow(server, mark)
            stopped = server.mark()
            if stop == "ctrl-c":
                walker.session.send(b"\x03")
                walker.session.read_until(SH_PROMPT)
                assert walker.run("echo $?") == b"130\n"
            elif stop == "kill -9":
                assert other.run(f"kill -9 {pid}; echo $?") == b"0\n"
                walker.session.read_to_end()
                assert walker.session.channel.recv_exit_status() == 137
            else:
                walker.close()
            took = wait_calls_stop(server, stopped)
            print(f"{command} / {stop}: the calls stopped within {took:.1f} s")
        finally:
            walker.close()
            other.close()
    # Every session has gone, and so has all of their work.
    assert settled(lambda: usage(server), server.idle) == server.idle
    assert server.process.poll() is None
