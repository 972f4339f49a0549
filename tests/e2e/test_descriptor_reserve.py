"""The file mode under a small descriptor limit: the server raises its soft limit to the hard one
and says so, and one session holding many files open (each streaming from the daemon) is refused
more before it takes the descriptors that the listener and the next login need."""
import re
import resource

import paramiko

from conftest import PROMPT, WAIT
from test_sftp import Mfs

LIMIT = 256


def test_start_raises_the_soft_limit_to_the_hard_one_and_logs_both(start_server):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))
    try:
        server = start_server(extra_args=["--files"])
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert re.search(rf"open file limit: {hard} \(was {LIMIT}, hard limit {hard}\)", server.log())
    assert resource.prlimit(server.pid, resource.RLIMIT_NOFILE) == (hard, hard)


def test_a_session_holding_many_files_leaves_descriptors_for_the_next_login(
        start_server, ipfs_daemon):
    server = start_server(extra_args=["--files"])
    mfs = Mfs(ipfs_daemon.api, server.root_dir)
    mfs.write("/page.html", b"<h1>site</h1>\n")
    resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (LIMIT, LIMIT))  # as `ulimit -n 256`

    hoarder = paramiko.SFTPClient.from_transport(server.transport())
    hoarder.get_channel().settimeout(WAIT)
    opened, refusal = [], None
    while refusal is None and len(opened) < 256:
        try:
            opened.append(hoarder.open("/page.html", "r"))
            assert opened[-1].read(1) == b"<"  # the read holds a stream from the daemon
        except IOError as error:
            refusal = str(error)
    assert refusal is not None and "too few free descriptors" in refusal, (len(opened), refusal)
    assert len(server.descriptors()) < LIMIT

    # Another client logs in and works, in the shell and over SFTP.
    term = server.terminal()
    term.read_until(PROMPT)  # what is typed before the prompt is echoed before it
    term.send(b"cat /page.html; echo made >/shell.txt; echo do''ne\n")
    assert b"\r\n<h1>site</h1>\r\ndone\r\n" in term.read_until(b"\r\ndone\r\n")
    term.close()
    other = paramiko.SFTPClient.from_transport(server.transport())
    with other.open("/page.html", "r") as f:
        assert f.read() == b"<h1>site</h1>\n"
    with other.open("/sftp.txt", "w") as f:
        f.write(b"put\n")
    other.close()

    for f in opened:
        f.close()
    hoarder.close()
    assert mfs.names("/") == ["page.html", "sftp.txt", "shell.txt"]
    assert (mfs.read("/page.html"), mfs.read("/sftp.txt"), mfs.read("/shell.txt")) == (
        b"<h1>site</h1>\n", b"put\n", b"made\n")
