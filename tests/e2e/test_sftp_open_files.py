"""An open file is a file, not a name: a handle that writes follows its file through renames of it
and of the folders above it, a file removed or replaced while open stays so, and a new file made
under the old name is never touched by the old handle. Each case runs over two SFTP connections
against the file mode and against OpenSSH's sftp-server on a local folder, and the trees after it
are compared: the file mode's through the daemon's RPC API. Over sshfs, the same for what
programs do on a mount (a file removed or renamed while open, which FUSE hides under a name of
its own and removes later), and sqlite keeps every committed transaction."""
import contextlib
import os
import shutil
import subprocess
import threading

import paramiko
import pytest

from conftest import DAEMON
from reference_sftp import local_folder, reference_sftp, run_sh
from test_sftp import CLIENT_TIMEOUT, files_server, folder, fuse_unavailable  # noqa: F401
from test_sftp_shared_files import every_session_ended

def put(client, path, data):
    with client.open(path, "w") as handle:
        handle.write(data)


def renamed_while_written(a, b, d):
    put(b, d + "/F", b"old")
    handle = a.open(d + "/F", "w")
    handle.write(b"NEW1")
    handle.flush()
    b.posix_rename(d + "/F", d + "/G")
    handle.write(b"NEW2")
    handle.close()


def removed_while_written(a, b, d):
    put(b, d + "/F", b"old")
    handle = a.open(d + "/F", "r+")
    handle.write(b"NEW")
    b.remove(d + "/F")
    handle.write(b"more")
    handle.close()


def removed_and_made_anew_by_another(a, b, d):
    handle = a.open(d + "/F", "w")
    handle.write(b"mine")
    b.remove(d + "/F")
    put(b, d + "/F", b"other")
    handle.write(b"still mine")
    handle.close()


def folder_renamed_while_written(a, b, d):
    b.mkdir(d + "/D")
    handle = a.open(d + "/D/F", "w")
    handle.write(b"before ")
    b.rename(d + "/D", d + "/E")
    handle.write(b"after")
    handle.close()


def rotated_log(a, b, d):
    put(b, d + "/log", b"line1\n")
    handle = a.open(d + "/log", "a")
    handle.write(b"line2\n")
    b.rename(d + "/log", d + "/log.1")
    put(b, d + "/log", b"fresh\n")
    handle.write(b"line3\n")
    handle.close()


def replaced_by_a_save_beside_a_writer(a, b, d):
    put(b, d + "/F", b"old")
    handle = a.open(d + "/F", "r+")
    handle.write(b"OLD")
    put(b, d + "/F.tmp", b"saved")
    b.posix_rename(d + "/F.tmp", d + "/F")
    handle.write(b"!")
    handle.close()


def moved_to_another_folder_then_folder_removed(a, b, d):
    b.mkdir(d + "/D")
    b.mkdir(d + "/E")
    handle = a.open(d + "/D/F", "w")
    handle.write(b"kept")
    b.posix_rename(d + "/D/F", d + "/E/F")
    b.rmdir(d + "/D")
    handle.close()


CASES = [renamed_while_written, removed_while_written, removed_and_made_anew_by_another,
         folder_renamed_while_written, rotated_log, replaced_by_a_save_beside_a_writer,
         moved_to_another_folder_then_folder_removed]


@contextlib.contextmanager
def reference_clients(folder):
    """Two clients of sftp-server on the local `folder`, each with a process of its own."""
    with reference_sftp(folder) as a, reference_sftp(folder) as b:
        yield a, b


def local_tree(root):
    found = {}
    for folder, folders, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in folders:
            found[os.path.normpath(os.path.join(rel, name)) + "/"] = None
        for name in files:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.normpath(os.path.join(rel, name))] = f.read()
    return found


def mfs_tree(mfs, path):
    found = {}
    for name in mfs.names(path):
        child = path + "/" + name
        if mfs.stat(child)["Type"] == "directory":
            found[child.split("/", 2)[2] + "/"] = None
            found.update(mfs_tree(mfs, child))
        else:
            found[child.split("/", 2)[2]] = mfs.read(child)
    return found


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_an_open_file_follows_its_file_as_sftp_server_on_a_local_folder(
        files_server, folder, case):
    with local_folder() as local, reference_clients(local) as clients:
        case(*clients, local)
        expected = local_tree(local)
    transports = [files_server.transport() for _ in range(2)]
    try:
        case(*(paramiko.SFTPClient.from_transport(t) for t in transports), folder)
    finally:
        for transport in transports:
            transport.close()
    assert mfs_tree(files_server.mfs, folder) == expected
    # The staged copies went with their handles.
    assert not [name for name in files_server.mfs.names("/") if ".saving-" in name]


# The other client is a shell: the file mode's `mv` and `rm` beside an SFTP writer, as sh's mv and
# rm beside sftp-server.
SHELL_CHANGES = {"mv": "mv F G", "mv-folder": "mv sub moved", "rm": "rm F"}


