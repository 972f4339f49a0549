"""Channel requests as a client can send them raw: pty-req and shell are granted, every other
request is refused, and each request that wants a reply gets exactly one."""
import struct

import pytest

from conftest import PROMPT, RawSession, pty_req_payload, ssh_string

REFUSED = [
    ("auth-agent-req@openssh.com", b""),
    ("window-change", struct.pack(">IIII", 100, 30, 0, 0)),
    ("env", ssh_string(b"LANG") + ssh_string(b"C")),
    ("exec", ssh_string(b"echo hi")),
    ("subsystem", ssh_string(b"sftp")),
    ("x11-req", b"\x00" + ssh_string(b"MIT-MAGIC-COOKIE-1") + ssh_string(b"00") + b"\0\0\0\0"),
    ("nonsense@example.com", b"payload"),
    ("keepalive@openssh.com", b""),
]


@pytest.mark.parametrize("kind, payload", REFUSED, ids=[kind for kind, _ in REFUSED])
def test_other_requests_are_refused_with_a_reply(server, kind, payload):
    t = server.transport()
    try:
        session = RawSession(t)
        session.request("pty-req", pty_req_payload())
        session.request("shell")
        session.read_until(PROMPT)
        session.request(kind, payload)
        session.request("pty-req", pty_req_payload())  # a reply after it, to wait for
        assert session.wait_replies(4) == ["S", "S", "F", "S"]
        session.send(b"echo on\n")
        assert session.read_until(PROMPT) == b"echo on\r\non\r\n" + PROMPT
    finally:
        t.close()


def test_the_file_mode_refuses_a_second_terminal_or_shell_on_one_channel(start_server):
    server = start_server(extra_args=["--files"])
    t = server.transport()
    try:
        session = RawSession(t)
        session.request("pty-req", pty_req_payload())
        session.request("shell")
        session.read_until(PROMPT)
        session.request("pty-req", pty_req_payload(width=10, height=5))
        session.request("shell")
        assert session.wait_replies(4) == ["S", "S", "F", "F"]
        session.send(b"echo on\n")
        assert session.read_until(PROMPT) == b"echo on\r\non\r\n" + PROMPT
    finally:
        t.close()
