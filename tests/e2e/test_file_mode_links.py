"""Symbolic links in the file mode end to end. On Kubo they are UnixFS links in MFS, made with
ln -s or SFTP's SYMLINK and followed only inside the root folder: a target is only text, and a
path that climbs past "/" stops there, so no link reaches outside the root. js-ipfs keeps no
links: ln -s answers "Operation not supported". Every result is checked against the daemon."""
import json
import stat

import pytest

import mfs_rpc
from conftest import DAEMON
from reference_sftp import local_folder, run_sh
from test_file_mode import Sh
from test_sftp import Mfs
from test_file_mode_permissions import local_tree, stored_tree, without_targets

LINK_BIT = 1 << 27  # Go's os.ModeSymlink in Kubo's files/stat Mode


@pytest.fixture
def sh(files_server):
    shell = Sh(files_server)
    yield shell
    shell.close()


def stored(files_server, api, path):
    return mfs_rpc.stat(api, files_server.root_dir + path)


def is_stored_link(files_server, api, path):
    entry = stored(files_server, api, path)
    return entry is not None and int(entry.get("Mode", "0"), 8) & LINK_BIT != 0


@pytest.mark.skipif(DAEMON != "kubo", reason="only Kubo's MFS keeps links")
def test_shell_links_round_trip_and_stay_inside_the_root(sh, files_server, ipfs_daemon):
    api = ipfs_daemon.api
    sh.run("mkdir -p /links/docs && echo page > /links/docs/page.txt && cd /links")
    assert sh.run("ln -s docs/page.txt page; ln -s docs d; ln -s ../../../../.. up; echo $?") \
        == b"0\n"
    assert sh.run("ln -s docs/page.txt page; echo $?") == \
        b"ln: failed to create symbolic link 'page': File exists\n1\n"
    for path in ("/links/page", "/links/d", "/links/up"):
        assert is_stored_link(files_server, api, path), path

    assert sh.run("readlink page; readlink -f d/page.txt; readlink -f up/links/page") == \
        b"docs/page.txt\n/links/docs/page.txt\n/links/docs/page.txt\n"
    assert sh.run("cat page; test -f page && test -h page && test -d d && echo yes") == \
        b"page\nyes\n"
    listing = sh.run("ls -l page d").decode()
    assert " page -> docs/page.txt\n" in listing and listing.startswith("l"), listing
    assert sh.run("stat -c '%N %F' page; stat -L -c '%F %s' page") == \
        b"'page' -> 'docs/page.txt' symbolic link\nregular file 5\n"

    # Writes go through a link to the file or folder it names, inside the root.
    assert sh.run("echo new > d/new.txt; echo changed > page; echo top > up/top.txt; echo $?") \
        == b"0\n"
    assert mfs_rpc.read(api, files_server.root_dir + "/links/docs/new.txt") == b"new\n"
    assert mfs_rpc.read(api, files_server.root_dir + "/links/docs/page.txt") == b"changed\n"
    assert mfs_rpc.read(api, files_server.root_dir + "/top.txt") == b"top\n"
    assert mfs_rpc.stat(api, "/top.txt") is None  # the daemon's own root stays untouched

    # A loop fails; rm, mv and cp act on a link itself.
    assert sh.run("ln -s loop loop; cat loop; echo $?") == \
        b"cat: loop: Too many levels of symbolic links\n1\n"
    assert sh.run("mv page moved && cp moved copied && rm d loop up && readlink copied") == \
        b"docs/page.txt\n"
    assert is_stored_link(files_server, api, "/links/copied")
    assert stored(files_server, api, "/links/d") is None
    assert mfs_rpc.read(api, files_server.root_dir + "/links/docs/page.txt") == b"changed\n"


