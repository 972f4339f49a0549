"""Bounds on what one logged-in client can make the server hold: sessions per connection."""
import paramiko
import pytest

from conftest import WAIT, open_shell


def test_session_limit_refuses_the_next_channel_until_one_closes(start_server):
    server = start_server(extra_args=["--max-sessions", "3"])
    t = server.transport()
    try:
        sessions = [open_shell(t) for _ in range(3)]
        with pytest.raises(paramiko.ChannelException) as refused:
            t.open_session(timeout=WAIT)
        assert refused.value.code == paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        server.wait_for_log(r"^Could not accept channel: the connection has 3 sessions open")
        sessions[0].channel.close()
        # The session ends on the hang-up or on the EOF before it, whichever its loop sees first.
        server.wait_for_log(r"^(Error reading command: .*input/output error|"
                            r"Received EOF, closing TTY)$")
        open_shell(t).send(b"echo again\n")
    finally:
        t.close()


@pytest.mark.parametrize("opening", [b'echo "', b"cat <<EOF"], ids=["quote", "heredoc"])
def test_command_longer_than_a_mebibyte_ends_the_session(start_server, opening):
    server = start_server()
    t = server.transport()
    try:
        session = open_shell(t)
        session.send(opening + b"\n")
        line = b"x" * 1023 + b"\n"
        for _ in range(1100):  # 1.1 MiB, never finished
            session.send(line)
        session.read_to_end()
    finally:
        t.close()
    server.wait_for_log(r"^Error reading command:  command longer than 1048576 bytes, "
                        r"the session ends$")
    heredoc_lines = [line for line in server.lines() if line.startswith("Heredoc current word")]
    assert len(heredoc_lines) <= 100


def rss_bytes(server):
    with open(f"/proc/{server.pid}/status") as f:
        kib = next(line for line in f if line.startswith("VmRSS:")).split()[1]
    return int(kib) * 1024


def test_client_that_overruns_its_window_loses_its_channel(start_server):
    import os

    from paramiko.common import cMSG_CHANNEL_DATA

    server = start_server()
    t = server.transport()
    try:
        session = open_shell(t)
        before = rss_bytes(server)
        # Sent without regard to the window the server gave; no line feed, so the terminal takes
        # one line's worth and the rest piles up.
        sent = (16 if os.environ.get("MFS_SSHD_SANITIZED") else 64) * 1024 * 1024
        chunk = b"x" * 32768
        for _ in range(sent // len(chunk)):
            m = paramiko.Message()
            m.add_byte(cMSG_CHANNEL_DATA)
            m.add_int(session.channel.remote_chanid)
            m.add_string(chunk)
            t._send_user_message(m)
        server.wait_for_log(r"^channel 0: rcvd too much data \d+$")
        session.read_to_end()
        # ASan keeps freed memory in quarantine, so only a plain build's RSS tells what is held.
        if not os.environ.get("MFS_SSHD_SANITIZED"):
            assert rss_bytes(server) - before < sent // 4
        open_shell(t).send(b"echo next\n")  # the connection lives on
    finally:
        t.close()
