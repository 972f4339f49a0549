"""What one file-mode session may take from the others: Tab pressed thousands of times at once
asks the tree once a read and lists a screenful, and the server's memory stays inside the
sessions' budgets; a busy session holds up no other one's look-ups; pipeline stages run side by
side, stop at Ctrl-C and kill, and are bounded in number; --max-file-size binds every writer."""
import os
import time

import paramiko
import pytest

import mfs_rpc

from conftest import PROMPT, WAIT, RawSession, SshServer, open_shell
from test_file_mode import SH_PROMPT, Sh
from server_usage import idle_usage, settled, usage
from test_file_mode_bounds import SANITIZED, reset_peak, status_kib

BUDGET = 32 << 20  # --session-memory
MAX_FILE = 1 << 20  # --max-file-size
CALL = "ipfs rpc timing: "


@pytest.fixture(scope="module")
def hostile_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-hostile-sessions"),
                       ipfs_daemon.api, ssh_keys)
    server.args += ["--files", "--session-memory", str(BUDGET), "--max-file-size", str(MAX_FILE)]
    server.api = ipfs_daemon.api
    # Every daemon call is logged, so that the test counts them.
    os.environ["MFS_SSHD_CALL_TIMES"] = "1"
    try:
        server.start()
    finally:
        del os.environ["MFS_SSHD_CALL_TIMES"]
    server.idle = idle_usage(server)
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


def save_like_tramp(sh):
    """The look-ups and the write of a TRAMP save, one command line each; the seconds taken."""
    began = time.monotonic()
    for line in ("test -e /saved.txt; echo $?", "test -w /; echo $?",
                 "stat -c '%s %Y' /saved.txt 2>/dev/null; echo $?",
                 "printf 'saved\\n' >/saved.txt.tmp; echo $?", "mv -f /saved.txt.tmp /saved.txt",
                 "stat -c '%s %Y' /saved.txt >/dev/null; echo $?", "test -r /saved.txt; echo $?"):
        sh.run(line)
    return time.monotonic() - began


def test_a_busy_session_holds_up_no_other(hostile_server):
    """A session that runs a long command (an endless loop) is no longer one whose input is being
    set going: another session's look-ups do not wait for it, and still see what it made."""
    server = hostile_server
    busy, saver = Sh(server), Sh(server)
    try:
        alone = save_like_tramp(saver)
        assert busy.run("echo made >/made.txt; echo $?") == b"0\n"
        busy.session.send(b"echo looping; while :; do :; done\n")
        busy.session.read_until(b"looping\r\n")
        # The first save may wait for what the loop's line set going; the next one never does.
        first, beside = save_like_tramp(saver), save_like_tramp(saver)
        print(f"a TRAMP-like save: {alone:.2f} s alone, {first:.2f} s beside a loop just begun, "
              f"{beside:.2f} s beside a loop")
        assert saver.run("cat /made.txt /saved.txt") == b"made\nsaved\n"
        busy.session.send(b"\x03")
        busy.session.read_until(SH_PROMPT)
    finally:
        busy.close()
        saver.close()


def test_pipeline_stages_run_side_by_side_and_stop(hostile_server):
    server = hostile_server
    sh, other = Sh(server), Sh(server)
    try:
        # A sleeping stage holds up neither the next one nor Ctrl-C.
        sh.session.send(b"sleep 1000 | { echo next; cat; }\n")
        sh.session.read_until(b"next\r\n")
        sh.session.send(b"\x03")
        sh.session.read_until(SH_PROMPT)
        assert sh.run("echo $?") == b"130\n"
        began = time.monotonic()
        assert sh.run(" | ".join(["sleep 1"] * 20) + "; echo $?") == b"0\n"
        print(f"20 stages of sleep 1: {time.monotonic() - began:.1f} s")
        # Past the session's bound on stages, a pipeline does not start.
        out = sh.run(" | ".join(["true"] * 70) + "; echo $?")
        assert out.endswith(b"Resource temporarily unavailable\n2\n"), out
        # kill -9 of the shell ends every stage with it.
        pid = int(sh.run("echo $$"))
        sh.session.send(b"sleep 1000 | sleep 1000 | cat\n")
        sh.session.read_until(b"cat\r\n")
        assert other.run(f"kill -9 {pid}; echo $?") == b"0\n"
        sh.session.read_to_end()
        assert sh.session.channel.recv_exit_status() == 137
    finally:
        sh.close()
        other.close()
    # No stage is left running (the daemon's connections may stay open for later calls).
    assert settled(lambda: usage(server)[1], server.idle[1]) == server.idle[1]


