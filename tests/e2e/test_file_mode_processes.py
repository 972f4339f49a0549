"""Processes in the file mode: a program that exec starts in place of a session's shell reads the
session's terminal as it arrives (TRAMP's asynchronous processes do so), and kill from another
session stops it with the status that the signal gives. Another session's look-up waits for the
change that a session's earlier input asks for."""
import pytest

from conftest import SshServer
from test_file_mode import SH_PROMPT, Sh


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


def test_a_look_up_waits_for_what_another_sessions_earlier_input_changes(files_server):
    """A session that took a line makes the change the line asks for before another session's
    later look-up answers: TRAMP asks its main connection about a file right after it gave an
    asynchronous process the line that makes or removes it."""
    process, other = Sh(files_server), Sh(files_server)
    try:
        for change, status in (("echo $line >/$line", b"0\n"), ("rm /$line", b"1\n")):
            mark = files_server.mark()
            process.session.send(f"read line </dev/tty && echo took && {change}\n".encode())
            files_server.wait_for_log('command: "read"', mark)
            process.session.send(b"made.txt\n")
            # Said once the line is taken, before the change is made.
            process.session.read_until(b"took\r\n")
            assert other.run("test -e /made.txt; echo $?") == status, change
            process.session.read_until(SH_PROMPT)
    finally:
        process.close()
        other.close()


def test_a_named_pipe_carries_one_sessions_output_to_another(files_server):
    """TRAMP's make-process with a buffer as standard error: a named pipe in /tmp that one session
    reads with cat while the program of another writes it with 2>."""
    reader, writer = Sh(files_server), Sh(files_server)
    try:
        assert writer.run("mknod /tmp/err p; mkfifo /tmp/out; test -p /tmp/err; echo $?") == b"0\n"
        assert writer.run("ls -l /tmp/out").startswith(b"prw-r--r-- ")
        assert writer.run("stat -c %F /tmp/out") == b"fifo\n"
        assert writer.run("mkfifo /out /tmp/out; echo $?") == (
            b"mkfifo: cannot create fifo '/out': Operation not permitted\n"
            b"mkfifo: cannot create fifo '/tmp/out': File exists\n1\n")
        for name in ("err", "out"):
            # Whichever open comes first waits for the other; the reader's cat ends at the end
            # of file that the writer's close makes.
            reader.session.send(f"cat /tmp/{name}; echo read $?\n".encode())
            reader.session.read_until(b"read $?\r\n")
            assert writer.run(f"{{ echo one; echo two >&2; }} 2>/tmp/{name} >&2; echo $?") == (
                b"0\n")
            assert reader.session.read_until(SH_PROMPT) == b"one\r\ntwo\r\nread 0\r\n" + SH_PROMPT
        assert writer.run("rm /tmp/err /tmp/out; ls /tmp/err 2>/dev/null; echo $?") == b"2\n"
    finally:
        reader.close()
        writer.close()


def test_an_interrupt_wakes_an_open_that_waits_for_the_other_end(files_server):
    waiting, other = Sh(files_server), Sh(files_server)
    try:
        assert other.run("mkfifo /tmp/lonely; echo $?") == b"0\n"
        mark = files_server.mark()
        # Ctrl-C at the terminal, for a reader and for a writer.
        for command in ("cat /tmp/lonely", "echo x >/tmp/lonely"):
            waiting.session.send(command.encode() + b"\n")
            files_server.wait_for_log(command, mark)
            waiting.session.send(b"\x03")
            waiting.session.read_until(SH_PROMPT)
            assert waiting.run("echo $?") == b"130\n"
        # A kill from another session, as TRAMP's interrupt-process sends it to a process.
        pid = int(waiting.run("echo $$"))
        waiting.session.send(b"exec env INSIDE_EMACS=x cat /tmp/lonely\n")
        files_server.wait_for_log("exec env INSIDE_EMACS=x cat /tmp/lonely", mark)
        assert other.run(f"kill -2 {pid}; echo $?") == b"0\n"
        waiting.session.read_to_end()
        assert waiting.session.channel.recv_exit_status() == 130
        assert other.run("rm /tmp/lonely; echo $?") == b"0\n"
    finally:
        waiting.close()
        other.close()
