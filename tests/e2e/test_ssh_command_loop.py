"""The session command loop end to end: its log lines, one prompt after every command and empty
line, and the two ways a session ends."""
import pathlib
import re
import shlex

import pytest

from conftest import WAIT, RawSession, pty_req_payload

PROMPT = b"user@host:/# "

LOOP_LINES = ("command:", "Error reading command:", "Received EOF", "Changing prompt")


@pytest.fixture(autouse=True)
def earlier_sessions_ended(server):
    """Each test reads the loop's log lines of its own session: the sessions of earlier tests on
    the shared server have logged their last line first."""
    server.settle()


def loop_lines(server, since):
    return [line for line in server.lines(since) if line.startswith(LOOP_LINES)]


def shell_session(transport):
    session = RawSession(transport)
    session.request("pty-req", pty_req_payload())
    session.request("shell")
    assert session.read_until(PROMPT) == PROMPT
    return session


def test_each_command_and_empty_line_gets_one_prompt(server):
    steps = [
        # (sent, what the terminal shows up to the next prompt, log lines)
        (b"echo foo bar\n", b"echo foo bar\r\nfoo bar\r\n" + PROMPT, ['command: "echo" [foo bar]']),
        (b"frobnicate\n", b"frobnicate\r\n" + PROMPT, ['command: "frobnicate" []']),
        (b"   \n", b"   \r\n" + PROMPT, ["Error reading command:  Empty command line"]),
        (b"PS1='new> '\n", b"PS1='new> '\r\nnew> ",
         ['command: "PS1=new> " []', 'Changing prompt to "new> "']),
        (b"echo after\n", b"echo after\r\nafter\r\nnew> ", ['command: "echo" [after]']),
    ]
    mark = server.mark()
    term = server.terminal()
    transcript = term.read_until(PROMPT)
    want_transcript, want_log = PROMPT, []
    for sent, shown, logged in steps:
        term.send(sent)
        transcript += term.read_until(shown)
        want_transcript += shown
        want_log += logged
        server.wait_for_log(re.escape(logged[-1]), mark)
    term.close()
    assert transcript == want_transcript
    assert loop_lines(server, mark)[:len(want_log)] == want_log


def test_line_the_splitter_rejects_ends_session_without_prompt_or_exit_status(server):
    t = server.transport()
    try:
        session = shell_session(t)
        mark = server.mark()
        session.send(b'echo "it\'s"\n')
        session.send(b"'\n")
        rest = session.read_to_end()
        assert not rest.endswith(PROMPT), rest
        # Only the channel's end follows (libssh sends its EOF before the close): no exit status.
        assert session.channel.status_event.wait(WAIT)
        assert session.channel.closed
        assert session.channel.recv_exit_status() == -1
        server.wait_for_log("^Error reading command: ", mark)
        assert loop_lines(server, mark) == [
            "Error reading command:  EOF found when expecting closing quote"]
    finally:
        t.close()


@pytest.mark.parametrize("how", ["eof", "close"])
def test_client_ending_first_ends_the_loop(server, how):
    t = server.transport()
    try:
        session = shell_session(t)
        mark = server.mark()
        if how == "eof":
            session.channel.shutdown_write()
            session.read_to_end()  # the server closes the channel in answer
        else:
            session.channel.close()
        found = server.wait_for_log(r"^(Received EOF, closing TTY|Error reading command:  .+)$",
                                    mark)
        assert loop_lines(server, mark) == [found.group(1)]
    finally:
        t.close()


# The command lines TRAMP 2.5.3 sent while it set up a connection to a POSIX shell (one command per
# line; the here-document spans the lines up to its end marker), after the file's comment lines.
TRAMP_SETUP = pathlib.Path(__file__).parent / "data" / "tramp-2.5.3-setup.txt"


def tramp_commands():
    lines = [line for line in TRAMP_SETUP.read_text().splitlines(keepends=True)
             if not line.startswith("#")]
    commands = []
    while lines:
        command = lines.pop(0)
        if "<<'" in command:
            marker = command.split("<<'")[1].split("'")[0]
            while not command.endswith(marker + "\n"):
                command += lines.pop(0)
        commands.append(command)
    return commands


def test_tramp_setup_lines_are_read_one_command_each(server):
    commands = tramp_commands()
    t = server.transport()
    try:
        session = shell_session(t)
        mark = server.mark()
        for count, command in enumerate(commands, start=1):
            session.send(command.encode())
            # TRAMP waits for each answer; here the command's log line stands for it.
            logged = server.wait_for_count(r"^command: ", count, mark)
        names = [re.match(r'^command: "(.*)" \[', line).group(1) for line in logged]
        assert names == [shlex.split(command.splitlines()[0])[0] for command in commands]
        assert not any(line.startswith("Error reading command") for line in server.lines(mark))
        assert "exiting heredoc" in server.lines(mark)
    finally:
        t.close()
