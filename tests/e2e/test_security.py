"""Hostile clients: certificates whose key is not authorized, user names made to break the log,
unknown channel types, requests on a closed channel, global requests that want a reply. None is
admitted, none brings the server down, and each gets a refusal."""
import re
import subprocess

import paramiko
import pytest

from conftest import WAIT, RawSession, pty_req_payload

PROMPT = b"user@host:/# "


def serves(server):
    t = server.transport()
    try:
        session = RawSession(t)
        session.request("shell")
        session.read_until(PROMPT)
        session.send(b"echo ok\n")
        return session.read_until(PROMPT) == b"echo ok\r\nok\r\n" + PROMPT
    finally:
        t.close()


def refused(server, user, key):
    t = paramiko.Transport((server.host, server.port))
    try:
        t.start_client(timeout=WAIT)
        # libssh drops a request it cannot parse (a user name holding NUL) without a reply.
        t.auth_timeout = 5
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey(user, key)
        return not t.is_authenticated()
    finally:
        t.close()


@pytest.fixture(scope="module")
def certificates(ssh_keys, tmp_path_factory):
    """Certificates from a CA of their own for the unauthorized and for the authorized key; only
    the plain authorized key is in the authorized-keys file, so neither certificate admits."""
    directory = tmp_path_factory.mktemp("certificates")
    ca = directory / "ca"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(ca)], check=True)
    keys = {}
    for name, private in (("stranger", ssh_keys.stranger), ("client", ssh_keys.client)):
        public = directory / f"{name}.pub"
        public.write_text(ssh_keys.public(name))
        subprocess.run(["ssh-keygen", "-q", "-s", str(ca), "-I", name, "-n", "anyone",
                        str(public)], check=True)
        key = paramiko.Ed25519Key.from_private_key_file(str(private))
        key.load_certificate(str(directory / f"{name}-cert.pub"))
        keys[name] = key
    return keys


@pytest.mark.parametrize("holder", ["stranger", "client"])
def test_certificate_whose_key_is_not_authorized_is_refused(server, certificates, holder):
    mark = server.mark()
    assert refused(server, "anyone", certificates[holder])
    assert not any(line.startswith("logged in") for line in server.lines(mark))
    assert serves(server)


@pytest.mark.parametrize("user, logged", [
    ("eve\x1b[2J\r\nlogged in with key SHA256:forged",
     r'"eve\x1b[2J\r\nlogged in with key SHA256:forged"'),
    ("eve\x00root", None),
    ("u" * 65536, '"' + "u" * 1024 + '"\u2026 (65536 bytes)'),
], ids=["control-characters", "nul", "64KiB"])
def test_hostile_user_names_are_refused_and_logged_quoted(server, ssh_keys, user, logged):
    mark = server.mark()
    stranger = paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.stranger))
    assert refused(server, user, stranger)
    # Connections are served side by side: an earlier test's may log its end after the mark.
    if logged is not None:
        server.wait_for_log("^" + re.escape(f"failed to handshake: [unknown public key for {logged}]")
                            + "$", mark)
    written = server.log_path.read_bytes()[mark:]
    assert b"\x1b" not in written and b"\x00" not in written
    assert not any(line.startswith("logged in") for line in server.lines(mark))
    assert serves(server)


@pytest.mark.parametrize("kind", ["x11", "forwarded-tcpip", "auth-agent@openssh.com",
                                  "nonsense@example.com"])
def test_unknown_channel_types_are_refused_and_the_connection_stays_usable(server, kind):
    t = server.transport()
    try:
        with pytest.raises(paramiko.ChannelException):
            t.open_channel(kind, ("127.0.0.1", 6000), ("127.0.0.1", 4000), timeout=WAIT)
        session = RawSession(t)
        session.request("shell")
        assert session.read_until(PROMPT) == PROMPT
    finally:
        t.close()


def test_requests_on_a_closed_channel_change_nothing(server):
    t = server.transport()
    try:
        session = RawSession(t)
        session.request("pty-req", pty_req_payload())
        session.request("shell")
        session.read_until(PROMPT)
        session.channel.close()
        for kind, payload in (("pty-req", pty_req_payload()), ("shell", b""), ("exec", b"")):
            session.request(kind, payload)  # on the channel number that was just closed
        other = RawSession(t)
        other.request("shell")
        other.read_until(PROMPT)
        other.send(b"echo fine\n")
        assert other.read_until(PROMPT) == b"echo fine\r\nfine\r\n" + PROMPT
    finally:
        t.close()
    assert serves(server)


@pytest.mark.parametrize("kind", ["tcpip-forward", "keepalive@openssh.com", "no-such@example.com"])
def test_global_requests_wanting_a_reply_get_failure(server, kind):
    t = server.transport()
    try:
        assert t.global_request(kind, wait=True) is None  # paramiko's result for a failure
        assert t.is_active()
    finally:
        t.close()
    assert serves(server)
