"""The file mode gives the same results on Kubo and on js-ipfs (MFS_E2E_DAEMON chooses): chmod,
touch, a shrink, rmdir, listings and error kinds, each checked in the daemon through its RPC
API."""
import contextlib
import json
import os

import pytest

from conftest import DAEMON, SshServer
from test_file_mode import Sh
from test_sftp import Mfs, sftp_batch
import mfs_rpc

# More than one block of the daemon's chunker (256 KiB), so that a change of mode or time and a
# shrink must keep content spread over several blocks.
CONTENT = os.urandom(600_000)


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-forms"), ipfs_daemon.api,
                       ssh_keys)
    server.args.append("--files")
    server.start()
    server.mfs = Mfs(ipfs_daemon.api, server.root_dir)
    yield server
    server.stop()


@pytest.fixture
def folder(files_server, request):
    path = "/" + request.node.name.replace("[", "-").replace("]", "")
    files_server.mfs.call("files/mkdir", path, parents="true")
    return path


@pytest.fixture
def sh(files_server):
    shell = Sh(files_server)
    yield shell
    shell.close()


@contextlib.contextmanager
def sftp_session(server):
    """The server serves one connection at a time: a test with a shell ends it before this."""
    import paramiko
    transport = server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    try:
        yield client
    finally:
        client.close()
        transport.close()


@pytest.fixture
def sftp(files_server):
    with sftp_session(files_server) as client:
        yield client


def test_start_up_names_the_daemon(files_server):
    version = json.loads(files_server.mfs.call("version"))["Version"]
    files_server.wait_for_log(f"IPFS daemon: {DAEMON} {version} at {files_server.ipfs_api}")


def test_chmod_and_touch_keep_the_content_and_touch_makes_a_file(sh, files_server, folder):
    mfs = files_server.mfs
    mfs.write(folder + "/page", CONTENT)
    assert sh.run(f"chmod 600 {folder}/page; echo $?") == b"0\n"
    assert sh.run(f"touch {folder}/page {folder}/new; echo $?") == b"0\n"
    assert mfs.stat(folder + "/page")["Mode"] == "0600"
    assert mfs.read(folder + "/page") == CONTENT
    new = mfs.stat(folder + "/new")
    assert (new["Type"], new["Size"]) == ("file", 0)
    assert sh.run(f"touch {folder}/missing/new; echo $?").endswith(b"1\n")
    assert not mfs.exists(folder + "/missing")


