"""Names that the daemon would read as another path go through every operation of the shell and
of SFTP: each is refused with "Invalid argument" (SFTP: a bad-message status with the reason),
and the daemon's whole tree below the root, contents and all, stays as it was. What counts as
such a name is the daemon's own: js-ipfs splits at '\\' and '^' and trims white space off a
path's end, Kubo keeps those names whole, and there the same names work end to end. Bytes that
are not UTF-8 are refused on both."""
import os
import shlex

import paramiko
import pytest

import mfs_rpc
from conftest import DAEMON, PROMPT, open_shell

# One of each way to be read differently by js-ipfs: the bare separators and blanks (each of them
# alone is the root folder to js-ipfs), a separator inside a name, a name that ends in a blank,
# and the name of TRAMP's own test of special characters, which starts with a blank and ends in
# a TAB.
READ_DIFFERENTLY_BY_JS_IPFS = ["\\", "^", " ", "\t", "index.html^y", "sub\\x", "index.html ",
                               "sub/f\t", " foo\tbar baz\t"]
# A byte that is not UTF-8 (kept in the str as a surrogate escape); both daemons make it U+FFFD.
READ_DIFFERENTLY_BY_BOTH = ["x\udcff"]

REFUSED = READ_DIFFERENTLY_BY_BOTH + (READ_DIFFERENTLY_BY_JS_IPFS if DAEMON == "js-ipfs" else [])
KEPT = READ_DIFFERENTLY_BY_JS_IPFS if DAEMON == "kubo" else []

SHELL_LINES = [
    "rm {n}", "rm -r {n}", "rm -rf {n}", "mv {n} /moved-root", "mv sub {n}", "mv index.html {n}",
    "cp index.html {n}", "cp -r sub {n}", "echo new > {n}", "echo new >> {n}", "touch {n}",
    "mkdir {n}", "mkdir -p {n}/x",
]


@pytest.fixture
def site(files_server, ipfs_daemon):
    """A small site below the root folder, and the whole tree with contents to compare with."""
    api, root = ipfs_daemon.api, files_server.root_dir
    for name in mfs_rpc.ls(api, root):
        mfs_rpc.call(api, "files/rm", arg=root + "/" + name, recursive="true")
    mfs_rpc.write(api, root + "/index.html", b"<h1>site</h1>\n")
    mfs_rpc.write(api, root + "/sub/f", b"below\n")

    def snapshot():
        assert mfs_rpc.stat(api, root) is not None, "the root folder went away"
        return {path: None if path.endswith("/") else mfs_rpc.read(api, path)
                for path in mfs_rpc.tree(api, root)}
    before = snapshot()
    yield
    assert snapshot() == before
    assert mfs_rpc.stat(api, "/moved-root") is None


def run(session, line):
    session.send(line.encode(errors="surrogateescape") + b"\n")
    return session.read_until(PROMPT).decode(errors="replace")


def sftp_path(name):
    return os.fsencode("/" + name)


@pytest.mark.parametrize("name", REFUSED, ids=repr)
def test_shell_refuses_a_name_the_daemon_reads_differently(files_server, site, name):
    transport = files_server.transport()
    try:
        session = open_shell(transport)
        quoted = "'" + name + "'"
        for line in SHELL_LINES:
            answer = run(session, line.format(n=quoted))
            assert "Invalid argument" in answer, (line, answer)
    finally:
        transport.close()


@pytest.mark.parametrize("name", REFUSED, ids=repr)
def test_sftp_refuses_a_name_the_daemon_reads_differently(files_server, site, name):
    transport = files_server.transport()
    try:
        sftp = paramiko.SFTPClient.from_transport(transport)
        path = sftp_path(name)
        attempts = [
            lambda: sftp.open(path, "w").close(),
            lambda: sftp.open(path, "r").close(),
            lambda: sftp.remove(path),
            lambda: sftp.rename(path, "/moved-root"),
            lambda: sftp.rename("/sub", path),
            lambda: sftp.posix_rename(path, "/moved-root"),
            lambda: sftp.posix_rename("/index.html", path),
            lambda: sftp.mkdir(path),
            lambda: sftp.rmdir(path),
            lambda: sftp.chmod(path, 0o600),
            lambda: sftp.truncate(path, 0),
        ]
        for attempt in attempts:
            with pytest.raises(IOError, match="not UTF-8|separators|white space"):
                attempt()
    finally:
        transport.close()


