"""File modes in the file mode end to end: every mode holds as set, 0 among them (Kubo keeps a
mode of 0 as no mode at all, so the server stores the sticky bit alone for it), and the session's
user, an ordinary owner, meets the owner's bits as coreutils, sh and sftp-server make an owner
meet them. Stored modes and contents are checked in the daemon through its RPC API."""
import os
import stat

import pytest

from conftest import DAEMON
from reference_sftp import local_folder, reference_sftp, run_sh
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


# SFTP against OpenSSH's sftp-server on a local folder: each case's steps run on both, and what
# each step answers and what the folder holds afterwards must agree. A step is (request, path,
# argument); every step of a case but the last must succeed.
READ, WRITE, CREATE, TRUNCATE, EXCLUSIVE = 0x1, 0x2, 0x8, 0x10, 0x20
PAGE = [("put", "f", b"page\n")]
FOLDER = [("mkdir", "d", None), ("put", "d/f", b"page\n"), ("mkdir", "d/sub", None)]
LINKED = PAGE + [("chmod", "f", 0o640), ("symlink", "l", "f")]
SFTP_CASES = [
    ("open-read-create", [("open", "n", READ | CREATE)]),
    ("open-read-create-exclusive", [("open", "n", READ | CREATE | EXCLUSIVE),
                                    ("open", "n", READ | CREATE | EXCLUSIVE)]),
    ("truncate-read-only", PAGE + [("chmod", "f", 0o444), ("truncate", "f", 0)]),
    ("truncate-write-only", PAGE + [("chmod", "f", 0o200), ("truncate", "f", 2)]),
    ("link-put", LINKED + [("put", "l", b"new\n")]),
    ("link-open-write", LINKED + [("open", "l", WRITE)]),
    ("link-truncate", LINKED + [("truncate", "l", 2)]),
    ("link-read-000", LINKED + [("chmod", "f", 0), ("get", "l", None)]),
    ("link-put-dangling", [("symlink", "l", "made"), ("put", "l", b"new\n")]),
    ("link-open-read-create-dangling", [("symlink", "l", "made"), ("open", "l", READ | CREATE)]),
    ("link-utime-dangling", [("symlink", "l", "nothere"), ("utime", "l", 1000000000)]),
    ("link-chmod-dangling", [("symlink", "l", "nothere"), ("chmod", "l", 0o600)]),
    ("link-truncate-dangling", [("symlink", "l", "nothere"), ("truncate", "l", 0)]),
    ("link-put-loop", [("symlink", "loop", "loop"), ("put", "loop", b"new\n")]),
    ("utime-missing", [("utime", "nothere", 1000000000)]),
    ("folder-0555-put", FOLDER + [("chmod", "d", 0o555), ("put", "d/new", b"new\n")]),
    ("folder-0555-remove", FOLDER + [("chmod", "d", 0o555), ("remove", "d/f", None)]),
    ("folder-0555-rename-in", FOLDER + [("chmod", "d", 0o555), ("rename", "d/f", "d/g")]),
    ("folder-0555-rename-out", FOLDER + [("chmod", "d", 0o555), ("rename", "d/f", "g")]),
    ("folder-0555-rename-into", FOLDER + [("put", "g", b"g\n"), ("chmod", "d", 0o555),
                                          ("rename", "g", "d/g")]),
    ("folder-0555-mkdir", FOLDER + [("chmod", "d", 0o555), ("mkdir", "d/new", None)]),
    ("folder-0555-rmdir", FOLDER + [("chmod", "d", 0o555), ("rmdir", "d/sub", None)]),
    ("folder-0555-symlink", FOLDER + [("chmod", "d", 0o555), ("symlink", "d/l", "f")]),
    ("folder-0555-writes-its-file", FOLDER + [("chmod", "d", 0o555), ("put", "d/f", b"new\n")]),
    ("folder-0644-get", FOLDER + [("chmod", "d", 0o644), ("get", "d/f", None)]),
    ("folder-0644-stat", FOLDER + [("chmod", "d", 0o644), ("stat", "d/f", None)]),
    ("folder-0644-put", FOLDER + [("chmod", "d", 0o644), ("put", "d/f", b"new\n")]),
    ("folder-0644-below", FOLDER + [("chmod", "d", 0o644), ("mkdir", "d/sub/x", None)]),
    ("folder-0300-get", FOLDER + [("chmod", "d", 0o300), ("get", "d/f", None)]),
    ("folder-0000-chmod", FOLDER + [("chmod", "d", 0), ("chmod", "d", 0o755)]),
]