@pytest.mark.skipif(DAEMON != "kubo", reason="only Kubo's MFS keeps links")
def test_sftp_links_round_trip_and_stay_inside_the_root(files_server, ipfs_daemon):
    import paramiko
    api = ipfs_daemon.api
    mfs_rpc.write(api, files_server.root_dir + "/sftp-links/a.txt", b"hello\n")
    transport = files_server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    try:
        client.symlink("a.txt", "/sftp-links/l")
        client.symlink("/../../sftp-links/a.txt", "/sftp-links/abs")
        assert client.readlink("/sftp-links/l") == "a.txt"
        assert stat.S_ISLNK(client.lstat("/sftp-links/l").st_mode)
        assert stat.S_ISREG(client.stat("/sftp-links/abs").st_mode)
        with client.open("/sftp-links/abs") as f:
            assert f.read() == b"hello\n"
        with pytest.raises(IOError):
            client.symlink("x", "/sftp-links/l")
        with pytest.raises(IOError):
            client.symlink("x", "/../outside")
        kinds = {a.filename: stat.S_IFMT(a.st_mode) for a in client.listdir_attr("/sftp-links")}
        assert kinds == {"a.txt": stat.S_IFREG, "l": stat.S_IFLNK, "abs": stat.S_IFLNK}
        client.remove("/sftp-links/l")
    finally:
        client.close()
        transport.close()
    assert is_stored_link(files_server, api, "/sftp-links/abs")
    assert stored(files_server, api, "/sftp-links/l") is None
    assert mfs_rpc.read(api, files_server.root_dir + "/sftp-links/a.txt") == b"hello\n"


@pytest.mark.skipif(DAEMON == "kubo", reason="Kubo keeps links")
def test_links_are_not_supported_where_the_daemon_keeps_none(sh, files_server, ipfs_daemon):
    assert sh.run("mkdir -p /nolinks && cd /nolinks && ln -s x y; echo $?") == \
        b"ln: failed to create symbolic link 'y': Operation not supported\n1\n"
    assert json.loads(mfs_rpc.call(ipfs_daemon.api, "files/ls",
                                   arg=files_server.root_dir + "/nolinks"))["Entries"] in ([], None)


# Writes through a link `l` to `page` (mode 0640, "old"), and what makes or replaces a link, as
# dash and GNU coreutils do them in a local folder: the same command line runs in both, and what it
# prints and what the folder holds afterwards must agree.
LINK_SETUP = "printf 'old\\n' >page && chmod 640 page && printf 'new\\n' >src && ln -s page l"
LINK_WRITES = [
    ("cp", "cp src l"),
    ("dd", "dd if=src of=l status=none"),
    ("dd-in-place", "dd if=src of=l bs=1 seek=1 conv=notrunc status=none"),
    ("redirect", "cat src >l"),
    ("append", "cat src >>l"),
    ("dangling-redirect", "ln -s made d && cat src >d"),
    ("dangling-cp", "ln -s made d && cp src d"),
    ("loop-redirect", "ln -s loop loop && cat src >loop"),
    ("mv-onto-link", "mv src l"),
    ("rm-link", "rm l"),
]


@pytest.mark.skipif(DAEMON != "kubo", reason="only Kubo's MFS keeps links")
@pytest.mark.parametrize("command", [case[1] for case in LINK_WRITES],
                         ids=[case[0] for case in LINK_WRITES])
def test_writes_follow_links_as_the_shell_and_coreutils_do(sh, files_server, ipfs_daemon, command):
    script = f"{LINK_SETUP} && {command}; echo $?"
    with local_folder() as local:
        expected = run_sh(local, "exec 2>&1; " + script).stdout
        expected_tree = without_targets(local_tree(local))
    folder = "/link-writes-" + command.replace(" ", "-").translate(str.maketrans("<>&/", "____"))
    assert sh.run(f"mkdir {folder} && cd {folder} && {script}") == expected
    assert stored_tree(Mfs(ipfs_daemon.api, files_server.root_dir), folder) == expected_tree


@pytest.mark.skipif(DAEMON != "kubo", reason="only Kubo's MFS keeps links")
def test_scp_writes_and_reads_through_links(sh, files_server, ipfs_daemon, tmp_path):
    from test_scp import scp
    with local_folder() as local:
        run_sh(local, f"{LINK_SETUP} && cp src l && ln -s page m && chmod 0 page")
        expected_tree = without_targets(local_tree(local))
    assert sh.run(f"mkdir /scp-links && cd /scp-links && {LINK_SETUP}; echo $?") == b"0\n"
    (tmp_path / "src").write_bytes(b"new\n")
    up = scp(files_server, str(tmp_path / "src"), "mfs:/scp-links/l")
    assert up.returncode == 0, up.stderr
    assert sh.run("cd /scp-links && ln -s page m && chmod 0 page; echo $?") == b"0\n"
    down = scp(files_server, "mfs:/scp-links/m", str(tmp_path / "got"))
    assert down.returncode != 0 and "Permission denied" in down.stderr, down.stderr
    assert not (tmp_path / "got").exists()
    assert stored_tree(Mfs(ipfs_daemon.api, files_server.root_dir), "/scp-links") == expected_tree
