"""Processes in the file mode: a program that exec starts in place of a session's shell reads the
session's terminal as it arrives (TRAMP's asynchronous processes do so), and kill from another
session stops it with the status that the signal gives."""
import pytest

from conftest import SshServer
from test_file_mode import Sh


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-processes"),
                       ipfs_daemon.api, ssh_keys)
    server.args.append("--files")
    yield server.start()
    server.stop()


def start_cat(sh):
    """Replaces the session's shell with cat, as TRAMP starts a process; returns its number."""
    pid = int(sh.run("echo $$"))
    sh.session.send(b"exec env INSIDE_EMACS=x cat\n")
    sh.session.read_until(b"cat\r\n")
    return pid


def test_cat_echoes_what_arrives_and_ends_at_an_end_of_file(files_server):
    sh = Sh(files_server)
    try:
        start_cat(sh)
        for line in (b"foo", b"bar baz"):
            sh.session.send(line + b"\n")
            # The terminal's echo, then cat's copy of the line.
            assert sh.session.read_until(line + b"\r\n" + line + b"\r\n").endswith(line + b"\r\n")
        sh.session.send(b"\x04")
        assert sh.session.read_to_end() == b""
        assert sh.session.channel.recv_exit_status() == 0
    finally:
        sh.close()


def test_kill_from_another_session_interrupts_the_process(files_server):
    process, other = Sh(files_server), Sh(files_server)
    try:
        pid = start_cat(process)
        # TRAMP's interrupt-process, sent over its main connection.
        assert other.run(f"(\\kill -2 -{pid} || \\kill -2 {pid}) 2>/dev/null; echo $?") == b"0\n"
        process.session.read_to_end()
        assert process.session.channel.recv_exit_status() == 130
        assert other.run(f"kill -0 {pid}; echo $?") == (
            b"sh: 1: kill: No such process\n\n1\n")
    finally:
        process.close()
        other.close()


def test_kill_ends_a_sleep_at_once(files_server):
    process, other = Sh(files_server), Sh(files_server)
    try:
        pid = int(process.run("echo $$"))
        mark = files_server.mark()
        process.session.send(b"exec sleep 1000\n")
        files_server.wait_for_log('command: "exec" "exec sleep 1000"', mark)
        # KILL ends the session's shell as it ends the sleep: the same whichever comes first.
        assert other.run(f"kill -9 {pid}; echo $?") == b"0\n"
        process.session.read_to_end()
        assert process.session.channel.recv_exit_status() == 137
    finally:
        process.close()
        other.close()
