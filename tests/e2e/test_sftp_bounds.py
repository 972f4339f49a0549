"""What one SFTP session may take: files end at the largest size (no request makes the daemon
store terabytes of zeros), a session holds a bounded table of handles, and work for a client that
has left stops."""
import paramiko
import pytest

from conftest import WAIT
from test_sftp import files_server, folder, sftp  # noqa: F401 (fixtures)

LARGEST = 4 << 30


@pytest.mark.parametrize("request_kind", ["setstat", "fsetstat", "write"])
def test_a_file_end_past_the_largest_size_is_refused(sftp, files_server, folder, request_kind):
    path = folder + "/f"
    files_server.mfs.write(path, b"whole\n")
    sftp.get_channel().settimeout(WAIT)  # today's server would stream zeros for hours
    with pytest.raises(IOError, match="largest allowed, 4294967296 bytes"):
        if request_kind == "setstat":
            sftp.truncate(path, 1 << 62)
        else:
            with sftp.open(path, "r+") as f:
                if request_kind == "fsetstat":
                    f.truncate(LARGEST + 1)
                else:
                    f.seek(1 << 40)
                    f.write(b"x")
                    f.flush()
    assert files_server.mfs.read(path) == b"whole\n"
    assert files_server.mfs.names(folder) == ["f"]


def test_handles_are_capped_per_session_and_freed_by_close(sftp, files_server, folder):
    files_server.mfs.write(folder + "/f", b"x")
    fds_before = len(files_server.descriptors())
    opened = [sftp.open(folder + "/f", "r") for _ in range(256)]
    with pytest.raises(IOError, match="too many open handles"):
        sftp.open(folder + "/f", "r")
    with pytest.raises(IOError, match="too many open handles"):
        sftp.listdir(folder)
    opened.pop().close()
    with sftp.open(folder + "/f", "r") as f:
        assert f.read() == b"x"
    for f in opened:
        f.close()
    assert len(files_server.descriptors()) < fds_before + 64


def test_a_long_resize_stops_when_the_client_leaves(files_server, folder):
    path = folder + "/grows"
    files_server.mfs.write(path, b"start")
    mark = files_server.mark()
    transport = files_server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    attrs = paramiko.SFTPAttributes()
    attrs.st_size = 3 << 30
    client._async_request(type(None), paramiko.sftp.CMD_SETSTAT,
                          client._adjust_cwd(path), attrs)
    transport.close()
    # Streaming 3 GiB of zeros to the daemon takes minutes; the session ends long before.
    files_server.wait_for_log(r"^sftp session ended$", since=mark)
    assert files_server.mfs.call("files/read", path, count="5") == b"start"
