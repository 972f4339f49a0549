"""Output during a key re-exchange: every answer arrives, whole and in order, when the client
re-keys in the middle of a session's output (paramiko at once after each command; the OpenSSH
client after every kilobyte)."""
import re
import time

from conftest import PROMPT, open_shell


def test_rekey_right_after_each_command_loses_no_answer(server):
    t = server.transport()
    try:
        session = open_shell(t)
        for i in range(30):
            session.send(f"echo b{i}\n".encode())
            t.renegotiate_keys()
            assert session.read_until(PROMPT) == f"echo b{i}\r\nb{i}\r\n".encode() + PROMPT
    finally:
        t.close()


def test_rekey_every_kilobyte_loses_no_answer(server):
    terminal = server.terminal("-o", "RekeyLimit=1K")
    try:
        terminal.read_until(PROMPT)
        count = 300
        for i in range(count):
            terminal.send(f"echo c{i}\n".encode())
            # Paced like a person typing fast, so that answers leave while keys change.
            time.sleep(0.01)
        seen = terminal.read_until(f"c{count - 1}\r\n".encode() + PROMPT)
    finally:
        terminal.process.kill()
        terminal.close()
    # An answer starts a line or follows a prompt; the terminal's echo of typed-ahead commands
    # comes between them.
    answers = re.findall(rb"(?:^|\n|# )(c\d+)\r\n", seen)
    assert answers == [f"c{i}".encode() for i in range(count)]
