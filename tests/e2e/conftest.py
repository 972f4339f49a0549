"""Fixtures shared by the end-to-end tests: the development IPFS daemon and the server."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools" / "ipfs-dev"


class IpfsDaemon:
    """A js-ipfs daemon on a free loopback port with a fresh repository."""

    def __init__(self, repo):
        self.repo = repo
        self.pid = None
        self.port = None

    @property
    def api(self):
        return f"127.0.0.1:{self.port}"

    def start(self):
        args = [str(TOOLS / "start"), "--repo", str(self.repo)]
        if self.port is not None:
            args += ["--api", self.api]
        out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=180)
        pid, port, _ = out.stdout.split()
        self.pid, self.port = int(pid), int(port)

    def stop(self):
        if self.pid is not None:
            subprocess.run([str(TOOLS / "stop"), str(self.pid)], check=False, timeout=30)
            self.pid = None


@pytest.fixture(scope="session")
def ipfs_daemon(tmp_path_factory):
    daemon = IpfsDaemon(tmp_path_factory.mktemp("ipfs-repo"))
    daemon.start()
    yield daemon
    daemon.stop()


@pytest.fixture(scope="session")
def server_binary():
    path = os.environ.get("MFS_SSHD_BINARY", str(ROOT / "build" / "mfs-sshd"))
    assert os.access(path, os.X_OK), f"server binary missing: {path}"
    return path