def test_sftp_put_and_chmod_over_an_existing_file(files_server, folder, tmp_path):
    files_server.mfs.write(folder + "/page", b"old page\n")
    (tmp_path / "page").write_bytes(CONTENT)
    (tmp_path / "page").chmod(0o640)
    out = sftp_batch(files_server, f"put -p page {folder}/page\nchmod 604 {folder}/page\n",
                     cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert files_server.mfs.read(folder + "/page") == CONTENT
    assert files_server.mfs.stat(folder + "/page")["Mode"] == "0604"


def test_shrink_keeps_the_first_bytes_and_the_mode(sftp, files_server, folder):
    path = folder + "/page"
    files_server.mfs.write(path, CONTENT)
    sftp.chmod(path, 0o600)
    sftp.truncate(path, 300_000)
    assert files_server.mfs.read(path) == CONTENT[:300_000]
    sftp.truncate(path, 310_000)
    assert files_server.mfs.read(path) == CONTENT[:300_000] + bytes(10_000)
    with sftp.open(path, "r+") as f:
        f.truncate(7)
    assert files_server.mfs.read(path) == CONTENT[:7]
    assert files_server.mfs.stat(path)["Mode"] == "0600"


def test_rmdir_refuses_a_full_folder_and_removes_an_empty_one(sh, files_server, folder):
    mfs = files_server.mfs
    mfs.write(folder + "/full/page", b"kept\n")
    mfs.call("files/mkdir", folder + "/empty", parents="true")
    mfs.call("files/mkdir", folder + "/empty2", parents="true")
    assert sh.run(f"rmdir {folder}/full; echo $?").endswith(b"1\n")
    assert sh.run(f"rmdir {folder}/empty; echo $?") == b"0\n"
    sh.close()
    with sftp_session(files_server) as sftp:
        with pytest.raises(OSError):
            sftp.rmdir(folder + "/full")
        sftp.rmdir(folder + "/empty2")
    assert mfs.read(folder + "/full/page") == b"kept\n"
    assert mfs.names(folder) == ["full"]


def test_listings_show_the_mode_and_time_that_stat_shows(files_server, folder):
    with sftp_session(files_server) as sftp:
        for name, mode in (("a", 0o640), ("b", 0o600)):
            files_server.mfs.write(f"{folder}/{name}", b"x")
            sftp.chmod(f"{folder}/{name}", mode)
            sftp.utime(f"{folder}/{name}", (1_600_000_000, 1_700_000_000))
        sftp.mkdir(folder + "/sub", 0o700)
        listed = {entry.filename: entry for entry in sftp.listdir_attr(folder)}
        own = {name: sftp.stat(f"{folder}/{name}") for name in listed}
    assert sorted(listed) == ["a", "b", "sub"]
    for name, entry in listed.items():
        assert (entry.st_mode, entry.st_mtime) == (own[name].st_mode, own[name].st_mtime), name
    assert (listed["a"].st_mode & 0o7777, listed["a"].st_mtime) == (0o640, 1_700_000_000)
    assert files_server.mfs.stat(folder + "/sub")["Mode"].endswith("700")
    sh = Sh(files_server)
    lines = sh.run(f"ls -l {folder}").decode().splitlines()
    sh.close()
    modes = {line.split()[-1]: line.split()[0] for line in lines if not line.startswith("total")}
    assert modes == {"a": "-rw-r-----", "b": "-rw-------", "sub": "drwx------"}


@pytest.mark.parametrize("command, message", [
    ("cat {folder}", "Is a directory"),
    ("cat {folder}/page/x", "Not a directory"),
    ("mkdir {folder}/page/x", "Not a directory"),
    ("cat {folder}/missing", "No such file or directory"),
    ("mkdir {folder}/page", "File exists"),
], ids=["cat-folder", "cat-below-file", "mkdir-below-file", "cat-missing", "mkdir-existing"])
def test_daemon_errors_read_alike(sh, files_server, folder, command, message):
    files_server.mfs.write(folder + "/page", b"x")
    out = sh.run(command.format(folder=folder) + "; echo $?").decode()
    assert message in out and out.endswith("1\n"), out


def added_file(files_server, path, data):
    """A file placed the way an operator places one: `ipfs add`, then `ipfs files cp`. A small
    one is a single node that carries its bytes itself."""
    mfs = files_server.mfs
    added = json.loads(mfs_rpc.call(mfs.api, "add", body=data, quieter="true"))
    mfs_rpc.call(mfs.api, "files/cp", arg=[f"/ipfs/{added['Hash']}", mfs.root + path])


def test_writes_into_an_added_file_keep_its_bytes(files_server, folder):
    added_file(files_server, folder + "/shell", b"first\n")
    added_file(files_server, folder + "/append", b"first\n")
    added_file(files_server, folder + "/inside", b"first\n")
    sh = Sh(files_server)
    assert sh.run(f"echo second >> {folder}/shell; echo $?") == b"0\n"
    sh.close()
    with sftp_session(files_server) as sftp:
        with sftp.open(folder + "/append", "a") as f:
            f.write(b"second\n")
        with sftp.open(folder + "/inside", "r+") as f:
            f.seek(2)
            f.write(b"R")
    mfs = files_server.mfs
    assert mfs.read(folder + "/shell") == b"first\nsecond\n"
    assert mfs.read(folder + "/append") == b"first\nsecond\n"
    assert mfs.read(folder + "/inside") == b"fiRst\n"
