"""What one file-mode session may take from the others: Tab pressed thousands of times at once
asks the tree once a read and lists a screenful, and the server's memory stays inside the
sessions' budgets."""
import os

import pytest

from conftest import PROMPT, SshServer, open_shell
from test_file_mode import Sh
from test_file_mode_bounds import SANITIZED, reset_peak, status_kib

BUDGET = 32 << 20  # --session-memory
CALL = "ipfs rpc timing: "


@pytest.fixture(scope="module")
def hostile_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-hostile-sessions"),
                       ipfs_daemon.api, ssh_keys)
    server.args += ["--files", "--session-memory", str(BUDGET)]
    # Every daemon call is logged, so that the test counts them.
    os.environ["MFS_SSHD_CALL_TIMES"] = "1"
    try:
        server.start()
    finally:
        del os.environ["MFS_SSHD_CALL_TIMES"]
    yield server
    server.stop()


def calls(server, since):
    return sum(CALL in line for line in server.lines(since))


def test_a_packet_of_tabs_lists_once_a_screenful(hostile_server):
    server = hostile_server
    sh = Sh(server)
    try:
        names = " ".join(f"/big/e{i:04}" for i in range(1000))
        assert sh.run(f"mkdir -p /big && touch {names}; echo $?") == b"0\n"
    finally:
        sh.close()
    transports = [server.transport() for _ in range(4)]
    try:
        sessions = [open_shell(t) for t in transports]
        reset_peak(server.pid)
        before = status_kib(server.pid, "VmRSS") * 1024
        mark = server.mark()
        for session in sessions:
            # Ctrl-U drops the line; Enter comes alone, once the line typed after it shows.
            session.send(b"ls big/e" + b"\t" * 8000 + b"\x15echo done")
        for session in sessions:
            screen = session.read_until(b"echo done")
            session.send(b"\r")
            screen += session.read_until(b"done\r\n" + PROMPT)
            assert b" more)" in screen and len(screen) < 64 << 10, len(screen)
        made = calls(server, mark)
        peak = status_kib(server.pid, "VmHWM") * 1024
        print(f"4 x 8000 Tabs: {made} daemon calls, peak RSS {(peak - before) >> 20} MiB above")
        assert made < 4 * 50, made
        if not SANITIZED:
            assert peak - before < BUDGET, (peak, before)
    finally:
        for t in transports:
            t.close()
    assert server.process.poll() is None
