"""The command lines TRAMP 2.5.3 sends while it sets up a connection, fed one by one through a real
SSH session in the order TRAMP sends them: each gets exactly the bytes TRAMP waits for."""
import pathlib
import socket
import time
import urllib.parse
import urllib.request

import pytest

DATA = pathlib.Path(__file__).resolve().parent / "data" / "tramp-2.5.3-setup.txt"
WAIT = 60

UNAME = '"Linux 5.16.19-76051619-generic"\ntramp_exit_status 0\n'
OK = "tramp_exit_status 0\n"
MISSING = "tramp_exit_status 1\n"

# The answer for each command line, in the order TRAMP sends them (None: a fresh prompt only).
GOLDEN = [
    ("exec env TERM='dumb'", None),
    ("(cd ~/)", OK),
    ("set +o vi +o emacs", None),
    ("set -o", None),
    ("stty -inlcr -onlcr -echo", None),
    ("echo foo", "foo\n"),
    ("PS1=///", None),
    ('echo \\"`uname -sr`\\"', UNAME),
    ("locale -a", "C\nC.UTF-8\nPOSIX\nen_US.utf8\n"),
    ("(echo foo ; echo bar)", "foo\nbar\n"),
    ('echo \\"`getconf PATH', '"`getconf PATH 2>/dev/null`" 2>/dev/null; echo tramp_exit_status $?\n'),
    ("test 0", OK),
    *[(f"test -d {d} ", MISSING) for d in (
        "/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin", "/local/bin",
        "/local/freeware/bin", "/local/gnu/bin", "/usr/freeware/bin", "/usr/pkg/bin",
        "/usr/contrib/bin", "/opt/bin", "/opt/sbin", "/opt/local/bin")],
    ("getconf PIPE_BUF", "4096\n" + OK),
    ("PATH=/bin", None),
    ("echo ~root", "/root"),
    ("mesg n", None),
    ("stty tab0", None),
    ("stty iutf8", None),
    ('echo \\"`tty`\\"', '"/dev/pts/0"\n' + OK),
    ("stty -a", None),
    ("while read var val", None),
    ("unset CDPATH", None),
    ("test 0", OK),
    ("test -d /tmp", OK),
]


def command_lines():
    """The fixture's command lines, a here-document with its body and end line as one entry."""
    lines = [line for line in DATA.read_text().splitlines() if not line.startswith("#")]
    commands = []
    while lines:
        line = lines.pop(0)
        if "<<'" in line:
            marker = line.rsplit("<<'", 1)[1].rstrip("'")
            body = []
            while (body_line := lines.pop(0)) != marker:
                body.append(body_line)
            line = "\n".join([line, *body, marker])
        commands.append(line + "\n")
    return commands


def read_until(channel, suffix):
    received = b""
    deadline = time.monotonic() + WAIT
    while not received.endswith(suffix):
        assert time.monotonic() < deadline, f"waited for {suffix!r}, got {received!r}"
        try:
            chunk = channel.recv(65536)
        except socket.timeout:
            continue
        assert chunk, f"channel closed; got {received!r}"
        received += chunk
    return received


def test_every_tramp_line_gets_the_answer_tramp_waits_for(server, ipfs_daemon):
    query = urllib.parse.urlencode({"arg": f"{server.root_dir}/tmp", "parents": "true"})
    urllib.request.urlopen(urllib.request.Request(
        f"http://{ipfs_daemon.api}/api/v0/files/mkdir?{query}", method="POST"), timeout=60).read()

    commands = command_lines()
    assert [c.startswith(prefix) for c, (prefix, _) in zip(commands, GOLDEN)] == \
        [True] * len(GOLDEN) and len(commands) == len(GOLDEN)

    transport = server.transport()
    try:
        channel = transport.open_session()
        channel.settimeout(1)
        channel.get_pty(term="dumb", width=80, height=24)
        channel.invoke_shell()
        prompt = b"user@host:/# "
        assert read_until(channel, prompt) == prompt
        echo, newline = True, b"\r\n"
        for line, (_, answer) in zip(commands, GOLDEN):
            if line.startswith("PS1="):
                prompt = line.split()[0][len("PS1="):].replace("\\", "").encode()
            if line.startswith("exec env"):
                prompt = b"#$ "
            channel.sendall(line.encode())
            expected = line.encode().replace(b"\n", b"\r\n") if echo else b""
            expected += (answer or "").encode().replace(b"\n", newline) + prompt
            assert read_until(channel, prompt) == expected, line
            if line.startswith("stty -inlcr -onlcr -echo"):
                echo, newline = False, b"\n"
        channel.close()
    finally:
        transport.close()
