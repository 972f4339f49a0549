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
        server.wait_for_log(r"^Error reading command: .*input/output error$")
        open_shell(t).send(b"echo again\n")
    finally:
        t.close()
