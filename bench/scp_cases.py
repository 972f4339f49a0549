"""scp-O-put and scp-O-get: one large file (256 MiB, as the SFTP cases) up and down with
OpenSSH's scp in its old protocol (`scp -O`, a remote `scp -t`/`scp -f`) through mfs-sshd
--files, beside curl to files/write and files/read straight to the daemon (the goal's reference:
at least 0.8 of curl's throughput, and a peak RSS of mfs-sshd of at most 32 MiB) and beside
OpenSSH's sshd running its own scp onto a local disk.

Registered in run_bench.py (CASE_MODULES). As in the SFTP cases, the file-mode server is started
afresh for each direction, so that its VmHWM is that direction's peak alone.
"""
import subprocess
import time

import transfer_rounds
from sftp_cases import shared_setup

REMOTE = "/scp-bench.bin"


class ScpSetup:
    """The SFTP cases' file, server and curl; the reference sshd runs the client's command
    itself."""

    def __init__(self, bench, servers):
        from run_bench import ReferenceSshd

        class PlainSshd(ReferenceSshd):
            name = "OpenSSH sshd with its scp"
            session_config = ""

        shared = shared_setup(bench, servers)
        self.ours, self.dir, self.mib, self.local = shared.ours, shared.dir, shared.mib, shared.local
        self.curl = shared.curl
        ref_dir = self.dir / "scp-reference"
        ref_dir.mkdir(exist_ok=True)
        self.ref = PlainSshd(bench.started, ref_dir, servers.ours.keys).start()

    def scp(self, server, source, target):
        start = time.monotonic()
        out = subprocess.run(["scp", "-O", "-q", "-F", str(server.ssh_config), source, target],
                             capture_output=True, text=True, timeout=900)
        elapsed = time.monotonic() - start
        if out.returncode != 0:
            raise RuntimeError(f"scp -O against {server.name}: {out.stderr[-2000:]}")
        return elapsed


def measure(bench, servers, direction):
    setup = getattr(bench, "scp_setup", None)
    if setup is None:
        setup = bench.scp_setup = ScpSetup(bench, servers)
    ours = setup.ours
    ours.stop()
    ours.start()
    back = setup.dir / "back.bin"
    on_disk = setup.dir / "disk" / "file.bin"
    local = str(setup.local)
    if direction == "put":
        ours_args, ref_args = (local, f"bench:{REMOTE}"), (local, f"bench:{on_disk}")
        curl_args, curl_command = ("-o", "/dev/null", "-F", f"file=@{local}"), "files/write"
    else:
        # The file to fetch is in place first, unmeasured.
        setup.scp(ours, local, f"bench:{REMOTE}")
        setup.scp(setup.ref, local, f"bench:{on_disk}")
        setup.curl("files/write", "-o", "/dev/null", "-F", f"file=@{local}")
        ours_args, ref_args = (f"bench:{REMOTE}", str(back)), (f"bench:{on_disk}", str(back))
        curl_args, curl_command = ("-o", str(back)), "files/read"
    transfer_rounds.measure(
        bench, setup, case=f"scp-O-{direction}",
        what=f"{direction} of {setup.mib} MiB with OpenSSH's scp -O", client="OpenSSH scp -O",
        ours=lambda: setup.scp(ours, *ours_args),
        reference=lambda: setup.scp(setup.ref, *ref_args), reference_name="scp",
        curl_command=curl_command, curl_args=curl_args, reference_key="openssh_scp")


def case_scp_put(bench, servers):
    measure(bench, servers, "put")


def case_scp_get(bench, servers):
    measure(bench, servers, "get")


CASES = {"scp-O-put": case_scp_put, "scp-O-get": case_scp_get}
