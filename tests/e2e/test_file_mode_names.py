"""Names that the daemon would read as another path (js-ipfs splits at '\\' and '^' and trims
white space off a path's end) go through every operation of the shell and of SFTP: each is
refused with "Invalid argument" (SFTP: a bad-message status with the reason), and the daemon's
whole tree below the root, contents and all, stays as it was."""
import paramiko
import pytest

import mfs_rpc
from conftest import PROMPT, open_shell

# One of each way to be read differently: the bare separators and blanks (each of them alone is
# the root folder to js-ipfs), a separator inside a name, and a name that ends in a blank.
HOSTILE = ["\\", "^", " ", "\t", "index.html^y", "sub\\x", "index.html ", "sub/f\t"]

SHELL_LINES = [
    "rm {n}", "rm -r {n}", "rm -rf {n}", "mv {n} /moved-root", "mv sub {n}", "mv index.html {n}",
    "cp index.html {n}", "cp -r sub {n}", "echo new > {n}", "echo new >> {n}", "touch {n}",
    "mkdir {n}", "mkdir -p {n}/x",
]


@pytest.fixture
def site(files_server, ipfs_daemon):
    """A small site below the root folder, and the whole tree with contents to compare with."""
    api, root = ipfs_daemon.api, files_server.root_dir
    for name in mfs_rpc.ls(api, root):
        mfs_rpc.call(api, "files/rm", arg=root + "/" + name, recursive="true")
    mfs_rpc.write(api, root + "/index.html", b"<h1>site</h1>\n")
    mfs_rpc.write(api, root + "/sub/f", b"below\n")

    def snapshot():
        assert mfs_rpc.stat(api, root) is not None, "the root folder went away"
        return {path: None if path.endswith("/") else mfs_rpc.read(api, path)
                for path in mfs_rpc.tree(api, root)}
    before = snapshot()
    yield
    assert snapshot() == before
    assert mfs_rpc.stat(api, "/moved-root") is None


def run(session, line):
    session.send(line.encode() + b"\n")
    return session.read_until(PROMPT).decode(errors="replace")


@pytest.mark.parametrize("name", HOSTILE, ids=repr)
def test_shell_refuses_a_name_the_daemon_reads_differently(files_server, site, name):
    transport = files_server.transport()
    try:
        session = open_shell(transport)
        quoted = "'" + name + "'"
        for line in SHELL_LINES:
            answer = run(session, line.format(n=quoted))
            assert "Invalid argument" in answer, (line, answer)
    finally:
        transport.close()


@pytest.mark.parametrize("name", HOSTILE, ids=repr)
def test_sftp_refuses_a_name_the_daemon_reads_differently(files_server, site, name):
    transport = files_server.transport()
    try:
        sftp = paramiko.SFTPClient.from_transport(transport)
        path = "/" + name
        attempts = [
            lambda: sftp.open(path, "w").close(),
            lambda: sftp.open(path, "r").close(),
            lambda: sftp.remove(path),
            lambda: sftp.rename(path, "/moved-root"),
            lambda: sftp.rename("/sub", path),
            lambda: sftp.posix_rename(path, "/moved-root"),
            lambda: sftp.posix_rename("/index.html", path),
            lambda: sftp.mkdir(path),
            lambda: sftp.rmdir(path),
            lambda: sftp.chmod(path, 0o600),
            lambda: sftp.truncate(path, 0),
        ]
        for attempt in attempts:
            with pytest.raises(IOError, match="not UTF-8|separators|white space"):
                attempt()
    finally:
        transport.close()
