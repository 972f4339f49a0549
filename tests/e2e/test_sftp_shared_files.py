"""Several handles and clients on one file at once, as file tools expect of POSIX: every handle
that writes a file shares one staged copy, a stat by name shows what is written so far, and what
SETSTAT sets by name while the file is open stays. Checked in the daemon through its RPC API."""
import os
import shutil
import subprocess

import paramiko
import pytest

from test_sftp import CLIENT_TIMEOUT, files_server, folder, fuse_unavailable  # noqa: F401

# fio's file: each of its random writes is a call to the daemon, many times slower under the
# sanitizers, and sshfs's cache hands many of them over only as it unmounts.
FIO_KIB = 256 if os.environ.get("MFS_SSHD_SANITIZED") else 1024


@pytest.fixture
def clients(files_server):
    """Two SFTP clients, each on a connection of its own."""
    transports = [files_server.transport() for _ in range(2)]
    yield [paramiko.SFTPClient.from_transport(t) for t in transports]
    for transport in transports:
        transport.close()


def mode_of(stat):
    return int(stat["Mode"], 8) & 0o7777


def test_two_clients_writing_one_file_both_keep_their_bytes(files_server, folder, clients):
    path = folder + "/shared.bin"
    files_server.mfs.write(path, b"." * 20)
    first, second = (client.open(path, "r+") for client in clients)
    first.write(b"AAAA")
    second.seek(10)
    second.write(b"BBBB")
    assert first.stat().st_size == 20
    first.seek(10)
    assert first.read(4) == b"BBBB"  # a handle reads what the other wrote
    first.close()
    assert files_server.mfs.read(path) == b"." * 20  # in place only once the last writer closes
    second.close()
    assert files_server.mfs.read(path) == b"AAAA......BBBB......"


def test_a_file_being_written_shows_its_size_and_bytes_to_everyone(files_server, folder, clients):
    path = folder + "/growing.txt"
    writer, other = clients
    handle = writer.open(path, "w")
    handle.write(b"x" * 70000)
    handle.flush()
    assert handle.stat().st_size == 70000  # FSTAT
    assert writer.stat(path).st_size == 70000  # STAT in the same session
    assert other.lstat(path).st_size == 70000  # and in another
    with other.open(path, "r") as reader:
        assert reader.read() == b"x" * 70000
    handle.close()
    assert files_server.mfs.read(path) == b"x" * 70000


def test_setstat_by_name_while_open_is_kept_at_close(files_server, folder, clients):
    path = folder + "/kept.txt"
    client = clients[0]
    handle = client.open(path, "w")
    handle.write(b"content\n")
    client.chmod(path, 0o640)
    client.utime(path, (1000000000, 1000000000))
    assert client.stat(path).st_mode & 0o7777 == 0o640
    assert client.stat(path).st_mtime == 1000000000
    client.truncate(path, 4)
    handle.close()
    stat = files_server.mfs.stat(path)
    assert (mode_of(stat), stat.get("Mtime"), stat["Size"]) == (0o640, 1000000000, 4)
    assert files_server.mfs.read(path) == b"cont"


@pytest.fixture(params=["cached", "direct_io"])
def mount(files_server, folder, tmp_path, request):
    reason = fuse_unavailable()
    if reason:
        pytest.skip(reason)
    point = tmp_path / "mnt"
    point.mkdir()
    options = f"ssh_command=ssh -F {files_server.ssh_config}"
    if request.param == "direct_io":
        options += ",direct_io"
    out = subprocess.run(["sshfs", "-o", options, f"mfs:{folder}", str(point)],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    if out.returncode != 0 and "fuse" in out.stderr.lower():
        pytest.skip(f"FUSE does not work in this environment: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    yield point
    subprocess.run(["fusermount", "-u", str(point)], check=False, timeout=60)


def every_session_ended(server):
    """sshfs sends its last CLOSE as it unmounts, without waiting for the reply: every session,
    the mount's and those of the tests before, ends once the server has done what it got."""
    started = [line for line in server.lines() if line == "sftp session started"]
    server.wait_for_count(r"^sftp session ended$", len(started))


def test_sshfs_two_descriptors_and_cp_p(files_server, folder, mount, tmp_path):
    one = os.open(mount / "two.bin", os.O_RDWR | os.O_CREAT, 0o644)
    two = os.open(mount / "two.bin", os.O_RDWR)
    os.pwrite(one, b"first", 0)
    os.pwrite(two, b"second", 10)
    assert os.fstat(one).st_size == 16
    os.close(one)
    os.close(two)
    source = tmp_path / "source.txt"
    source.write_bytes(b"kept\n")
    source.chmod(0o640)
    os.utime(source, (1000000000, 1000000000))
    out = subprocess.run(["cp", "-p", str(source), str(mount / "copied.txt")],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    assert out.returncode == 0, out.stderr
    subprocess.run(["fusermount", "-u", str(mount)], check=True, timeout=60)
    every_session_ended(files_server)
    assert files_server.mfs.read(folder + "/two.bin") == b"first\0\0\0\0\0second"
    stat = files_server.mfs.stat(folder + "/copied.txt")
    assert (mode_of(stat), stat.get("Mtime")) == (0o640, 1000000000)
    assert files_server.mfs.read(folder + "/copied.txt") == b"kept\n"


def test_fio_random_writes_verify_over_sshfs(files_server, folder, mount, tmp_path):
    if shutil.which("fio") is None:
        pytest.skip("no fio here")
    out = subprocess.run(["fio", "--name=verified", f"--directory={mount}", f"--size={FIO_KIB}k",
                          "--bs=4k", "--rw=randwrite", "--verify=crc32c", "--do_verify=1",
                          "--ioengine=psync"], capture_output=True, text=True, cwd=tmp_path,
                         timeout=CLIENT_TIMEOUT)
    assert out.returncode == 0, out.stdout + out.stderr
    subprocess.run(["fusermount", "-u", str(mount)], check=True, timeout=60)
    every_session_ended(files_server)
    assert files_server.mfs.stat(folder + "/verified.0.0")["Size"] == FIO_KIB * 1024


class Replies:
    """Where paramiko hands the answers to requests sent without waiting for them."""

    def __init__(self):
        self.by_id = {}

    def _async_response(self, kind, message, number):
        self.by_id[number] = (kind, message)


def test_pipelined_readdirs_on_one_handle_yield_every_entry_once(files_server, folder, clients):
    from paramiko.sftp import CMD_NAME, CMD_OPENDIR, CMD_READDIR
    names = [f"e{i:04}" for i in range(3000)]
    files_server.mfs.put_folder(folder + "/many", {name: b"" for name in names})
    client = clients[0]
    _, message = client._request(CMD_OPENDIR, folder + "/many")
    handle = message.get_binary()
    replies = Replies()
    sent = [client._async_request(replies, CMD_READDIR, handle) for _ in range(32)]
    while len(replies.by_id) < len(sent):
        client._read_response()
        if len(replies.by_id) == len(sent) and all(k == CMD_NAME for k, _ in replies.by_id.values()):
            sent += [client._async_request(replies, CMD_READDIR, handle) for _ in range(32)]
    listed = []
    for number in sorted(replies.by_id):  # in the order the requests went
        kind, message = replies.by_id[number]
        if kind != CMD_NAME:
            break
        for _ in range(message.get_int()):
            listed.append(message.get_text())
            message.get_text()
            paramiko.SFTPAttributes._from_msg(message)
    assert sorted(listed) == [".", ".."] + names and len(listed) == len(names) + 2