# What the store holds after each line: {name below the root: contents, or "dir", or None for
# missing}. `{n}` is the name, `{c}`, `{m}` and `{d}` names made from it; every line is checked
# through the daemon's RPC API, and the last ones leave the site as it was.
KEPT_SHELL_STEPS = [
    ("echo new > {n}", {"": b"new\n"}),
    ("echo more >> {n}", {"": b"new\nmore\n"}),
    ("touch {n}; chmod 600 {n}", {"": b"new\nmore\n"}),
    ("cp {n} {c}", {".copy": b"new\nmore\n"}),
    ("mv {c} {m}", {".copy": None, ".moved": b"new\nmore\n"}),
    ("mkdir -p {d}/x && cp {n} {d}/x", {".d": "dir"}),
    ("cat {n} {m} > {d}/both", {".d/both": b"new\nmore\nnew\nmore\n"}),
    ("rm {n} {m} && rm -r {d}", {"": None, ".moved": None, ".d": None}),
]


def check_store(api, root, name, expected):
    for suffix, want in expected.items():
        path = f"{root}/{name}{suffix}"
        found = mfs_rpc.stat(api, path)
        if want is None:
            assert found is None, path
        elif want == "dir":
            assert found is not None and found["Type"] == "directory", path
        else:
            assert mfs_rpc.read(api, path) == want, path


@pytest.mark.parametrize("name", KEPT, ids=repr)
def test_shell_serves_a_name_the_daemon_keeps(files_server, ipfs_daemon, site, name):
    api, root = ipfs_daemon.api, files_server.root_dir
    words = {key: shlex.quote(name + suffix)
             for key, suffix in (("n", ""), ("c", ".copy"), ("m", ".moved"), ("d", ".d"))}
    transport = files_server.transport()
    try:
        session = open_shell(transport)
        for line, expected in KEPT_SHELL_STEPS:
            answer = run(session, line.format(**words) + "; echo status $?")
            assert "status 0" in answer, (line, answer)
            check_store(api, root, name, expected)
        assert mfs_rpc.stat(api, f"{root}/{name}") is None
    finally:
        transport.close()


@pytest.mark.parametrize("name", KEPT, ids=repr)
def test_sftp_serves_a_name_the_daemon_keeps(files_server, ipfs_daemon, site, name):
    api, root = ipfs_daemon.api, files_server.root_dir
    transport = files_server.transport()
    try:
        sftp = paramiko.SFTPClient.from_transport(transport)
        path = sftp_path(name)
        with sftp.open(path, "w") as written:
            written.write(b"sent\n")
        assert mfs_rpc.read(api, f"{root}/{name}") == b"sent\n"
        sftp.chmod(path, 0o600)
        assert mfs_rpc.stat(api, f"{root}/{name}")["Mode"].endswith("600")
        with sftp.open(path, "r") as read:
            assert read.read() == b"sent\n"
        folder = os.path.dirname(path)
        assert os.fsencode(os.path.basename(name)) in \
            [os.fsencode(entry) for entry in sftp.listdir(folder)]
        sftp.posix_rename(path, path + b".moved")
        check_store(api, root, name, {"": None, ".moved": b"sent\n"})
        sftp.mkdir(path)
        check_store(api, root, name, {"": "dir"})
        sftp.rmdir(path)
        sftp.remove(path + b".moved")
        check_store(api, root, name, {"": None, ".moved": None})
    finally:
        transport.close()
