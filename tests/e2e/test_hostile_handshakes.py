"""Connections that have not logged in no longer queue behind each other: idle ones do not hold
up an authorized client, and past the bounds new ones are dropped. A client that logs in while
another is logged in waits until the slot is free."""
import socket

from conftest import PROMPT, WAIT, open_shell
from raw_ssh import connect


def test_ten_idle_connections_do_not_hold_up_an_authorized_client(start_server):
    server = start_server()
    # Ten, the most that are never dropped.
    idle = [socket.create_connection((server.host, server.port), timeout=WAIT) for _ in range(8)]
    idle += [connect(server) for _ in range(2)]  # these sent their identification line
    try:
        mark = server.mark()
        t = server.transport()
        try:
            open_shell(t).send(b"echo in\n")
        finally:
            t.close()
        # Logged in while no idle connection had been cut.
        assert not [line for line in server.lines(mark) if "failed to handshake" in line]
    finally:
        for s in idle:
            s.close()


def test_connections_past_the_bound_are_dropped(start_server):
    server = start_server()
    idle = [socket.create_connection((server.host, server.port), timeout=WAIT) for _ in range(40)]
    try:
        found = server.wait_for_log(r"^dropped connection from 127\.0\.0\.1: (\d+) connections "
                                    r"(from 127\.0\.0\.1 )?have not logged in yet$")
        assert 10 <= int(found.group(1)) <= 30
    finally:
        for s in idle:
            s.close()


def test_second_login_waits_until_the_first_client_leaves(start_server):
    server = start_server()
    first = server.transport()
    shell = open_shell(first)
    mark = server.mark()
    import threading
    second = {}
    waiter = threading.Thread(target=lambda: second.update(t=server.transport()))
    waiter.start()
    try:
        server.wait_for_log(r"^key SHA256:\S+ waits for the client logged in before it to leave$",
                            mark)
        shell.send(b"echo still here\n")
        assert shell.read_until(PROMPT) == b"echo still here\r\nstill here\r\n" + PROMPT
        assert "t" not in second
        first.close()
        waiter.join(WAIT)
        assert second["t"].is_authenticated()
        open_shell(second["t"]).send(b"echo second\n")
    finally:
        first.close()
        waiter.join(WAIT)
        if "t" in second:
            second["t"].close()
