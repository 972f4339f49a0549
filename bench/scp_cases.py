"""scp-O-put and scp-O-get: one large file (256 MiB, as the SFTP cases) up and down with
OpenSSH's scp in its old protocol (`scp -O`, a remote `scp -t`/`scp -f`) through mfs-sshd
--files, beside curl to files/write and files/read straight to the daemon (the goal's reference:
at least 0.8 of curl's throughput, and a peak RSS of mfs-sshd of at most 32 MiB) and beside
OpenSSH's sshd running its own scp onto a local disk.

Registered in run_bench.py (CASE_MODULES). As in the SFTP cases, the file-mode server is started
afresh for each direction, so that its VmHWM is that direction's peak alone.
"""
import clients
import transfer_rounds
from sftp_cases import shared_setup

REMOTE = "/scp-bench.bin"
OPTIONS = ("-O", "-q")


class ScpSetup:
    """The SFTP cases' file, server and curl; the reference sshd runs the client's command
    itself."""

    def __init__(self, bench, servers):
        from run_bench import PlainSshd

        shared = shared_setup(bench, servers)
        self.ours, self.dir, self.mib, self.local = shared.ours, shared.dir, shared.mib, shared.local
        self.curl = shared.curl
        ref_dir = self.dir / "scp-reference"
        ref_dir.mkdir(exist_ok=True)
        self.ref = PlainSshd(bench.started, ref_dir, servers.ours.keys).start()



def put(server, local, remote):
    return clients.scp(server, OPTIONS, local, f"bench:{remote}")


def get(server, remote, local):
    return clients.scp(server, OPTIONS, f"bench:{remote}", local)


def measure(bench, servers, direction):
    setup = getattr(bench, "scp_setup", None)
    if setup is None:
        setup = bench.scp_setup = ScpSetup(bench, servers)
    transfer_rounds.measure_direction(
        bench, setup, direction, put, get, remote=REMOTE, case=f"scp-O-{direction}",
        what="OpenSSH's scp -O", client="OpenSSH scp -O", reference_name="scp",
        reference_key="openssh_scp")


def case_scp_put(bench, servers):
    measure(bench, servers, "put")


def case_scp_get(bench, servers):
    measure(bench, servers, "get")


CASES = {"scp-O-put": case_scp_put, "scp-O-get": case_scp_get}
