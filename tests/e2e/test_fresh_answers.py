"""What the file mode answers is what the daemon holds when it answers: a file changed, made or
removed straight through the daemon's RPC API between two commands of one session (a shell's
command lines, an SFTP client's requests) is seen by the second one."""
import paramiko
import pytest

import mfs_rpc
from test_file_mode import Sh

OLD, NEW = b"old", b"new and longer\n"
OLD_TIME, NEW_TIME = 1500000000, 1600000000


@pytest.fixture
def fresh(files_server, request):
    """A folder of the test's own holding a.txt and c.txt; its path for the client and the
    daemon's path of a name in it."""
    folder = "/" + request.node.name
    api = files_server.ipfs_api

    def store(name=""):
        return files_server.root_dir + folder + (f"/{name}" if name else "")

    for name in ("a.txt", "c.txt"):
        mfs_rpc.write(api, store(name), OLD)
        mfs_rpc.touch(api, store(name), OLD_TIME)
    return folder, store


def change_through_the_daemon(api, store):
    mfs_rpc.write(api, store("a.txt"), NEW)
    mfs_rpc.touch(api, store("a.txt"), NEW_TIME)
    mfs_rpc.write(api, store("b.txt"), NEW)
    mfs_rpc.call(api, "files/rm", arg=store("c.txt"))


def test_a_shell_sees_the_daemon_change_between_two_command_lines(files_server, fresh):
    folder, store = fresh
    sh = Sh(files_server)
    try:
        lines = [f"ls -ln {folder}", f"stat -c '%n %s %Y' {folder}/a.txt",
                 f"test -e {folder}/b.txt; echo $?", f"cat {folder}/a.txt",
                 f"ls -1 {folder}"]
        before = [sh.run(line) for line in lines]
        assert before[1] == f"{folder}/a.txt 3 {OLD_TIME}\n".encode()
        assert before[2:] == [b"1\n", OLD, b"a.txt\nc.txt\n"]
        assert b" 3 " in before[0] and b"c.txt" in before[0]
        change_through_the_daemon(files_server.ipfs_api, store)
        after = [sh.run(line) for line in lines]
        assert after[1] == f"{folder}/a.txt {len(NEW)} {NEW_TIME}\n".encode()
        assert after[2:] == [b"0\n", NEW, b"a.txt\nb.txt\n"]
        listed = after[0].decode().splitlines()
        assert [line.split()[-1] for line in listed[1:]] == ["a.txt", "b.txt"]
        assert all(line.split()[4] == str(len(NEW)) for line in listed[1:])
    finally:
        sh.close()


def test_an_sftp_client_sees_the_daemon_change_between_two_requests(files_server, fresh):
    folder, store = fresh
    transport = files_server.transport()
    try:
        client = paramiko.SFTPClient.from_transport(transport)
        listed = {a.filename: (a.st_size, a.st_mtime) for a in client.listdir_attr(folder)}
        assert listed == {"a.txt": (3, OLD_TIME), "c.txt": (3, OLD_TIME)}
        assert client.stat(f"{folder}/a.txt").st_size == 3
        change_through_the_daemon(files_server.ipfs_api, store)
        listed = {a.filename: a.st_size for a in client.listdir_attr(folder)}
        assert listed == {"a.txt": len(NEW), "b.txt": len(NEW)}
        attributes = client.stat(f"{folder}/a.txt")
        assert (attributes.st_size, attributes.st_mtime) == (len(NEW), NEW_TIME)
        with client.open(f"{folder}/a.txt") as f:
            assert f.read() == NEW
        with pytest.raises(FileNotFoundError):
            client.stat(f"{folder}/c.txt")
    finally:
        transport.close()
