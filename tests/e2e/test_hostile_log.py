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
