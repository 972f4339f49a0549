"""sftp-put and sftp-get: one large file (--store-mib, 256 MiB by default) up and down with
OpenSSH's sftp through mfs-sshd --files, beside curl to files/write and files/read straight to
the daemon (the goal's reference: at least 0.8 of curl's throughput, and a peak RSS of mfs-sshd of
at most 32 MiB) and beside OpenSSH's sftp-server behind sshd writing to a local disk.

Registered in run_bench.py (CASE_MODULES). The file-mode server (the one the TRAMP edit cases
use) is started afresh for each direction, so that its VmHWM is the peak of that direction's
transfers alone; the reference's RSS is sampled (sshd and its sftp-server) while it transfers.
"""
import os
import subprocess
import time
import urllib.parse

import clients
import transfer_rounds
from tramp_edit_cases import files_server

MIB = 256
REMOTE = "/sftp-bench.bin"
CURL_REMOTE = "/mfs-sshd-bench/curl-bench.bin"


class Setup:
    """The servers and files of both cases, made once."""

    def __init__(self, bench, servers):
        from run_bench import SftpServerSshd

        self.bench, self.servers = bench, servers
        self.dir = servers.work / "sftp"
        (self.dir / "disk").mkdir(parents=True, exist_ok=True)
        self.mib = MIB
        self.local = self.dir / "local.bin"
        with open(self.local, "wb") as f:
            for _ in range(self.mib):
                f.write(os.urandom(1024 * 1024))
        self.ours = files_server(bench, servers)
        ref_dir = self.dir / "reference"
        ref_dir.mkdir(exist_ok=True)
        self.ref = SftpServerSshd(bench.started, ref_dir, servers.ours.keys).start()
        self.api = servers.ipfs.api

    def curl(self, command, *args, path=CURL_REMOTE):
        """curl's time and its own peak RSS in MiB, `command` on the daemon's `path`."""
        query = urllib.parse.urlencode([("arg", path)]
                                       + ([("create", "true"), ("truncate", "true")]
                                          if command == "files/write" else []))
        start = time.monotonic()
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "curl", "-sS", "--fail", "-X", "POST",
                              *args, f"http://{self.api}/api/v0/{command}?{query}"],
                             capture_output=True, text=True, timeout=900)
        elapsed = time.monotonic() - start
        if out.returncode != 0:
            raise RuntimeError(f"curl {command}: {out.stderr[-2000:]}")
        return elapsed, int(out.stderr.split()[-1]) / 1024


def shared_setup(bench, servers):
    """The one Setup of a run, which the scp cases share."""
    if getattr(bench, "sftp_setup", None) is None:
        bench.sftp_setup = Setup(bench, servers)
    return bench.sftp_setup


def put(server, local, remote):
    return clients.sftp(server, f"put {local} {remote}\n")


def get(server, remote, local):
    return clients.sftp(server, f"get {remote} {local}\n")


def measure(bench, servers, direction):
    transfer_rounds.measure_direction(
        bench, shared_setup(bench, servers), direction, put, get, remote=REMOTE,
        case=f"sftp-{direction}", what="OpenSSH's sftp", client="OpenSSH sftp -b",
        reference_name="sftp-server", reference_key="sftp_server")


def case_sftp_put(bench, servers):
    measure(bench, servers, "put")


def case_sftp_get(bench, servers):
    measure(bench, servers, "get")


CASES = {"sftp-put": case_sftp_put, "sftp-get": case_sftp_get}
