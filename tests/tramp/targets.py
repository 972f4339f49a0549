"""What TRAMP's suite runs against: mfs-sshd --files on a folder inside the site in the IPFS
daemon's MFS, or, as the reference, OpenSSH's sshd on a folder of the local disk, where TRAMP
runs /bin/sh. Each target has a server of its own, so that suites run side by side."""
import os
import pathlib
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import conftest  # noqa: E402  the e2e tests' daemon, keys and server
import mfs_rpc  # noqa: E402
from test_tramp import ssh_wrapper  # noqa: E402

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
    """OpenSSH's sshd with a private configuration, host key and authorized keys on a free
    loopback port, without PAM, logging in this machine's user."""

    kind = "OpenSSH sshd + /bin/sh"

    def __init__(self, keys, work):
        self.keys, self.work = keys, work
        self.work.mkdir(parents=True, exist_ok=True)
        self.folder = work / "suite"
        self.host_key = work / "ssh_host_ed25519_key"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(self.host_key)],
                       check=True)
        self.authorized_keys = work / "authorized_keys"
        self.authorized_keys.write_text(keys.public())
        self.authorized_keys.chmod(0o600)
        self.bin_dir = ssh_wrapper(work, keys)
        self.user = os.environ.get("USER") or subprocess.run(
            ["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
        self.process = None

    def start(self):
        self.folder.mkdir(exist_ok=True)
        self.port = conftest.free_port()
        config = self.work / "sshd_config"
        config.write_text(
            f"Port {self.port}\n"
            "ListenAddress 127.0.0.1\n"
            f"HostKey {self.host_key}\n"
            f"PidFile {self.work / 'sshd.pid'}\n"
            f"AuthorizedKeysFile {self.authorized_keys}\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "PubkeyAuthentication yes\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\n"
            "PrintMotd no\n"
            "PrintLastLog no\n"
            "UseDNS no\n"
            "MaxSessions 100\n"
            "X11Forwarding no\n"
            "AllowTcpForwarding no\n"
            "LogLevel ERROR\n")
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open(self.log_path(), "ab") as log:
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + conftest.WAIT
        while not conftest.listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("OpenSSH sshd does not listen:\n"
                                   + self.log_path().read_text(errors="replace"))
            time.sleep(0.05)
        return self

    def alive(self):
        return self.process.poll() is None

    def restart(self):
        self.stop()
        self.start()

    def remote_directory(self):
        return f"/ssh:{self.user}@127.0.0.1#{self.port}:{self.folder}"

    def log_path(self):
        return self.work / "sshd.log"

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
