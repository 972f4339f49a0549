"""The session's user and home as clients meet them in file mode: Emacs 28.2 (TRAMP 2.5.3) and
30.1 (TRAMP 2.7.1) in batch working in the site's top folder, which is not the home, and on files
of an ordinary user (no question about root's files); the shell's id, ls, stat and SFTP's
attributes agree on that user. Results are checked against the IPFS daemon through its RPC API."""
import re

import paramiko
import pytest

import mfs_rpc
from test_file_mode import Sh
from tramp_batch import EMACS, ROOT, EmacsRun, row_value

USER, UID, GID, HOME = "vorlan", 1000, 1000, "/home/vorlan"


def readme_config():
    """The init-file lines that README.md gives for keeping backups and auto-saves off the site."""
    text = (ROOT / "README.md").read_text()
    return re.search(r"keep both on your own disk.*?```elisp\n(.*?)```", text, re.S).group(1)


@pytest.fixture(scope="module")
def site(files_server, ipfs_daemon):
    for version in EMACS:
        for name in ("copy", "rename", "edit", "backup"):
            mfs_rpc.write(ipfs_daemon.api, f"{files_server.root_dir}/{name}{version}.txt",
                          f"{name}\n".encode())
    return files_server


@pytest.fixture(scope="module", params=sorted(EMACS))
def emacs_run(request, site, ipfs_daemon, tmp_path_factory):
    """Runs tests/e2e/tramp_home.el once in this Emacs version."""
    version = request.param
    work = tmp_path_factory.mktemp(f"tramp-home-{version}")
    emacs = EmacsRun(version, "tramp_home.el", site, work, MFS_TRAMP_SUFFIX=version,
                     MFS_TRAMP_CONFIG=readme_config()).run()
    yield {"version": version, "api": ipfs_daemon.api, "top": site.root_dir, "rows": emacs.rows,
           "run": emacs.process, "home": work}
    if request.session.testsfailed:
        emacs.keep_artifacts(f"tramp-home-{version}")


def held(run, name):
    entry = mfs_rpc.stat(run["api"], run["top"] + name)
    return entry and (entry["Type"] if entry["Type"] == "directory"
                      else mfs_rpc.read(run["api"], run["top"] + name))


def kept_locally(run, value, suffix):
    # Nothing but the saved file itself reaches the site; both copies are in Emacs's own folder.
    site_names = {name for name in mfs_rpc.ls(run["api"], run["top"]) if f"backup{suffix}" in name}
    emacs_dir = str(run["home"] / ".emacs.d")
    return site_names == {f"backup{suffix}.txt"} and \
        held(run, f"/backup{suffix}.txt") == b"backup\nmore\n" and \
        value["auto-save"].startswith(emacs_dir + "/tramp-auto-saves/") and \
        len(value["backups"]) == 1 and value["backups"][0].endswith(f"backup{suffix}.txt~")


def offers_top(value):
    # Emacs 28 has no remote abbreviation at all; both must offer the top folder as "/".
    return value["offered"] == "/"


ROWS = {
    "home": lambda run, v, s: v == HOME,
    "abbreviated top": lambda run, v, s: v == "/",
    "dired create-directory": lambda run, v, s: offers_top(v) and
    held(run, f"/newdir{s}") == "directory" and held(run, f"/~newdir{s}") is None,
    "dired copy": lambda run, v, s: offers_top(v) and
    held(run, f"/copied{s}.txt") == held(run, f"/copy{s}.txt") == b"copy\n",
    "dired rename": lambda run, v, s: offers_top(v) and
    held(run, f"/renamed{s}.txt") == b"rename\n" and held(run, f"/rename{s}.txt") is None,
    "visit and save": lambda run, v, s: held(run, f"/edit{s}.txt") == b"edit\nmore\n",
    "remote ids": lambda run, v, s: v == {"uid": UID, "gid": GID, "user": USER, "group": USER},
    "file owner": lambda run, v, s: v == {"uid": UID, "gid": GID, "user": USER, "group": USER},
    "backups and auto-saves kept locally": kept_locally,
}


@pytest.mark.parametrize("row", list(ROWS))
def test_emacs_in_top_folder(emacs_run, row):
    value = row_value(emacs_run, row)
    assert ROWS[row](emacs_run, value, emacs_run["version"]), f"{row}: Emacs gave {value!r}"


def test_shell_and_sftp_agree_on_user(site, ipfs_daemon):
    mfs_rpc.write(ipfs_daemon.api, f"{site.root_dir}/owned.txt", b"x\n")
    sh = Sh(site)
    ids = f"uid={UID}({USER}) gid={GID}({USER}) groups={GID}({USER})"
    answers = {
        "id": ids,
        "id -u; id -g; id -un; id -gn": f"{UID}\n{GID}\n{USER}\n{USER}",
        "whoami": USER,
        "echo ~ ~/x ~root $HOME $USER $LOGNAME": f"{HOME} {HOME}/x /root {HOME} {USER} {USER}",
        "cd; pwd; cd /; pwd": f"{HOME}\n/",
        "ls /home; ls ~; test -d ~ && test ! -w ~ && echo kept": f"{USER}\nkept",
        "stat -c '%u %g %U %G' /owned.txt": f"{UID} {GID} {USER} {USER}",
    }
    for command, expected in answers.items():
        assert sh.run(command).decode().replace("\r\n", "\n").rstrip("\n") == expected, command
    long = sh.run("ls -l /owned.txt").decode().split()
    numeric = sh.run("ls -n /owned.txt").decode().split()
    assert long[2:4] == [USER, USER] and numeric[2:4] == [str(UID), str(GID)]
    assert "Permission denied" in sh.run("touch ~/lost.txt").decode()

    sftp = paramiko.SFTPClient.from_transport(site.transport())
    # SFTP starts in the site's top folder: relative names are the site's, never the home's.
    assert sftp.normalize(".") == "/"
    attrs = sftp.stat("/owned.txt")
    assert (attrs.st_uid, attrs.st_gid) == (UID, GID)
    line = next(a.longname for a in sftp.listdir_attr("/") if a.filename == "owned.txt")
    assert line.split()[2:4] == [USER, USER]
    sftp.close()
