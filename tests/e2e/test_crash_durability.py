"""What a kill -9 of the daemon leaves of the file mode's saves, which the server flushes together:
a file whose fsync was answered, or whose session has ended, is there; during a tree upload,
every file is its old or its new version, whole, under its name. Checked through the daemon's
RPC API after it restarts on its own repository."""
import os
import pathlib
import signal
import subprocess
import threading
import time

import paramiko
import pytest

import mfs_rpc
from conftest import DAEMON, PROMPT, WAIT, IpfsDaemon, SshServer, open_shell

pytestmark = pytest.mark.skipif(
    DAEMON != "kubo", reason="js-ipfs writes every change through: it has no flush to defer")

CLIENT_TIMEOUT = 120


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    """A daemon of this module's own, killed and restarted by its tests."""
    daemon = IpfsDaemon(tmp_path_factory.mktemp("ipfs-crash-repo"))
    daemon.start()
    yield daemon
    daemon.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory, server_binary, daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-crash"), daemon.api,
                       ssh_keys)
    server.args.append("--files")
    yield server.start()
    server.stop()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def crash_and_restart(daemon):
    """kill -9 of the daemon, and its start again on the same repository and port."""
    pid = daemon.pid
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + WAIT
    while not gone(pid):
        assert time.monotonic() < deadline, "the killed daemon is still there"
        time.sleep(0.05)
    daemon.start()


def files_of(daemon, root):
    return {path[len(root):]: mfs_rpc.read(daemon.api, path)
            for path in mfs_rpc.tree(daemon.api, root) if not path.endswith("/")}


def staged(path):
    """Whether the path is a save's hidden copy on its way, which the server's start settles."""
    name = pathlib.PurePosixPath(path).name
    return name.startswith(".") and (".saving-" in name or ".saved-" in name)


def visible(files):
    return {path: data for path, data in files.items() if not staged(path)}


def fresh_root(daemon, server):
    root = server.root_dir
    for name in mfs_rpc.ls(daemon.api, root):
        mfs_rpc.call(daemon.api, "files/rm", arg=root + "/" + name, recursive="true")
    return root


def sftp_fsync_in_an_open_session(server, data):
    transport = server.transport()
    sftp = paramiko.SFTPClient.from_transport(transport)
    f = sftp.open("/saved.txt", "w")
    f.write(data)
    f.flush()
    sftp._request(paramiko.sftp.CMD_EXTENDED, "fsync@openssh.com", f.handle)
    return transport  # left open, the handle too: only the fsync made the file durable


def scp_after_it_ends(server, data, tmp_path):
    local = tmp_path / "saved.txt"
    local.write_bytes(data)
    subprocess.run(["scp", "-F", str(server.ssh_config), "-q", str(local), "mfs:/saved.txt"],
                   check=True, timeout=CLIENT_TIMEOUT)


def shell_save_after_its_session_ends(server, data):
    transport = server.transport()
    try:
        session = open_shell(transport)
        session.send(b"printf '%s' " + data + b" > saved.txt; exit\n")
        assert session.channel.recv_exit_status() == 0
    finally:
        transport.close()


SAVES = {
    "sftp fsync, the session still open": sftp_fsync_in_an_open_session,
    "scp, once it has ended": scp_after_it_ends,
    "shell save, once the session has ended": shell_save_after_its_session_ends,
}


@pytest.mark.parametrize("save", SAVES, ids=str)
def test_a_save_answered_as_durable_outlives_a_crash_of_the_daemon(server, daemon, tmp_path,
                                                                   save):
    root = fresh_root(daemon, server)
    data = b"durable-" + save.split(",")[0].replace(" ", "-").encode()
    how = SAVES[save]
    held = how(server, data, tmp_path) if how is scp_after_it_ends else how(server, data)
    crash_and_restart(daemon)
    if held is not None:
        held.close()
    assert visible(files_of(daemon, root)) == {"/saved.txt": data}


def old(n):
    return b"old %d\n" % n


def new(n):
    return b"new version of file %d, longer than the old one\n" % n * 40


TREE = [f"d{n % 4}/f{n}.html" for n in range(48)]


def upload_tree(server, local):
    return subprocess.run(["sftp", "-F", str(server.ssh_config), "-b", "-", "mfs"],
                          input=f"put -r {local}/* /\n", capture_output=True, text=True,
                          timeout=CLIENT_TIMEOUT)


# The kill strikes once so many files of the tree have been opened for writing: before the first
# one is done, in the middle, near the end.
@pytest.mark.parametrize("opened", [1, 20, 45])
def test_a_crash_during_a_tree_upload_leaves_each_file_old_or_new_whole(server, daemon, tmp_path,
                                                                        opened):
    root = fresh_root(daemon, server)
    local = tmp_path / "tree"
    for n, name in enumerate(TREE):
        mfs_rpc.write(daemon.api, f"{root}/{name}", old(n))
        path = local / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(new(n))
    mark = server.mark()
    upload = threading.Thread(target=upload_tree, args=(server, local))
    upload.start()
    try:
        server.wait_for_count(r"sftp: opened for writing", opened, mark)
        crash_and_restart(daemon)
    finally:
        upload.join(timeout=CLIENT_TIMEOUT)
    after = visible(files_of(daemon, root))
    assert set(after) == {"/" + name for name in TREE}
    for n, name in enumerate(TREE):
        assert after["/" + name] in (old(n), new(n)), name
    # The server's next start settles what was staged and leaves the files as they are.
    server.stop()
    server.start()
    assert visible(files_of(daemon, root)) == after
