"""Soak: many connections and sessions, with clients that vanish at every stage, leave the server
serving with the descriptors and threads it had before and its memory within a small bound.

The counts are short by default; MFS_SOAK=1 runs the long form (1,000 of each)."""
import os
import random
import socket
import struct

import paramiko
import pytest

from conftest import PROMPT, WAIT, RawSession, open_shell, pty_req_payload
from server_usage import idle_usage, settled, usage

LONG = os.environ.get("MFS_SOAK") == "1"
CYCLES = 1000 if LONG else 60
SESSIONS = 1000 if LONG else 60
CONNECTIONS = 4
# Growth of the resident set allowed across the whole soak. A sanitized binary keeps freed memory
# in quarantine and shadow memory, so the bound applies only to a plain build.
RSS_BOUND_KIB = 16 * 1024
SANITIZED = bool(os.environ.get("MFS_SSHD_SANITIZED"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def vanish(sock):
    """Drops the connection the way a crashed client or a broken link does: a reset, no goodbye."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def vanish_transport(t):
    vanish(t.sock)
    t.close()


# ---- One connection, ended at a chosen stage ----

def banner_only(server):
    s = socket.create_connection((server.host, server.port), timeout=WAIT)
    s.recv(256)
    s.sendall(b"SSH-2.0-soak\r\n")
    vanish(s)


def mid_key_exchange(server):
    s = socket.create_connection((server.host, server.port), timeout=WAIT)
    s.recv(256)
    # The client's identification and the start of a KEXINIT packet that never completes.
    s.sendall(b"SSH-2.0-soak\r\n" + struct.pack(">IB", 300, 10) + b"\x14" + os.urandom(40))
    vanish(s)


def before_authentication(server):
    t = paramiko.Transport((server.host, server.port))
    t.start_client(timeout=WAIT)
    vanish_transport(t)


def authenticated_then_closed(server):
    server.transport().close()


def mid_command(server):
    t = server.transport()
    open_shell(t).send(b"echo half a li")
    vanish_transport(t)


def mid_heredoc(server):
    t = server.transport()
    open_shell(t).send(b"cat <<EOF\nfirst line\nsecond")
    vanish_transport(t)


def during_existence_test(server):
    t = server.transport()
    open_shell(t).send(b"test -d soak\n")
    vanish_transport(t)


def full_session(server):
    t = server.transport()
    try:
        session = open_shell(t)
        session.send(b"test -d soak\n")
        assert session.read_until(PROMPT).startswith(b"test -d soak\r\ntramp_exit_status 1\r\n")
    finally:
        t.close()


ENDINGS = [banner_only, mid_key_exchange, before_authentication, authenticated_then_closed,
           mid_command, mid_heredoc, during_existence_test, full_session]


def serves_a_normal_session(server):
    t = server.transport()
    try:
        session = open_shell(t)
        session.send(b"echo still serving\n")
        return session.read_until(PROMPT) == b"echo still serving\r\nstill serving\r\n" + PROMPT
    finally:
        t.close()


@pytest.fixture
def soak_server(start_server):
    server = start_server()
    idle = idle_usage(server)
    full_session(server)  # warm up what the first session allocates once
    assert settled(lambda: usage(server), idle) == idle
    return server


def test_connection_cycles_with_vanishing_clients_leave_nothing_behind(soak_server):
    server = soak_server
    before, rss_before = usage(server), rss_kib(server.pid)
    rng = random.Random(20260101)
    for cycle in range(CYCLES):
        rng.choice(ENDINGS)(server)
    assert serves_a_normal_session(server)
    after = settled(lambda: usage(server), before)
    rss_after = rss_kib(server.pid)
    print(f"{CYCLES} cycles: descriptors, threads {before} -> {after}; "
          f"RSS {rss_before} -> {rss_after} KiB")
    assert after == before
    if not SANITIZED:
        assert rss_after - rss_before < RSS_BOUND_KIB


def test_sessions_over_a_few_connections_with_vanishing_ones_leave_nothing_behind(soak_server):
    server = soak_server
    before, rss_before = usage(server), rss_kib(server.pid)
    rng = random.Random(20260102)
    per_connection = SESSIONS // CONNECTIONS
    for _ in range(CONNECTIONS):
        t = server.transport()
        for _ in range(per_connection):
            session = open_shell(t)
            stage = rng.randrange(4)
            if stage == 0:
                session.send(b"echo one\n")
                session.read_until(b"one\r\n" + PROMPT)
                session.channel.close()
            elif stage == 1:
                session.send(b"cat <<EOF\nbody\n")  # the here-document never ends
                session.channel.close()
            elif stage == 2:
                session.send(b"test -d soak\n")  # closed while the store is asked
                session.channel.close()
            else:
                session.send(b'echo "it\'s"\n\'\n')  # the server ends this one: no split
                session.read_to_end()
        vanish_transport(t)  # with whatever sessions are still winding down
    assert serves_a_normal_session(server)
    after = settled(lambda: usage(server), before)
    rss_after = rss_kib(server.pid)
    print(f"{SESSIONS} sessions: descriptors, threads {before} -> {after}; "
          f"RSS {rss_before} -> {rss_after} KiB")
    assert after == before
    if not SANITIZED:
        assert rss_after - rss_before < RSS_BOUND_KIB
