"""The file mode (--files) end to end: a session's command lines interpreted over the files below
the root folder, checked against what the IPFS daemon holds."""
import pytest

from conftest import PROMPT, RawSession, pty_req_payload


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    from conftest import SshServer
    directory = tmp_path_factory.mktemp("mfs-sshd-files")
    server = SshServer(server_binary, directory, ipfs_daemon.api, ssh_keys)
    server.args.append("--files")
    yield server.start()
    server.stop()


def shell(server):
    transport = server.transport()
    session = RawSession(transport)
    session.request("pty-req", pty_req_payload())
    session.request("shell")
    assert session.read_until(PROMPT) == PROMPT
    return transport, session


def test_unknown_command_is_answered_as_the_shell_does(files_server):
    transport, session = shell(files_server)
    try:
        session.send(b"frobnicate now\n")
        assert session.read_until(PROMPT).endswith(b"sh: 1: frobnicate: not found\r\n" + PROMPT)
    finally:
        transport.close()