def sftp_step(client, base, step):
    """What the step answered: "ok" and what it read, or the kind of error."""
    import paramiko
    request, name, argument = step
    path = f"{base}/{name}" if base else name
    try:
        if request == "open":
            kind, message = client._request(paramiko.sftp.CMD_OPEN, path, argument,
                                            paramiko.SFTPAttributes())
            client._request(paramiko.sftp.CMD_CLOSE, message.get_binary())
            return "ok"
        if request == "put":
            with client.open(path, "w") as f:
                f.write(argument)
            return "ok"
        if request == "get":
            with client.open(path, "r") as f:
                return "ok " + f.read().decode()
        if request == "symlink":
            client.symlink(argument, path)
        elif request == "utime":
            client.utime(path, (argument, argument))
        elif request == "stat":
            return "ok " + oct(stat.S_IMODE(client.stat(path).st_mode))
        elif request in ("rename",):
            client.rename(path, f"{base}/{argument}" if base else argument)
        elif request in ("mkdir", "rmdir", "remove"):
            getattr(client, request)(path)
        else:
            getattr(client, request)(path, argument)
        return "ok"
    except OSError as error:
        return type(error).__name__


def local_tree(folder):
    """{path: (kind, mode, contents or target)} of a local folder."""
    seen = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, folder)
            if stat.S_ISLNK(info.st_mode):
                seen[relative] = ("link", None, os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                seen[relative] = ("folder", stat.S_IMODE(info.st_mode), None)
            else:
                with open(path, "rb") as f:
                    seen[relative] = ("file", stat.S_IMODE(info.st_mode), f.read())
    return seen


LINK_BIT = 1 << 27  # Go's os.ModeSymlink in Kubo's files/stat Mode


def stored_tree(mfs, folder, prefix=""):
    """The same of the server's folder, read from the daemon; a link's target is not shown."""
    seen = {}
    for name in mfs.names(folder + prefix):
        path = f"{folder}{prefix}/{name}"
        info = mfs.stat(path)
        relative = f"{prefix}/{name}".lstrip("/")
        bits = int(info.get("Mode", "0"), 8)
        if bits & LINK_BIT:
            seen[relative] = ("link", None, None)
        elif info["Type"] == "directory":
            seen[relative] = ("folder", bits & 0o777 if "Mode" in info else 0o755, None)
            seen.update(stored_tree(mfs, folder, f"{prefix}/{name}"))
        else:
            seen[relative] = ("file", bits & 0o777 if "Mode" in info else 0o644, mfs.read(path))
    return seen


def without_targets(tree):
    return {path: (kind, mode, None if kind == "link" else held)
            for path, (kind, mode, held) in tree.items()}


@pytest.mark.parametrize("steps", [case[1] for case in SFTP_CASES],
                         ids=[case[0] for case in SFTP_CASES])
def test_sftp_answers_as_sftp_server_does_for_the_owners_bits_and_links(files_server, folder,
                                                                        steps):
    if DAEMON != "kubo" and any(step[0] == "symlink" for step in steps):
        pytest.skip("only Kubo's MFS keeps links")
    with local_folder() as local, reference_sftp(local) as reference:
        expected = [sftp_step(reference, "", step) for step in steps]
        expected_tree = without_targets(local_tree(local))
    with sftp_session(files_server) as sftp:
        answered = [sftp_step(sftp, folder, step) for step in steps]
    assert all(answer.startswith("ok") for answer in expected[:-1]), expected
    assert answered == expected
    assert stored_tree(files_server.mfs, folder) == expected_tree


# The shell against dash and GNU coreutils in a local folder, run as an ordinary owner: each
# command line runs after the same set-up in both, and what it prints and what the folder holds
# afterwards must agree.
SHELL_SETUP = ("printf 'page\\n' >page && printf 'new\\n' >src && mkdir d d/sub && "
               "printf 'page\\n' >d/f")
SHELL_CASES = [
    ("dd-onto-read-only", "chmod 444 page && dd if=src of=page status=none"),
    ("cp-onto-read-only", "chmod 444 page && cp src page"),
    ("cp-from-000", "chmod 0 page && cp page copy"),
    ("cat-000-through-link", "chmod 0 page && ln -s page l && cat l"),
    ("redirect-onto-read-only", "chmod 444 page && echo new >page"),
    ("folder-0555-redirect", "chmod 555 d && echo new >d/new"),
    ("folder-0555-touch", "chmod 555 d && touch d/new"),
    ("folder-0555-cp-new", "chmod 555 d && cp src d/new"),
    ("folder-0555-rm", "chmod 555 d && rm d/f"),
    ("folder-0555-mv", "chmod 555 d && mv d/f d/g"),
    ("folder-0555-mv-out", "chmod 555 d && mv d/f g"),
    ("folder-0555-mkdir", "chmod 555 d && mkdir d/new"),
    ("folder-0555-mkdir-p", "chmod 555 d && mkdir -p d/new/deeper"),
    ("folder-0555-rmdir", "chmod 555 d && rmdir d/sub"),
    ("folder-0555-rm-r", "chmod 555 d/sub && touch d/sub/x 2>/dev/null; rm -rf d; echo $?"),
    ("folder-0555-writes-its-file", "chmod 555 d && echo new >d/f && cp src d/f && "
                                    "dd if=src of=d/f status=none && cat d/f"),
    ("folder-0644-cat", "chmod 644 d && cat d/f"),
    ("folder-0644-redirect", "chmod 644 d && echo new >d/f"),
    ("folder-0644-cd", "chmod 644 d && cd d"),
    ("folder-0000-chmod-back", "chmod 0 d && chmod 755 d && cat d/f"),
]


@pytest.mark.parametrize("command", [case[1] for case in SHELL_CASES],
                         ids=[case[0] for case in SHELL_CASES])
def test_the_shell_meets_the_owners_bits_as_dash_and_coreutils_do(sh, files_server, folder,
                                                                 command):
    if DAEMON != "kubo" and "ln -s" in command:
        pytest.skip("only Kubo's MFS keeps links")
    script = f"{SHELL_SETUP} && {command}; echo $?"
    with local_folder() as local:
        expected = run_sh(local, "exec 2>&1; " + script).stdout
        expected_tree = without_targets(local_tree(local))
    assert sh.run(f"cd {folder} && {script}") == expected
    assert stored_tree(files_server.mfs, folder) == expected_tree


def test_scp_meets_the_folders_bits(files_server, folder, tmp_path):  # noqa: F811
    """A folder without w takes no new file and keeps its names; one without x is not gone
    through, whichever way scp copies (POSIX's rule for an ordinary owner)."""
    mfs = files_server.mfs
    for name in ("shut/page", "blind/page"):
        mfs.write(f"{folder}/{name}", b"page\n")
    sh = Sh(files_server)
    assert sh.run(f"chmod 555 {folder}/shut; chmod 644 {folder}/blind; echo $?") == b"0\n"
    sh.close()
    (tmp_path / "new").write_bytes(b"new\n")
    (tmp_path / "page").write_bytes(b"new\n")
    refused = [
        scp(files_server, str(tmp_path / "new"), f"mfs:{folder}/shut/new"),
        scp(files_server, str(tmp_path / "new"), f"mfs:{folder}/blind/new"),
        scp(files_server, f"mfs:{folder}/blind/page", str(tmp_path / "got")),
        scp(files_server, "-r", f"mfs:{folder}/blind", str(tmp_path / "tree")),
    ]
    for out in refused:
        assert out.returncode != 0 and "Permission denied" in out.stderr, out.stderr
    assert not (tmp_path / "got").exists() and not (tmp_path / "tree" / "page").exists()
    # The file already in the folder without w takes new bytes, as open(2) lets it.
    assert scp(files_server, str(tmp_path / "page"), f"mfs:{folder}/shut/page").returncode == 0
    assert mfs.names(f"{folder}/shut") == ["page"] and mfs.names(f"{folder}/blind") == ["page"]
    assert (mfs.read(f"{folder}/shut/page"), mfs.read(f"{folder}/blind/page")) == \
        (b"new\n", b"page\n")


# Whether a folder's time changes, against sftp-server on a local folder: the folder `d` is set
# to an old time, then one step runs; as on Linux, only a change of its own entries changes it.
FOLDER_TIME_STEPS = [
    ("put-new", ("put", "d/new", b"new\n"), True),
    ("open-create", ("open", "d/n", WRITE | CREATE), True),
    ("remove", ("remove", "d/f", None), True),
    ("rename-in-folder", ("rename", "d/f", "d/g"), True),
    ("rename-out", ("rename", "d/f", "f"), True),
    ("mkdir", ("mkdir", "d/new", None), True),
    ("rmdir", ("rmdir", "d/sub", None), True),
    ("symlink", ("symlink", "d/l", "f"), True),
    ("put-existing", ("put", "d/f", b"new\n"), False),
    ("chmod-file", ("chmod", "d/f", 0o600), False),
    ("utime-file", ("utime", "d/f", 1000000000), False),
    ("write-below", ("put", "d/sub/deeper", b"new\n"), False),
]


@pytest.mark.parametrize("step", [case[1] for case in FOLDER_TIME_STEPS],
                         ids=[case[0] for case in FOLDER_TIME_STEPS])
def test_a_folders_time_changes_with_its_own_entries_only(files_server, folder, step):
    if DAEMON != "kubo" and step[0] == "symlink":
        pytest.skip("only Kubo's MFS keeps links")
    if DAEMON != "kubo" and not [case[2] for case in FOLDER_TIME_STEPS if case[1] == step][0]:
        pytest.skip("js-ipfs drops a folder's own time when anything below it changes")
    setup = FOLDER + [("utime", "d", 1000000000)]

    def changed(client, base):
        for each in setup:
            assert sftp_step(client, base, each).startswith("ok")
        assert sftp_step(client, base, step).startswith("ok")
        return client.stat(f"{base}/d" if base else "d").st_mtime != 1000000000

    with local_folder() as local, reference_sftp(local) as reference:
        expected = changed(reference, "")
    with sftp_session(files_server) as sftp:
        assert changed(sftp, folder) == expected
    assert [case[2] for case in FOLDER_TIME_STEPS if case[1] == step] == [expected]


def test_a_new_folder_shows_the_time_it_was_made(files_server, folder):
    import time
    before = time.time()
    with sftp_session(files_server) as sftp:
        sftp.mkdir(folder + "/new")
        shown = sftp.stat(folder + "/new").st_mtime
    assert before - 2 <= shown <= time.time() + 2


def test_listings_show_dot_and_dot_dot_as_sftp_server_does(files_server, folder):
    import paramiko

    def listed(client, path):
        _, message = client._request(paramiko.sftp.CMD_OPENDIR, path)
        handle, names = message.get_binary(), []
        while True:
            try:
                _, message = client._request(paramiko.sftp.CMD_READDIR, handle)
            except EOFError:
                break
            for _ in range(message.get_int()):
                names.append(message.get_text())
                message.get_text()
                attributes = paramiko.SFTPAttributes._from_msg(message)
                assert names[-1] not in (".", "..") or stat.S_ISDIR(attributes.st_mode)
        client._request(paramiko.sftp.CMD_CLOSE, handle)
        return sorted(names)

    steps = [("mkdir", "d", None), ("put", "d/f", b"page\n")]
    with local_folder() as local, reference_sftp(local) as reference:
        for step in steps:
            sftp_step(reference, "", step)
        expected = listed(reference, "d"), listed(reference, ".")
    with sftp_session(files_server) as sftp:
        for step in steps:
            sftp_step(sftp, folder, step)
        assert (listed(sftp, folder + "/d"), listed(sftp, folder)) == expected
        assert expected[0] == [".", "..", "f"]
        assert sorted(sftp.listdir(folder + "/d")) == ["f"]
