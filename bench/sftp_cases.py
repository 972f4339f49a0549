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

import transfer_rounds
from tramp_edit_cases import files_server

MIB = 256
REMOTE = "/sftp-bench.bin"
CURL_REMOTE = "/mfs-sshd-bench/curl-bench.bin"


class Setup:
    """The servers and files of both cases, made once."""

    def __init__(self, bench, servers):
        from run_bench import ReferenceSshd

        class SftpServerSshd(ReferenceSshd):
            name = "OpenSSH sshd with sftp-server"
            session_config = "Subsystem sftp /usr/lib/openssh/sftp-server\n"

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

    def sftp(self, server, command):
        start = time.monotonic()
        out = subprocess.run(["sftp", "-F", str(server.ssh_config), "-b", "-", "bench"],
                             input=command, capture_output=True, text=True, timeout=900)
        elapsed = time.monotonic() - start
        if out.returncode != 0:
            raise RuntimeError(f"sftp against {server.name}: {out.stderr[-2000:]}")
        return elapsed

    def curl(self, command, *args):
        """curl's time and its own peak RSS in MiB."""
        query = urllib.parse.urlencode([("arg", CURL_REMOTE)]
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


def measure(bench, servers, direction):
    setup = shared_setup(bench, servers)
    ours = setup.ours
    ours.stop()
    ours.start()
    back = setup.dir / "back.bin"
    on_disk = setup.dir / "disk" / "file.bin"
    if direction == "put":
        ours_command = f"put {setup.local} {REMOTE}\n"
        ref_command = f"put {setup.local} {on_disk}\n"
        curl_args = ("-o", "/dev/null", "-F", f"file=@{setup.local}")
        curl_command = "files/write"
    else:
        # The file to fetch is in place first, unmeasured.
        setup.sftp(ours, f"put {setup.local} {REMOTE}\n")
        setup.sftp(setup.ref, f"put {setup.local} {on_disk}\n")
        setup.curl("files/write", "-o", "/dev/null", "-F", f"file=@{setup.local}")
        ours_command = f"get {REMOTE} {back}\n"
        ref_command = f"get {on_disk} {back}\n"
        curl_args = ("-o", str(back))
        curl_command = "files/read"
    transfer_rounds.measure(
        bench, setup, case=f"sftp-{direction}",
        what=f"{direction} of {setup.mib} MiB with OpenSSH's sftp", client="OpenSSH sftp -b",
        ours=lambda: setup.sftp(ours, ours_command),
        reference=lambda: setup.sftp(setup.ref, ref_command), reference_name="sftp-server",
        curl_command=curl_command, curl_args=curl_args, reference_key="sftp_server")


def case_sftp_put(bench, servers):
    measure(bench, servers, "put")


def case_sftp_get(bench, servers):
    measure(bench, servers, "get")


CASES = {"sftp-put": case_sftp_put, "sftp-get": case_sftp_get}
