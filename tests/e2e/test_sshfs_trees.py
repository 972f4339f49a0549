"""Trees copied onto an sshfs mount of the file mode, side by side with an sshfs mount of
OpenSSH's sftp-server on a local folder: cp -a and rsync -a of a tree with links to folders,
files, missing and chained targets, and flock's lock file, must give the same answers and leave
the same tree, which is read from the daemon through its RPC API. js-ipfs keeps no links: there
every link is refused and everything else arrives whole."""
import os
import shutil
import subprocess

import pytest

from conftest import DAEMON
from reference_sftp import FILE_MODE_IDS, SFTP_SERVER, as_owner, local_folder, owner_ids
from test_daemon_forms import files_server, folder  # noqa: F401 (fixtures)
from test_file_mode_permissions import local_tree, stored_tree, without_targets
from test_sftp import CLIENT_TIMEOUT, fuse_unavailable

# name: (kind, contents or target); the files' mode 0640, every entry's time 1000000000.
SOURCE = {
    "d00": ("folder", None),
    "d00/page.txt": ("file", b"page\n"),
    "d00/link-dir": ("link", "../d01"),
    "d01": ("folder", None),
    "d01/inner.txt": ("file", b"inner\n"),
    "d01/link-file": ("link", "../d00/page.txt"),
    "dangling": ("link", "nothere"),
    "chain": ("link", "d00/link-dir"),
    "chained-file": ("link", "d01/link-file"),
}


def make_source(path):
    for name, (kind, held) in SOURCE.items():
        entry = os.path.join(path, name)
        if kind == "folder":
            os.mkdir(entry)
        elif kind == "file":
            with open(entry, "wb") as f:
                f.write(held)
            os.chmod(entry, 0o640)
        else:
            os.symlink(held, entry)
    for name in reversed(list(SOURCE)):
        os.utime(os.path.join(path, name), (1000000000, 1000000000), follow_symlinks=False)
    # Owned as both mounts show their entries, so that what keeps owners asks both alike.
    ids = owner_ids() or (os.getuid(), os.getgid())
    subprocess.run(["chown", "-R", "-h", f"{ids[0]}:{ids[1]}", path], check=True)


def mount(source, point, *options):
    out = subprocess.run(["sshfs", "-o", ",".join(options), source, str(point)],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    if out.returncode != 0 and "fuse" in out.stderr.lower():
        pytest.skip(f"FUSE does not work in this environment: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr


@pytest.fixture
def mounts(files_server, folder, tmp_path):  # noqa: F811
    """(the file mode's mount, the reference's mount, the reference's local folder)."""
    reason = fuse_unavailable()
    if reason:
        pytest.skip(reason)
    with local_folder() as local:
        ours, theirs = tmp_path / "ours", tmp_path / "theirs"
        ours.mkdir()
        theirs.mkdir()
        wrapper = tmp_path / "reference-ssh"
        command = " ".join(as_owner([SFTP_SERVER, "-d", local, "-u", "022"]))
        wrapper.write_text(f"#!/bin/sh\nexec {command}\n")
        wrapper.chmod(0o755)
        mount(f"mfs:{folder}", ours, f"ssh_command=ssh -F {files_server.ssh_config}")
        try:
            mount("reference:", theirs, f"ssh_command={wrapper}")
            try:
                yield ours, theirs, local
            finally:
                subprocess.run(["fusermount", "-u", str(theirs)], check=False, timeout=60)
        finally:
            subprocess.run(["fusermount", "-u", str(ours)], check=False, timeout=60)


def run(command, point):
    out = subprocess.run(command, cwd=point, capture_output=True, text=True,
                         timeout=CLIENT_TIMEOUT)
    return out.returncode, out.stderr.replace(str(point), "MNT")


COPIES = [
    ("cp-a", ["cp", "-a", "{source}", "copy"]),
    ("rsync-a", ["rsync", "-a", "{source}/", "copy/"]),
]


@pytest.mark.parametrize("command", [case[1] for case in COPIES],
                         ids=[case[0] for case in COPIES])
def test_trees_with_links_arrive_whole(files_server, folder, mounts, tmp_path,  # noqa: F811
                                       command):
    if shutil.which(command[0]) is None:
        pytest.skip(f"no {command[0]} here")
    ours, theirs, local = mounts
    source = tmp_path / "source"
    source.mkdir()
    make_source(source)
    command = [word.format(source=source) for word in command]
    # (sftp-server too fails to set the owner and the time of a link whose target is missing
    # yet, which sshfs sends as a SETSTAT of the path, followed; the tree arrives whole even so.)
    expected = run(command, theirs)
    answered = run(command, ours)
    expected_tree = without_targets(local_tree(local))
    if DAEMON != "kubo":
        assert answered[0] != 0
        expected_tree = {path: entry for path, entry in expected_tree.items()
                         if entry[0] != "link"}
    elif (owner_ids() or (os.getuid(), os.getgid())) == FILE_MODE_IDS:
        assert answered == expected
    else:  # the reference's entries show another owner, which a copy may set or not
        assert answered[0] == expected[0]
    assert stored_tree(files_server.mfs, folder) == expected_tree


def test_flock_makes_its_lock_file(files_server, folder, mounts):  # noqa: F811
    ours, theirs, local = mounts
    for point in (theirs, ours):
        assert run(["flock", "LOCKFILE", "true"], point) == (0, "")
    assert stored_tree(files_server.mfs, folder) == local_tree(local) == \
        {"LOCKFILE": ("file", 0o644, b"")}
