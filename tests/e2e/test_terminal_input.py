"""A person's terminal in the file mode: commands read the terminal when it is their standard
input (line by line, Ctrl-D ends, Ctrl-C interrupts), Ctrl-C stops every waiting built-in at once,
the prompt shows the folder, Ctrl-L and `clear` clear the screen, and Ctrl-D at an empty prompt
ends the session on a line of its own. The same keys go to OpenSSH's sshd with dash as the login
shell in the same test, and what the commands made of them is compared."""
import re

import paramiko
import pytest

import mfs_rpc
from conftest import PROMPT, RawSession, open_shell, pty_req_payload
from reference_sshd import ReferenceSshd

MARK = b"P> "


@pytest.fixture(scope="module")
def reference(tmp_path_factory, ssh_keys):
    directory = tmp_path_factory.mktemp("reference-sshd")
    sshd = ReferenceSshd(directory, ssh_keys.public(), sh_as_login_shell=True).start()
    sshd.work = directory / "work"
    sshd.work.mkdir()
    yield sshd
    sshd.stop()


class Keys:
    """A terminal session with PS1 set to MARK, so that both shells show the same prompt."""

    def __init__(self, transport, first_prompt, folder):
        self.session = RawSession(transport)
        self.session.request("pty-req", pty_req_payload())
        self.session.request("shell")
        self.session.read_until(first_prompt)
        # Quoted so that its echo does not show the prompt itself.
        self.line(f"cd {folder}; PS1=P'> '", MARK)

    def send(self, keys, until):
        self.session.send(keys)
        return self.session.read_until(until)

    def line(self, text, until=b"\r\n"):
        return self.send(text.encode() + b"\r", until)

    def output(self, command):
        """What `command` printed, between its echo and the next prompt."""
        seen = self.line(command, MARK)
        return seen[seen.index(b"\r\n") + 2:-len(MARK)]


def reference_transport(reference, ssh_keys):
    t = paramiko.Transport(("127.0.0.1", reference.port))
    t.start_client(timeout=60)
    t.auth_publickey(reference.user, paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.client)))
    return t


# (steps, check): each step is keys and what to wait for after them (None: the echo of a line,
# MARK: the prompt); the check's output is compared.
CASES = {
    "read takes the next line typed": (
        [(b"read v\r", None), (b"hello  world\r", MARK)], 'echo "[$v] $?"'),
    "read ends at Ctrl-D": ([(b"read v\r", None), (b"\x04", MARK)], 'echo "[$v] $?"'),
    "cat > file takes lines until Ctrl-D": (
        [(b"cat > typed\r", None), (b"one\r", None), (b"two  2\r", None), (b"\x04", MARK)],
        "cat typed; echo $?"),
    "base64 -d decodes what is typed": (
        [(b"base64 -d > decoded\r", None), (b"aGVsbG8K\r", None), (b"\x04", MARK)],
        "cat decoded"),
    "sed edits what is typed": (
        [(b"sed s/a/o/g > edited\r", None), (b"banana\r", None), (b"\x04", MARK)],
        "cat edited"),
    "Ctrl-C stops a read and the rest of its line": (
        [(b"read v; echo after\r", None), (b"\x03", MARK)], 'echo "[$v] $?"'),
    # Each waits for what shows that the command runs before it sends Ctrl-C: dash's child takes
    # the terminal only then.
    "Ctrl-C stops cat": (
        [(b"cat\r", None), (b"copied\r", b"copied\r\ncopied\r\n"), (b"\x03", MARK)], "echo $?"),
    "Ctrl-C stops sleep at once": (
        [(b"sh -c 'echo ready; exec sleep 1000'\r", b"ready\r\n"), (b"\x03", MARK)], "echo $?"),
    "Ctrl-C stops tail -f": (
        [(b"echo x > followed; tail -f followed\r", b"x\r\n"), (b"\x03", MARK)], "echo $?"),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_typed_input_reaches_the_command_as_with_dash(files_server, ipfs_daemon, reference,
                                                      ssh_keys, name):
    steps, check = CASES[name]
    folder = "/" + re.sub(r"\W", "-", name)
    mfs_rpc.mkdir(ipfs_daemon.api, files_server.root_dir + folder)
    work = reference.work / folder.strip("/")
    work.mkdir()
    answers = []
    for transport, prompt, where in (
            (files_server.transport(), PROMPT, folder),
            (reference_transport(reference, ssh_keys), b"# ", str(work))):
        try:
            keys = Keys(transport, prompt, where)
            for sent, until in steps:
                keys.send(sent, until or b"\r\n")
            answers.append(keys.output(check))
        finally:
            transport.close()
    assert answers[0] == answers[1]


def test_the_prompt_shows_the_folder_and_the_screen_clears(files_server, ipfs_daemon):
    mfs_rpc.mkdir(ipfs_daemon.api, files_server.root_dir + "/blog/posts")
    t = files_server.transport()
    try:
        session = open_shell(t)
        session.send(b"cd blog\r")
        session.read_until(b"\r\nuser@host:/blog# ")
        session.send(b"cd posts\r")
        session.read_until(b"\r\nuser@host:/blog/posts# ")
        session.send(b"cd /; clear\r")
        assert session.read_until(PROMPT).endswith(b"\x1b[H\x1b[2J" + PROMPT)
        session.send(b"echo typed\x0c")
        session.read_until(b"\x1b[H\x1b[2J" + PROMPT + b"echo typed")
        session.send(b"\x15\x04")  # Ctrl-U, then Ctrl-D at the empty prompt
        assert session.read_to_end().endswith(b"\r\n")
        assert session.channel.recv_exit_status() == 0
    finally:
        t.close()