@pytest.mark.parametrize("change", SHELL_CHANGES, ids=str)
def test_a_shells_mv_and_rm_beside_an_open_file(files_server, folder, change):
    from test_file_mode import Sh
    command = SHELL_CHANGES[change]
    sub = "sub/" if change == "mv-folder" else ""

    def steps(client, root, run):
        client.mkdir(root + "/sub")
        put(client, f"{root}/{sub}F", b"old")
        handle = client.open(f"{root}/{sub}F", "r+")
        handle.write(b"NEW")
        run(command)
        handle.write(b"!")
        handle.close()

    with local_folder() as local, reference_sftp(local) as client:
        steps(client, local, lambda line: run_sh(local, line).check_returncode())
        expected = local_tree(local)
    shell = Sh(files_server)
    transport = files_server.transport()
    try:
        shell.run(f"cd '{folder}'")
        steps(paramiko.SFTPClient.from_transport(transport), folder,
              lambda line: shell.run(line))
    finally:
        transport.close()
        shell.close()
    assert mfs_tree(files_server.mfs, folder) == expected


def test_staging_names_never_show_in_listings(files_server, folder):
    transport = files_server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    try:
        put(client, folder + "/F", b"old")
        handle = client.open(folder + "/F", "r+")
        handle.write(b"new")
        client.posix_rename(folder + "/F", folder + "/G")
        assert client.listdir(folder) == ["G"]
        assert not [n for n in client.listdir("/") if ".saving-" in n]
        handle.close()
    finally:
        transport.close()
    assert files_server.mfs.read(folder + "/G") == b"new"


class Mount:
    """An sshfs mount at `path`; `unmount()` ends it and waits for the server to have done every
    request that the mount sent."""

    def __init__(self, server, path):
        self.server, self.path, self.mounted = server, path, True

    def unmount(self):
        self.mounted = False
        subprocess.run(["fusermount", "-u", str(self.path)], check=True, timeout=60)
        every_session_ended(self.server)


@pytest.fixture
def mount(files_server, folder, tmp_path):
    """An sshfs mount of the test's folder."""
    reason = fuse_unavailable()
    if reason:
        pytest.skip(reason)
    point = tmp_path / "mnt"
    point.mkdir()
    out = subprocess.run(["sshfs", "-o", f"ssh_command=ssh -F {files_server.ssh_config}",
                          f"mfs:{folder}", str(point)], capture_output=True, text=True,
                         timeout=CLIENT_TIMEOUT)
    if out.returncode != 0 and "fuse" in out.stderr.lower():
        pytest.skip(f"FUSE does not work in this environment: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    mounted = Mount(files_server, point)
    yield mounted
    if mounted.mounted:
        subprocess.run(["fusermount", "-u", str(point)], check=False, timeout=60)


def removed_while_open(root):
    fd = os.open(root / "F", os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"written ")
    os.remove(root / "F")
    os.write(fd, b"after removal")
    os.close(fd)
    (root / "lock").write_bytes(b"1234\n")  # a lock file, removed right after its close
    os.remove(root / "lock")


def rotated_while_appended(root):
    (root / "log").write_bytes(b"line1\n")
    fd = os.open(root / "log", os.O_WRONLY | os.O_APPEND)
    os.write(fd, b"line2\n")
    os.rename(root / "log", root / "log.1")
    (root / "log").write_bytes(b"fresh\n")
    os.write(fd, b"line3\n")
    os.close(fd)


MOUNT_CASES = [removed_while_open, rotated_while_appended]


@pytest.mark.parametrize("case", MOUNT_CASES, ids=[case.__name__ for case in MOUNT_CASES])
def test_programs_on_a_mount_see_open_files_as_on_a_local_folder(
        files_server, folder, mount, tmp_path, case):
    local = tmp_path / "local"
    local.mkdir()
    case(local)
    case(mount.path)
    mount.unmount()
    assert mfs_tree(files_server.mfs, folder) == local_tree(local)


# Single-row transactions, each by an sqlite3 process of its own, and two such writers at once;
# fewer on js-ipfs, whose every transaction takes many times as long.
ROUNDS = 120 if DAEMON == "kubo" else 40
WRITERS = 2


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-cmd", ".timeout 60000", str(db), sql],
                          capture_output=True, text=True, timeout=CLIENT_TIMEOUT)


def insert_rows(db, writer, rounds):
    for n in range(rounds):
        out = sqlite(db, f"INSERT INTO t VALUES ({writer}, {n}, '{'x' * 200}');")
        assert out.returncode == 0, out.stderr


def test_sqlite_keeps_every_committed_row_on_a_mount(files_server, folder, mount, tmp_path):
    if shutil.which("sqlite3") is None:
        pytest.skip("no sqlite3 here")
    db = mount.path / "rows.db"
    out = sqlite(db, "CREATE TABLE t (writer INTEGER, n INTEGER, pad TEXT);")
    assert out.returncode == 0, out.stderr
    insert_rows(db, 0, ROUNDS)
    writers = [threading.Thread(target=insert_rows, args=(db, w, ROUNDS // 2))
               for w in range(1, WRITERS + 1)]
    for writer in writers:
        writer.start()
    for writer in writers:
        writer.join()
    mount.unmount()
    stored = tmp_path / "stored.db"
    stored.write_bytes(files_server.mfs.read(folder + "/rows.db"))
    assert not [name for name in files_server.mfs.names(folder) if name != "rows.db"]
    out = sqlite(stored, "PRAGMA integrity_check; SELECT writer, count(*) FROM t GROUP BY writer;")
    assert out.returncode == 0, out.stderr
    expected = ["ok", f"0|{ROUNDS}"] + [f"{w}|{ROUNDS // 2}" for w in range(1, WRITERS + 1)]
    assert out.stdout.split() == expected

