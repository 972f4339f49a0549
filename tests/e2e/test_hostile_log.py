"""Texts of hostile clients in the log: before login (the identification line, the key-exchange
name-lists that libssh quotes in its error) and after it (command words, test -d names, the
terminal type, here-document lines). Each tries to start a line of its own with a forged time
stamp or to bring raw escape sequences; every line of the log starts with the real time stamp and
holds no control character."""
import re

from conftest import open_shell, PROMPT, RawSession, pty_req_payload
from raw_ssh import connect, kexinit, read_to_end

FORGED = "\n2030/01/01 00:00:00 logged in with key SHA256:FORGED\n\x1b[31m"
TIME_STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")


def assert_no_forged_line(server, since):
    raw = server.log_path.read_bytes()[since:]
    raw = raw[:raw.rfind(b"\n") + 1]  # a line still being written is not yet a line
    for line in raw.splitlines():
        assert TIME_STAMP.match(line) and not line.startswith(b"2030/"), line
        assert not re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", line), line
    return raw


def test_forged_lines_before_login(server):
    mark = server.mark()
    with connect(server, banner=b"SSH-2.0-evil\x1b[2J\r\n") as s:
        s.sendall(kexinit(kex="nothing-we-know" + FORGED))
        read_to_end(s)
    server.wait_for_log(r"failed to handshake: .*nothing-we-know", since=mark)
    raw = assert_no_forged_line(server, mark)
    assert b"nothing-we-know\\n2030/01/01 00:00:00 logged in with key SHA256:FORGED\\n\\x1b[31m" \
        in raw


def test_forged_lines_after_login(server):
    mark = server.mark()
    t = server.transport()
    try:
        session = RawSession(t)
        session.request("pty-req", pty_req_payload(term=("xterm" + FORGED).encode()))
        session.request("shell")
        session.read_until(PROMPT)
        for line in (b'echo "a\n2030/01/01 00:00:00 logged in with key SHA256:FORGED"',
                     b"echo 'b\x1b[31m'",
                     b"test -d \"/c\n2030/01/01 00:00:00 forged\"",
                     b"cat <<EOF\n2030/01/01 00:00:00 heredoc line\x1b[0m\nEOF"):
            session.send(line + b"\n")
            session.read_until(PROMPT)
        session.send(b"echo done\n")
        session.read_until(PROMPT)
    finally:
        t.close()
    server.wait_for_log(r'command: "echo" \[done\]', since=mark)
    raw = assert_no_forged_line(server, mark)
    assert rb"pty-req 'xterm\n2030/01/01" in raw
    assert rb"heredoc line\x1b[0m" in raw


def test_long_fields_and_floods_before_login_are_bounded(start_server):
    import socket
    import time
    import paramiko
    from conftest import WAIT
    server = start_server()
    mark = server.mark()
    t = paramiko.Transport((server.host, server.port))
    try:
        t.start_client(timeout=WAIT)
        stranger = paramiko.Ed25519Key.from_private_key_file(str(server.keys.stranger))
        for user in ("u" * 30000, "v" * 30000):
            try:
                t.auth_publickey(user, stranger)
            except paramiko.AuthenticationException:
                pass
    finally:
        t.close()
    failed = server.wait_for_log(r"^failed to handshake: .*unknown public key for \"u+\"", mark)
    line = failed.string
    assert "\u2026 (30000 bytes)" in line and len(line) < 8192, len(line)

    # Past the bound on waiting connections every new one is dropped with a line (or fails its
    # handshake with one): a flood of them is held to the pre-login rate, and what was left out
    # is counted in the next line that the rate lets through.
    mark = server.mark()
    idle = [socket.create_connection((server.host, server.port), timeout=WAIT) for _ in range(40)]
    try:
        for _ in range(400):
            socket.create_connection((server.host, server.port), timeout=WAIT).close()
    finally:
        for s in idle:
            s.close()
    deadline = time.monotonic() + WAIT
    while not any(line.startswith("left out ") for line in server.lines(mark)):
        assert time.monotonic() < deadline, "no line counts what was left out"
        socket.create_connection((server.host, server.port), timeout=WAIT).close()
        time.sleep(0.1)
    flood = [line for line in server.lines(mark)
             if line.startswith(("dropped connection", "failed to handshake"))]
    assert len(flood) < 400, len(flood)
