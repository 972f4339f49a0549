"""An open file is a file, not a name: a handle that writes follows its file through renames of it
and of the folders above it, a file removed or replaced while open stays so, and a new file made
under the old name is never touched by the old handle. Each case runs over two SFTP connections
against the file mode and against OpenSSH's sftp-server on a local folder, and the trees after it
are compared: the file mode's through the daemon's RPC API."""
import os
import socket
import subprocess

import paramiko
import pytest

from test_sftp import files_server, folder  # noqa: F401 (fixtures)

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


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


class Pipe:
    """One end of a socket pair, as paramiko's SFTP client uses a channel."""

    def __init__(self, sock):
        self.sock = sock

    def send(self, data):
        return self.sock.send(data)

    def recv(self, n):
        return self.sock.recv(n)

    def get_name(self):
        return "sftp-server"

    def close(self):
        self.sock.close()


class ReferenceClients:
    """Two sftp-server processes on one local folder, each with a paramiko client of its own."""

    def __init__(self):
        self.processes, self.clients = [], []
        for _ in range(2):
            ours, theirs = socket.socketpair()
            self.processes.append(subprocess.Popen([SFTP_SERVER], stdin=theirs, stdout=theirs))
            theirs.close()
            self.clients.append(paramiko.SFTPClient(Pipe(ours)))

    def close(self):
        for client in self.clients:
            client.close()
        for process in self.processes:
            process.wait(timeout=30)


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
        files_server, folder, tmp_path, case):
    reference = ReferenceClients()
    try:
        case(*reference.clients, str(tmp_path))
    finally:
        reference.close()
    transports = [files_server.transport() for _ in range(2)]
    try:
        case(*(paramiko.SFTPClient.from_transport(t) for t in transports), folder)
    finally:
        for transport in transports:
            transport.close()
    expected = {name: data for name, data in local_tree(tmp_path).items()}
    assert mfs_tree(files_server.mfs, folder) == expected
    # The staged copies went with their handles.
    assert not [name for name in files_server.mfs.names("/") if ".saving-" in name]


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
