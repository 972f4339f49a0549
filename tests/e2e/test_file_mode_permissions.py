"""File modes in the file mode end to end: every mode holds as set, 0 among them (Kubo keeps a
mode of 0 as no mode at all, so the server stores the sticky bit alone for it), and the session's
user, an ordinary owner, meets the owner's bits as coreutils, sh and sftp-server make an owner
meet them. Stored modes and contents are checked in the daemon through its RPC API."""
import stat

import pytest

from conftest import DAEMON
from test_daemon_forms import files_server, folder, sftp_session  # noqa: F401 (fixtures)
from test_file_mode import Sh
from test_scp import scp

# The mode as each daemon's files/stat shows it once the server set it: Kubo shows Go's
# os.FileMode (the sticky flag alone standing in for 0), js-ipfs the mode itself.
STORED = {
    0o000: {"kubo": "4000000", "js-ipfs": "0000"},
    0o400: {"kubo": "0400", "js-ipfs": "0400"},
    0o200: {"kubo": "0200", "js-ipfs": "0200"},
    0o750: {"kubo": "0750", "js-ipfs": "0750"},
    0o4755: {"kubo": "40000755", "js-ipfs": "4755"},
    0o1644: {"kubo": "4000644", "js-ipfs": "1644"},
}


@pytest.fixture
def sh(files_server):  # noqa: F811
    shell = Sh(files_server)
    yield shell
    shell.close()


MODES = [
    (0o000, "----------", "r- w- x-"),
    (0o400, "-r--------", "r+ w- x-"),
    (0o200, "--w-------", "r- w+ x-"),
    (0o750, "-rwxr-x---", "r+ w+ x+"),
    (0o4755, "-rwsr-xr-x", "r+ w+ x+"),
    (0o1644, "-rw-r--r-T", "r+ w+ x-"),
]


@pytest.mark.parametrize("mode,letters,tests", MODES, ids=[f"{row[0]:o}" for row in MODES])
def test_a_mode_holds_as_set_and_shows_alike_everywhere(files_server, folder, mode, letters,
                                                        tests):
    mfs = files_server.mfs
    path = folder + "/page"
    mfs.write(path, b"page\n")
    sh = Sh(files_server)
    try:
        assert sh.run(f"chmod {mode:o} {path}; echo $?") == b"0\n"
        assert mfs.stat(path)["Mode"] == STORED[mode][DAEMON]
        probes = "; ".join(f"test -{letter} {path} && echo {letter}+ || echo {letter}-"
                           for letter in "rwx")
        assert sh.run(probes).decode().split() == tests.split()
        assert sh.run(f"stat -c '%a %A' {path}") == f"{mode:o} {letters}\n".encode()
        assert sh.run(f"ls -l {path}").decode().split()[0] == letters
    finally:
        sh.close()
    with sftp_session(files_server) as sftp:
        assert stat.S_IMODE(sftp.stat(path).st_mode) == mode
        [listed] = sftp.listdir_attr(folder)
        assert (stat.S_IMODE(listed.st_mode), listed.longname.split()[0]) == (mode, letters)
    assert mfs.read(path) == b"page\n"


# A file's or a folder's mode, a command, and what the shell answers. The file holds "page".
REFUSALS = [
    ("file", 0o000, "cat page; echo $?", "cat: page: Permission denied\n1\n"),
    ("file", 0o200, "cat <page; echo $?", "sh: 1: cannot open page: Permission denied\n2\n"),
    ("file", 0o200, "base64 page; echo $?", "base64: page: Permission denied\n1\n"),
    ("file", 0o000, "dd if=page skip=1 bs=1; echo $?",
     "dd: failed to open 'page': Permission denied\n1\n"),
    ("file", 0o400, "echo new >page; echo $?", "sh: 1: cannot create page: Permission denied\n2\n"),
    ("file", 0o000, "echo new >>page; echo $?",
     "sh: 1: cannot create page: Permission denied\n2\n"),
    ("folder", 0o000, "ls page; echo $?",
     "ls: cannot open directory 'page': Permission denied\n2\n"),
    ("folder", 0o300, "ls page; echo $?",
     "ls: cannot open directory 'page': Permission denied\n2\n"),
    ("folder", 0o600, "cd page; echo $?", "sh: 1: cd: can't cd to page\n2\n"),
    # What the bits allow, and a mode restored by the operator, work as ever.
    ("file", 0o400, "cat page; test -w page || echo read-only", "page\nread-only\n"),
    ("file", 0o200, "echo new >page; chmod 644 page; cat page", "new\n"),
    ("folder", 0o100, "cd page && echo in", "in\n"),
    ("folder", 0o000, "chmod 755 page && ls page && echo listed", "listed\n"),
]


