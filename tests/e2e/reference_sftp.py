"""OpenSSH's sftp-server on a local folder, the reference for what an SFTP client meets: spoken
to by paramiko over a socket pair, as an ordinary owner of the folder. When the tests run as root,
whose calls the kernel never refuses for a file's bits, the reference runs as an unprivileged user
(owner_ids), owning its folder, so that the owner's bits hold for it as they do for the file mode's
user; shell commands of the reference run so too."""
import contextlib
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

SFTP_SERVER = "/usr/lib/openssh/sftp-server"
WAIT = 60


# The owner that the file mode shows for every entry.
FILE_MODE_IDS = (1000, 1000)


def owner_ids():
    """The (uid, gid) the reference runs as for root: the account that has the file mode's ids
    where there is one (then a copy that keeps owners asks both alike), else nobody's."""
    if os.getuid() != 0:
        return None
    try:
        account = pwd.getpwuid(FILE_MODE_IDS[0])
    except KeyError:
        account = pwd.getpwnam("nobody")
    return account.pw_uid, account.pw_gid


def as_owner(command):
    ids = owner_ids()
    if ids is None:
        return command
    return ["setpriv", f"--reuid={ids[0]}", f"--regid={ids[1]}", "--clear-groups", *command]


@contextlib.contextmanager
def local_folder():
    """A fresh folder that the reference's user owns, in a place it can reach."""
    path = tempfile.mkdtemp(prefix="mfs-reference-", dir="/tmp")
    os.chmod(path, 0o755)
    ids = owner_ids()
    if ids is not None:
        os.chown(path, *ids)
    try:
        yield path
    finally:
        subprocess.run(["chmod", "-R", "u+rwx", path], check=False)
        shutil.rmtree(path, ignore_errors=True)


def run_sh(folder, script):
    """`script` run by sh (dash, as $0 "sh") in `folder` as the reference's user."""
    return subprocess.run(as_owner(["sh", "-c", script]), cwd=folder, capture_output=True,
                          timeout=WAIT, env={**os.environ, "LC_ALL": "C"})


class Pipe:
    """One end of the socket pair, as paramiko's SFTP client uses a channel."""

    def __init__(self, end):
        self.end = end

    def send(self, data):
        return self.end.send(data)

    def recv(self, size):
        return self.end.recv(size)

    def close(self):
        self.end.close()

    def get_name(self):
        return "sftp-server"


@contextlib.contextmanager
def reference_sftp(folder):
    """A paramiko SFTP client of sftp-server started in `folder` (relative paths name its
    entries), with the umask that the file mode uses."""
    import paramiko
    ours, theirs = socket.socketpair()
    process = subprocess.Popen(as_owner([SFTP_SERVER, "-d", folder, "-u", "022"]), stdin=theirs,
                               stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    client = paramiko.SFTPClient(Pipe(ours))
    try:
        yield client
    finally:
        client.close()
        ours.close()
        process.wait(timeout=WAIT)
