"""Paths up to 4096 bytes in the file mode end to end: every operation works on them, over SFTP
and in the shell, on both daemons, whatever the length of the daemon's answers. Checked in the
daemon through its RPC API."""
import pytest

from test_daemon_forms import files_server, sftp_session  # noqa: F401 (fixtures)
from test_file_mode import Sh

SEGMENT = "s" * 200


def deep_folders(top, length):
    """The folders from `top` down, each a segment longer, the last one's path `length` bytes."""
    folders = [top]
    while len(folders[-1]) + 1 + len(SEGMENT) < length:
        folders.append(folders[-1] + "/" + SEGMENT)
    folders.append(folders[-1] + "/" + "t" * (length - len(folders[-1]) - 1))
    return folders


@pytest.mark.parametrize("length", [4000, 4090, 4096])
def test_paths_up_to_4096_bytes_take_every_operation(files_server, length):  # noqa: F811
    mfs = files_server.mfs
    top = f"/long-{length}"
    folders = deep_folders(top, length - 2)
    assert len(folders[-1]) == length - 2
    last, page = folders[-1], folders[-1] + "/p"
    with sftp_session(files_server) as sftp:
        for path in folders:
            sftp.mkdir(path)
        with sftp.open(page, "w") as f:
            f.write(b"page\n")
        sftp.chmod(page, 0o600)
        sftp.utime(page, (1000000000, 1000000000))
        assert (sftp.stat(page).st_size, sftp.stat(page).st_mtime) == (5, 1000000000)
        assert sftp.listdir(last) == ["p"]
        sftp.rename(page, last + "/q")
        with pytest.raises(OSError):
            sftp.rmdir(last)
        assert mfs.read(last + "/q") == b"page\n"
        sftp.remove(last + "/q")
        sftp.rmdir(last)
        assert not mfs.exists(last)
    sh = Sh(files_server)
    try:
        parent = folders[-2]
        assert sh.run(f"mkdir {last} && echo page >{last}/p && cat {last}/p && rmdir {last}; "
                      "echo $?") == b"page\nrmdir: failed to remove '" + last.encode() + \
            b"': Directory not empty\n1\n"
        assert sh.run(f"rm {last}/p && rmdir {last} && test -d {parent} && rm -r {top}; echo $?") \
            == b"0\n"
    finally:
        sh.close()
    assert not mfs.exists(top)