def test_the_largest_file_size_binds_every_writer(hostile_server):
    server = hostile_server
    sh = Sh(server)
    try:
        cases = [
            # dd's seek far past the largest size (a 64 GiB gap), and a redirection's stream.
            ("dd if=/dev/null of=/far.bin bs=1048576 seek=65536", "/far.bin"),
            ("seq 1 300000 >/long.txt", "/long.txt"),
            ("seq 1 300000 | cat >/piped.txt", "/piped.txt"),
        ]
        for line, path in cases:
            out = sh.run(f"{line}; echo $?")
            assert b"File too large" in out and not out.endswith(b"\n0\n"), (line, out)
            assert mfs_rpc.stat(server.api, server.root_dir + path) is None, line
        # Up to the size, writes go on.
        assert sh.run("seq 1 1000 >/short.txt; wc -l </short.txt") == b"1000\n"
    finally:
        sh.close()


def test_lock_links_and_tmp_names_are_bounded(hostile_server):
    server = hostile_server
    maker, other = Sh(server), Sh(server)
    try:
        long_name = "x" * 300
        for line in (f"ln -s user@host.1:1 /.#{long_name}", f"touch /tmp/{long_name}",
                     f"echo x >/tmp/{long_name}", f"mkdir /tmp/{'d/' * 2100}"):
            out = maker.run(f"{line}; echo $?")
            assert b"File name too long" in out and out.splitlines()[-1] != b"0", (line, out)
        # One session holds a bounded number of lock links; past them "No space left on device".
        out = maker.run("i=0; while [ $i -lt 501 ]; do ln -s user@host.1:1 /.#lock$i || break;"
                        " i=$((i+1)); done; echo $i")
        assert out.endswith(b"No space left on device\n500\n"), out[-200:]
        assert other.run("ln -s user@host.2:1 /.#theirs; echo $?") == b"0\n"
        # Its links outlive it, as locks on a disk do (an editor that reconnects finds its own),
        # and no longer count against a session: the next one holds its own 500.
        maker.close()
        assert other.run("ls -a / | grep -c '^\\.#lock'; test -h /.#theirs; echo $?") == b"500\n0\n"
        again = Sh(server)
        try:
            out = again.run("i=0; while [ $i -lt 499 ]; do ln -s user@host.3:1 /.#again$i || break;"
                            " i=$((i+1)); done; echo $i; rm -f /.#lock* /.#again*; echo $?")
            assert out == b"499\n0\n", out[-200:]
        finally:
            again.close()
        # A full /tmp says so, and a redirection into it reports it.
        out = other.run("seq 1 9000000 >/tmp/fill; echo $?")
        assert b"No space left on device" in out and out.splitlines()[-1] != b"0", out[-200:]
        assert other.run("rm -f /tmp/fill /.#theirs; echo $?") == b"0\n"
    finally:
        maker.close()
        other.close()


def test_a_clients_log_lines_are_held_to_a_rate(hostile_server):
    server = hostile_server
    sh = Sh(server)
    try:
        mark = server.mark()
        # A client that sends command lines as fast as it can: each one is logged, at first.
        sh.session.send(b":\n" * 3000 + b"echo af''ter\n")
        sh.session.read_until(b"after\r\n" + SH_PROMPT)
        # The next line let through tells how many were left out.
        sh.run("echo after")
        left = server.wait_for_log(r"left out (\d+) log lines of this client: too many at once",
                                   mark)
        logged = [line for line in server.lines(mark) if 'command: ":"' in line]
        print(f"3000 command lines: {len(logged)} logged, {left.group(1)} left out")
        assert len(logged) < 3000 and int(left.group(1)) > 0
        # A session's start and end are logged past the rate: what waits for them still sees them.
        mark = server.mark()
        sh.session.send(b":\n" * 3000 + b"echo af''ter\n")
        sh.session.read_until(b"after\r\n" + SH_PROMPT)
        sftp = RawSession(sh.transport)
        name = paramiko.Message()
        name.add_string("sftp")
        sftp.request("subsystem", name.asbytes())
        server.wait_for_log(r"sftp session started", mark)
        sftp.channel.close()
        server.wait_for_log(r"sftp session ended", mark)
    finally:
        sh.close()


def test_ppid_names_the_shell_that_runs_a_shell(hostile_server):
    sh = Sh(hostile_server)
    try:
        pid = sh.run("echo $$").strip()
        assert sh.run("sh -c 'echo $PPID'") == pid + b"\n"
        assert sh.run("test -n \"$PPID\" && echo set") == b"set\n"
    finally:
        sh.close()
