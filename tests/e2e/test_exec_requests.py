"""Exec requests in the file mode (`ssh HOST 'command'`): the command line runs in the file mode's
shell as `sh -c` runs it, the channel's data is its standard input and output, its errors the
extended data, and the session ends as OpenSSH's sshd ends it. Each generic case runs against
OpenSSH's sshd with dash as the login shell in the same test; files are checked through the
daemon's RPC API."""
import os
import re
import subprocess

import paramiko
import pytest

import mfs_rpc
from loopback import client_options
from reference_sshd import ReferenceSshd

CLIENT_TIMEOUT = 120


@pytest.fixture(scope="module")
def reference(tmp_path_factory, ssh_keys):
    """OpenSSH's sshd with /bin/sh (dash) as the login shell, and an ssh_config (Host "ref")."""
    directory = tmp_path_factory.mktemp("reference-sshd")
    sshd = ReferenceSshd(directory, ssh_keys.public(), sh_as_login_shell=True).start()
    config = directory / "ssh_config"
    config.write_text(f"Host ref\n  HostName 127.0.0.1\n  Port {sshd.port}\n  User {sshd.user}\n"
                      + client_options(ssh_keys.client))
    sshd.ssh = lambda *args: ["ssh", "-F", str(config), *args, "ref"]
    yield sshd
    sshd.stop()


@pytest.fixture
def folder(files_server, ipfs_daemon, request):
    """A fresh folder of the test's own below the root: its name for the client and its path in
    the daemon."""
    name = "/" + re.sub(r"\W", "-", request.node.name)
    mfs_rpc.mkdir(ipfs_daemon.api, files_server.root_dir + name)
    return name, files_server.root_dir + name


def run(command, remote, stdin=b""):
    out = subprocess.run([*command, remote], input=stdin, capture_output=True,
                         timeout=CLIENT_TIMEOUT)
    return out.returncode, out.stdout, out.stderr


# Command lines whose answer does not depend on the files: (command, standard input). Each
# compares status, output and error output with dash's through OpenSSH's sshd.
GENERIC = [
    ('printf "%s\\n" a b | sort -r; exit 3', b""),
    ('printf "%s\\n" a b | tr a-z A-Z; exit 3', b""),
    ("echo out; echo err >&2; echo more; exit 4", b""),
    ("false", b""),
    ("exit 255", b""),
    ("kill -TERM $$", b""),
    ("kill -INT $$; echo never", b""),
    ("(exit 7); echo $?", b""),
    ("sh -c 'exit 5'", b""),
    ('read a b; echo "[$a] [$b]"; read c; echo "[$c] $?"', b"one two three\n"),
    ("cat; echo done", b"line 1\nline 2 without end"),
    ("wc -c", b"x" * 100_000),
    ("echo first\necho second; exit 9\necho never", b""),
    ("for i in 1 2 3; do echo $i; done | tr -d 2", b""),
    ('echo "$0" $#', b""),
    ("cat nothere; echo $?", b""),
    ("cat </dev/tty; echo $?", b""),
]


@pytest.mark.parametrize("command, stdin", GENERIC, ids=[c for c, _ in GENERIC])
def test_a_command_line_answers_as_dash_does(files_server, reference, command, stdin):
    assert run(files_server.ssh_command(), command, stdin) == \
        run(reference.ssh(), command, stdin)


def test_a_syntax_error_ends_the_shell_with_status_2(files_server, reference):
    for command in ("echo before\nfi\necho after", "echo a; ("):
        status, out, err = run(files_server.ssh_command(), command)
        expected = run(reference.ssh(), command)
        assert (status, out) == expected[:2]
        # The message, but for the line number that dash puts in it.
        assert re.sub(rb"^sh: \d+: ", b"", err) == re.sub(rb"^sh: \d+: ", b"", expected[2])


def test_files_go_up_and_down_byte_exact(files_server, ipfs_daemon, folder, tmp_path):
    name, stored = folder
    api = ipfs_daemon.api
    # More than the channel's window and the session's queues hold, so that both directions
    # wait for the other side more than once.
    data = os.urandom(9 * 1024 * 1024 + 17)
    status, out, err = run(files_server.ssh_command(), f"cat > {name}/up.bin && echo stored", data)
    assert (status, out, err) == (0, b"stored\n", b"")
    assert mfs_rpc.read(api, f"{stored}/up.bin") == data

    mfs_rpc.write(api, f"{stored}/index.html", b"<h1>index</h1>\n" * 1000)
    copy = tmp_path / "copy"
    with open(copy, "wb") as sink:
        done = subprocess.run([*files_server.ssh_command(), f"cd {name} && cat index.html"],
                              stdout=sink, timeout=CLIENT_TIMEOUT)
    assert done.returncode == 0
    assert copy.read_bytes() == b"<h1>index</h1>\n" * 1000

    # Through and back at once: the command's output waits for a client that is still sending.
    status, out, err = run(files_server.ssh_command(), "cat", data)
    assert (status, len(out), out == data, err) == (0, len(data), True, b"")


def test_paramiko_sees_the_streams_apart_and_eof_before_the_status(files_server):
    t = files_server.transport()
    try:
        channel = t.open_session()
        channel.exec_command("cat; echo gone >&2; exit 6")
        channel.sendall(b"to stdout\n")
        channel.shutdown_write()
        assert channel.recv_exit_status() == 6
        # The status came after the end of the output, as OpenSSH's sshd sends them.
        assert channel.eof_received
        assert channel.makefile().read() == b"to stdout\n"
        assert channel.makefile_stderr().read() == b"gone\n"
    finally:
        t.close()


def test_closing_the_channel_stops_a_waiting_command(files_server):
    t = files_server.transport()
    try:
        for command in ("sleep 1000", "cat"):
            mark = files_server.mark()
            channel = t.open_session()
            channel.exec_command(command)
            files_server.wait_for_log(r"command session started", mark)
            channel.close()
            files_server.wait_for_log(r"command session ended", mark)
    finally:
        t.close()


def test_a_signal_from_another_session_ends_the_command_with_that_signal(files_server):
    t = files_server.transport()
    try:
        channel = t.open_session()
        channel.exec_command("echo $$; sleep 1000; echo not reached")
        pid = channel.makefile().readline().strip()
        mark = files_server.mark()
        status, _, _ = run(files_server.ssh_command(), f"kill -INT {pid}")
        assert status == 0
        files_server.wait_for_log(r"command session ended with signal INT", mark)
        assert not channel.makefile().read()
    finally:
        t.close()


def test_with_a_terminal_the_command_reads_and_writes_it(files_server):
    status, out, _ = run(files_server.ssh_command("-tt"), 'read v; echo "got $v"; exit 3',
                         b"typed\n")
    assert status == 3
    assert b"got typed\r\n" in out
    assert b"user@host" not in out  # no prompt: the command's session is not the shell's


def test_without_files_every_exec_request_stays_refused(server):
    status, out, err = run(server.ssh_command(), "echo hi")
    assert status == 255 and b"hi" not in out
    assert b"exec request failed" in err
