"""A person at the file mode's terminal: keys pressed one at a time are edited, recalled and
completed, Ctrl-C stops a running command; a program that turns echo off, or that writes whole
lines, gets what a terminal without an editor gives."""
import pytest

import mfs_rpc
from conftest import PROMPT, SshServer, open_shell

LEFT = b"\x1b[D"
UP = b"\x1b[A"


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-editor"), ipfs_daemon.api,
                       ssh_keys)
    server.args.append("--files")
    server.api = ipfs_daemon.api
    yield server.start()
    server.stop()


@pytest.fixture
def person(files_server):
    t = files_server.transport()
    yield Person(open_shell(t))
    t.close()


class Person:
    """Types key by key: each key is sent once the screen showed what the one before it drew."""

    def __init__(self, session):
        self.session = session

    def key(self, key, shows):
        self.session.send(key)
        return self.session.read_until(shows)

    def type(self, text):
        for char in text:
            self.key(char.encode(), char.encode())

    def enter(self):
        """Enter, then what the command printed up to the next prompt."""
        self.session.send(b"\r")
        self.session.read_until(b"\r\n")
        return self.session.read_until(PROMPT)[:-len(PROMPT)]


def test_arrows_edit_the_line_and_up_recalls_it(person):
    person.type("echo abc")
    person.key(LEFT, b"\x1b[1D")
    person.key(LEFT, b"\x1b[1D")
    person.key(b"X", b"Xbc\x1b[2D")
    assert person.enter() == b"aXbc\r\n"
    person.type("echo two")
    person.key(b"\x01", b"\x1b[8D")  # Ctrl-A: to the start
    person.key(b"\x0b", b"\x1b[K")  # Ctrl-K: the line is gone
    person.type("echo one")
    assert person.enter() == b"one\r\n"
    person.key(UP, b"echo one\x1b[K")
    person.key(UP, b"echo aXbc\x1b[K")
    person.key(b"\x7f", b"\x1b[K")  # Backspace
    assert person.enter() == b"aXb\r\n"


def test_tab_completes_commands_and_files(person, files_server):
    api, root = files_server.api, files_server.root_dir
    mfs_rpc.write(api, f"{root}/tab/unique-name.txt", b"completed\n")
    mfs_rpc.write(api, f"{root}/tab/pair-1", b"")
    mfs_rpc.write(api, f"{root}/tab/pair-2", b"")
    person.type("base6")
    person.key(b"\t", b"4 ")
    person.key(b"\x15", b"\x1b[K")  # Ctrl-U
    person.type("cat /tab/u")
    person.key(b"\t", b"nique-name.txt ")
    assert person.enter() == b"completed\r\n"
    person.type("ls /tab/p")
    person.key(b"\t", b"air-")
    listing = person.key(b"\t", PROMPT + b"ls /tab/pair-")  # nothing more in common: a list
    assert listing.endswith(b"\r\npair-1  pair-2\r\n" + PROMPT + b"ls /tab/pair-")
    person.type("1")
    assert person.enter() == b"/tab/pair-1\r\n"


def test_ctrl_c_stops_a_running_command_and_at_the_prompt(person, files_server):
    api, root = files_server.api, files_server.root_dir
    size = 4 << 20
    mfs_rpc.write(api, f"{root}/big.bin", bytes(range(256)) * (size // 256))
    # Each runs until stopped, or far longer than a test: its output waits on the client's window
    # while nothing is read, so the command cannot have ended when Ctrl-C reaches the server.
    commands = [
        ("base64 /big.bin", b"AAECAwQF"),
        ("cat /big.bin", b"\x08\x09\r\n\x0b\x0c"),
        ("while true; do echo y; done", b"y\r\ny\r\n"),
        ("while :; do :; done", b""),
    ]
    for command, output in commands:
        person.type(command)
        person.session.send(b"\r")
        person.session.read_until(b"\r\n")
        person.session.read_until(output)
        person.session.send(b"\x03")
        seen = person.session.read_until(b"^C\r\n" + PROMPT)
        assert len(seen) < size, command
        person.type("echo $?")
        assert person.enter() == b"130\r\n", command
    # At the prompt, also on a command's second line: the line, or the whole command, is dropped.
    person.type("echo dropped")
    person.key(b"\x03", b"^C\r\n" + PROMPT)
    person.type("echo $?")
    assert person.enter() == b"130\r\n"
    person.type("for i in 1 2; do")
    person.key(b"\r", b"\r\n> ")
    person.type("echo $i")
    person.key(b"\x03", b"^C\r\n" + PROMPT)
    person.type("echo $?")
    assert person.enter() == b"130\r\n"


def test_ctrl_d_on_an_empty_line_ends_the_session(person):
    person.type("x")
    person.key(b"\x7f", b"\x1b[K")
    person.session.send(b"\x04")
    person.session.read_to_end()
    assert person.session.channel.recv_exit_status() == 0


def test_a_program_gets_the_terminals_own_answers(files_server):
    """Whole lines come back echoed byte for byte; once echo is off, keys are plain bytes."""
    t = files_server.transport()
    try:
        session = open_shell(t)
        line = b"exec env TERM='dumb' PS1='#$ ' PS2='' /bin/sh -i\n"
        session.send(line)
        answer = line.replace(b"\n", b"\r\n") + b"#$ "
        assert session.read_until(answer) == answer
        session.send(b"echo a\tb; echo c\n")
        assert session.read_until(b"#$ ") == b"echo a\tb; echo c\r\na b\r\nc\r\n#$ "
        session.send(b"stty -echo\n")
        assert session.read_until(b"#$ ") == b"stty -echo\r\n#$ "
        for key in (b"echo ab", LEFT, b"\t", b"X", b"\n"):
            session.send(key)
        assert session.read_until(b"#$ ") == b"ab\x1b[D X\r\n#$ "
    finally:
        t.close()


# TRAMP 2.7.1's first lines (the shared fixture tramp-2.7.1-files.txt), each sent in one write
# once the prompt before it came, and the answers a terminal without an editor gives: the echo
# while it is on, then the output up to the prompt; `stty -onlcr` ends the carriage returns.
TRAMP_MARK = b"///e6e900c7aa0083c6b7d0ebc72a9e07c2#$"
TRAMP_EXCHANGES = [
    (b"exec env TERM='dumb' INSIDE_EMACS='30.1,tramp:2.7.1.30.1' ENV='' HISTFILE=~/.tramp_history "
     b"PROMPT_COMMAND='' PS1=///e6e900c7aa0083c6b7d0ebc72a9e07c2\\#\\$ PS2='' PS3='' /bin/sh  -i",
     b""),
    (b"(cd ~/) 2>/dev/null; echo tramp_exit_status $?", b"tramp_exit_status 0\r\n"),
    (b"set +o vi +o emacs", b""),
    (b"stty -inlcr -onlcr -echo kill '^U' erase '^H'", b""),
    (b"echo foo", b"foo\n"),
]


def test_tramps_first_lines_get_the_terminals_answers(files_server):
    t = files_server.transport()
    try:
        session = open_shell(t)
        echoing = True
        for line, output in TRAMP_EXCHANGES:
            session.send(line + b"\n")
            answer = (line + b"\r\n" if echoing else b"") + output + TRAMP_MARK
            assert session.read_until(answer) == answer
            echoing = echoing and b"-echo" not in line
    finally:
        t.close()
