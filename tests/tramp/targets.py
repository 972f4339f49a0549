"""What TRAMP's suite runs against: mfs-sshd --files on a folder inside the site in the IPFS
daemon's MFS, or, as the reference, OpenSSH's sshd on a folder of the local disk, where TRAMP
runs /bin/sh. Each target has a server of its own, so that suites run side by side."""
import os
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import conftest  # noqa: E402  the e2e tests' daemon, keys and server
import mfs_rpc  # noqa: E402
from reference_sshd import ReferenceSshd  # noqa: E402
from tramp_batch import ssh_wrapper  # noqa: E402

# An IPFS daemon that is already running (Kubo, say), named by its RPC address; without it each
# target starts a development daemon of its own. Kubo loses MFS changes when two servers change
# its tree at once (each server makes its own changes one at a time), so a daemon named here
# should serve one target at a time: one version and --jobs 1.
DAEMON_API_VARIABLE = "MFS_IPFS_API"

# The folder inside the site that the suite works in.
SITE_FOLDER = "/suite"


class Daemon:
    """The IPFS daemon of a file-mode target."""

    def __init__(self, work):
        self.started = None
        self.api = os.environ.get(DAEMON_API_VARIABLE)
        if not self.api:
            self.started = conftest.IpfsDaemon(work / "ipfs-repo")
            self.started.start()
            self.api = self.started.api

    def stop(self):
        if self.started is not None:
            self.started.stop()


class FileModeTarget:
    """mfs-sshd --files; the suite's folder is made through the daemon's RPC API."""

    kind = "mfs-sshd --files"

    def __init__(self, binary, keys, work):
        work.mkdir(parents=True, exist_ok=True)
        self.daemon, self.keys, self.work = Daemon(work), keys, work
        self.server = conftest.SshServer(binary, work / "server", self.daemon.api, keys)
        self.server.args.append("--files")
        self.bin_dir = ssh_wrapper(work, keys)

    def start(self):
        self.server.start()
        mfs_rpc.mkdir(self.daemon.api, self.server.root_dir + SITE_FOLDER)
        return self

    def alive(self):
        return self.server.process.poll() is None

    def restart(self):
        self.server.stop()
        self.start()

    def remote_directory(self):
        return f"/ssh:user@{self.server.host}#{self.server.port}:{SITE_FOLDER}"

    def log_path(self):
        return self.server.log_path

    def stop(self):
        self.server.stop()
        self.daemon.stop()


class OpenSshTarget:
    """OpenSSH's sshd (tests/e2e/reference_sshd.py) on a folder of the local disk, logging in
    this machine's user."""

    kind = "OpenSSH sshd + /bin/sh"

    def __init__(self, keys, work):
        self.keys, self.work = keys, work
        self.folder = work / "suite"
        self.sshd = ReferenceSshd(work, keys.public(), options="MaxSessions 100\n")
        self.bin_dir = ssh_wrapper(work, keys)

    def start(self):
        self.folder.mkdir(exist_ok=True)
        self.sshd.start()
        return self

    def alive(self):
        return self.sshd.alive()

    def restart(self):
        self.stop()
        self.start()

    def remote_directory(self):
        return f"/ssh:{self.sshd.user}@127.0.0.1#{self.sshd.port}:{self.folder}"

    def log_path(self):
        return self.sshd.log_path

    def stop(self):
        self.sshd.stop()
