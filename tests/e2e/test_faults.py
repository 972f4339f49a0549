"""Faults around a running server: the IPFS daemon stopping or hanging, clients that abuse their
session, and running out of descriptors. Each time the other sessions keep answering, and what
the faulty session held is freed once its client has left.

Counts are short by default; MFS_SOAK=1 sends the endless here-document for 60 s."""
import os
import resource
import socket
import struct
import threading
import time
import urllib.parse

import pytest

from conftest import PROMPT, WAIT, RawSession, open_shell, SshServer, pty_req_payload
from server_usage import idle_usage, settled, usage

LONG = os.environ.get("MFS_SOAK") == "1"


def answers(session, word):
    session.send(b"echo " + word + b"\n")
    return session.read_until(PROMPT) == b"echo " + word + b"\r\n" + word + b"\r\n" + PROMPT


def sending(channel, data):
    """Sends in the background, as a client that does not wait for answers."""
    def send():
        try:
            channel.sendall(data)
        except Exception:  # noqa: BLE001 - the test ended the connection first
            pass
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


# ---- The IPFS daemon stops, or hangs ----

def test_daemon_stopped_fails_only_the_existence_test_until_it_is_back(server, ipfs_daemon):
    t = server.transport()
    try:
        probing, other = open_shell(t), open_shell(t)
        ipfs_daemon.stop()
        try:
            probing.send(b"test -d docs\n")
            # Nothing is written for the failed query: the echoed line, then the prompt.
            assert probing.read_until(PROMPT) == b"test -d docs\r\n" + PROMPT
            assert answers(other, b"other")
            assert answers(probing, b"probing")
        finally:
            ipfs_daemon.start()  # on the same port, for the tests after this one
        probing.send(b"test -d docs\n")
        assert probing.read_until(PROMPT) == b"test -d docs\r\ntramp_exit_status 1\r\n" + PROMPT
    finally:
        t.close()


class HangingRpc:
    """An RPC listener that answers start-up's stat of the root folder and accepts every other
    call without ever answering it, as a daemon that hangs does."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.api = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.root_query = None
        self.held = []
        self.calls = threading.Semaphore(0)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                request += chunk
            target = request.split(b" ")[1] if request.count(b" ") >= 2 else b""
            if self.root_query is not None and target.endswith(b"?" + self.root_query):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")
                conn.close()
            else:
                self.held.append(conn)
                self.calls.release()

    def release(self):
        """Ends the calls held so far: their connections close without an answer."""
        for conn in self.held:
            conn.close()
        self.held.clear()

    def close(self):
        self.listener.close()
        self.release()


def test_hanging_daemon_holds_only_the_session_that_asks(server_binary, ssh_keys, tmp_path):
    rpc = HangingRpc()
    server = SshServer(server_binary, tmp_path, rpc.api, ssh_keys)
    rpc.root_query = b"arg=" + urllib.parse.quote(server.root_dir + "/", safe="").encode()
    try:
        server.start()
        idle = idle_usage(server)
        t = server.transport()
        waiting, other = open_shell(t), open_shell(t)
        waiting.send(b"test -d docs\n")
        assert rpc.calls.acquire(timeout=WAIT), "the store was not asked"
        assert answers(other, b"alive")
        later = open_shell(t)
        assert answers(later, b"later")
        t.close()
        # The session's loop waits for the store; once the call ends it sees its client gone.
        rpc.release()
        assert settled(lambda: usage(server), idle) == idle
    finally:
        server.stop()
        rpc.close()


# ---- Clients that abuse their session ----

def flood_input(session):
    """Sends a stream of commands and reads none of the answers."""
    line = b"echo " + b"f" * 100 + b"\n"
    sending(session.channel, line * (8 * 1024 * 1024 // len(line)))
    deadline = time.monotonic() + WAIT
    while session.channel.out_window_size > 0:
        assert time.monotonic() < deadline, "the server kept taking input"
        time.sleep(0.01)


def window_change_flood(session):
    for width in range(20000):
        session.request("window-change", struct.pack(">IIII", width % 500 + 1, 24, 0, 0),
                        want_reply=False)
    assert answers(session, b"after-resizes")


def pty_req_flood(session):
    count = 5000
    for width in range(count):
        session.request("pty-req", pty_req_payload(b"xterm", width % 500 + 1, 24))
    assert session.wait_replies(count + 2) == ["S"] * (count + 2)  # and the first two
    assert answers(session, b"after-pty-reqs")


def ten_mib_line(session):
    """With canonical input off, the reader takes the line up to its bound of 1 MiB and then ends
    the session."""
    session.send(b"stty -icanon -echo\n")
    session.read_until(PROMPT)
    word = b"x" * (10 * 1024 * 1024)
    sending(session.channel, b"echo " + word + b"\n")
    assert session.read_to_end() == b""


def endless_heredoc(session):
    """A here-document whose end marker never comes; its body is sent on and on."""
    session.send(b"cat <<EOF\n")
    body = b"body line without the marker\n" * 256
    deadline = time.monotonic() + 60
    for _ in range(10**6 if LONG else 200):
        session.send(body)
        if LONG and time.monotonic() > deadline:
            break


@pytest.mark.parametrize("abuse", [flood_input, window_change_flood, pty_req_flood, ten_mib_line,
                                   endless_heredoc], ids=lambda abuse: abuse.__name__)
def test_abusive_session_leaves_the_others_answering_and_is_freed(start_server, abuse):
    server = start_server()
    idle = idle_usage(server)
    t = server.transport()
    try:
        abused, other = open_shell(t), open_shell(t)
        abuse(abused)
        assert answers(other, b"other")
        assert answers(open_shell(t), b"newcomer")
    finally:
        t.close()
    assert settled(lambda: usage(server), idle) == idle


# ---- Out of descriptors ----

def test_out_of_descriptors_the_accept_loop_backs_off_and_recovers(start_server):
    server = start_server()
    limits = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
    mark = server.mark()
    # No descriptor is left for the next accepted connection.
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (server.free_descriptors(1)[0], limits[1]))
    idle = [socket.create_connection((server.host, server.port), timeout=WAIT) for _ in range(20)]
    try:
        retries = server.wait_for_count(
            r"^failed to accept incoming connection: .*too many open files.*; retrying in \d+ms$",
            5, mark)
        pauses = [int(line.rsplit(" ", 1)[1][:-2]) for line in retries]
        assert pauses[:5] == sorted(pauses[:5]) and pauses[4] > pauses[0], pauses
        assert server.process.poll() is None
    finally:
        for conn in idle:
            conn.close()
        resource.prlimit(server.pid, resource.RLIMIT_NOFILE, limits)
    # The closed connections are taken and ended first; while more than ten of them wait, a new
    # connection could be dropped.
    server.wait_for_count(r"^(failed to handshake: |dropped connection from )", len(idle), mark)
    term = server.terminal()
    term.send(b"echo served\n")
    assert term.read_until(b"served\r\n" + PROMPT)
    term.close()