@pytest.mark.parametrize("kind,mode,command,answer", REFUSALS,
                         ids=[f"{row[0]}{row[1]:o}-{number}" for number, row in enumerate(REFUSALS)])
def test_the_shell_meets_the_owners_bits(sh, files_server, folder, kind, mode, command, answer):
    mfs = files_server.mfs
    path = folder + "/page"
    if kind == "file":
        mfs.write(path, b"page\n")
    else:
        mfs.call("files/mkdir", path, parents="true")
    assert sh.run(f"chmod {mode:o} {path}; cd {folder}; echo $?") == b"0\n"
    assert sh.run(command) == answer.encode()
    if kind == "file" and "new" not in answer:
        assert mfs.read(path) == b"page\n"


def test_sftp_meets_the_owners_bits(files_server, folder):
    mfs = files_server.mfs
    for name in ("none", "read-only", "write-only"):
        mfs.write(f"{folder}/{name}", b"page\n")
    mfs.call("files/mkdir", folder + "/closed", parents="true")
    with sftp_session(files_server) as sftp:
        sftp.chmod(folder + "/none", 0)
        sftp.chmod(folder + "/read-only", 0o444)
        sftp.chmod(folder + "/write-only", 0o200)
        sftp.chmod(folder + "/closed", 0)
        refused = [
            lambda: sftp.open(folder + "/none", "r"),
            lambda: sftp.open(folder + "/read-only", "w"),
            lambda: sftp.open(folder + "/read-only", "r+"),
            lambda: sftp.open(folder + "/write-only", "r+"),
            lambda: sftp.listdir(folder + "/closed"),
        ]
        for attempt in refused:
            with pytest.raises(PermissionError):
                attempt()
        with sftp.open(folder + "/read-only", "r") as f:
            assert f.read() == b"page\n"
        with sftp.open(folder + "/write-only", "w") as f:
            f.write(b"new\n")
        # The folder's entries still show, each by its own stat, and the operator opens it again.
        assert stat.S_IMODE(sftp.stat(folder + "/closed").st_mode) == 0
        sftp.chmod(folder + "/closed", 0o755)
        assert sftp.listdir(folder + "/closed") == []
    assert mfs.read(folder + "/none") == b"page\n"
    assert mfs.read(folder + "/read-only") == b"page\n"
    assert mfs.read(folder + "/write-only") == b"new\n"
    assert mfs.stat(folder + "/write-only")["Mode"] == STORED[0o200][DAEMON]


def test_entries_with_no_mode_of_their_own_allow_everything(sh, files_server, folder):
    """Written straight into the daemon, they carry no mode: 0644 and 0755 as ever."""
    mfs = files_server.mfs
    mfs.write(folder + "/sub/page", b"page\n")
    if DAEMON == "kubo":
        assert "Mode" not in mfs.stat(folder + "/sub/page")
    assert sh.run(f"cd {folder}/sub && cat page && echo more >>page && ls && test -r page && "
                  "test -w page && test ! -x page && echo ok") == b"page\npage\nok\n"
    assert mfs.read(folder + "/sub/page") == b"page\nmore\n"


def test_scp_meets_the_owners_bits(files_server, folder, tmp_path):  # noqa: F811
    mfs = files_server.mfs
    mfs.write(folder + "/closed", b"page\n")
    mfs.write(folder + "/read-only", b"page\n")
    sh = Sh(files_server)
    assert sh.run(f"chmod 0 {folder}/closed; chmod 444 {folder}/read-only; echo $?") == b"0\n"
    sh.close()
    (tmp_path / "new").write_bytes(b"new\n")
    down = scp(files_server, f"mfs:{folder}/closed", str(tmp_path / "got"))
    up = scp(files_server, str(tmp_path / "new"), f"mfs:{folder}/read-only")
    for out in (down, up):
        assert out.returncode != 0 and "Permission denied" in out.stderr, out.stderr
    assert not (tmp_path / "got").exists()
    assert mfs.read(folder + "/closed") == mfs.read(folder + "/read-only") == b"page\n"
