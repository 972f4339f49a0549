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

from sftp_cases import RSS_GOAL_MIB, Setup
from tramp_edit_cases import PeakSampler

REMOTE = "/scp-bench.bin"


class ScpSetup(Setup):
    """The SFTP cases' file and curl; the reference sshd runs the client's command itself."""

    def __init__(self, bench, servers):
        from run_bench import ReferenceSshd

        class PlainSshd(ReferenceSshd):
            name = "OpenSSH sshd with its scp"
            session_config = ""

        super().__init__(bench, servers)
        ref_dir = self.dir / "scp-reference"
        ref_dir.mkdir(exist_ok=True)
        self.ref.stop()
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
    from run_bench import status_kib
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
    ref_peaks, curl_peaks, ref_times = [], [], []

    def ref_once():
        with PeakSampler(setup.ref.process.pid) as sampler:
            elapsed = setup.scp(setup.ref, *ref_args)
        ref_peaks.append(sampler.peak_kib / 1024)
        ref_times.append(elapsed)
        return elapsed

    def curl_once():
        elapsed, peak = setup.curl(curl_command, *curl_args)
        curl_peaks.append(peak)
        return elapsed

    rounds = bench.alternating(min(bench.args.rounds, 3), 1,
                               lambda: setup.scp(ours, *ours_args), curl_once, ref_once)
    rss = status_kib(ours.process.pid, "VmHWM") / 1024
    mib = setup.mib
    ours_s = sorted(v for r in rounds for v in r[0])[len(rounds) // 2]
    curl_s = sorted(v for r in rounds for v in r[1])[len(rounds) // 2]
    ref_s = sorted(ref_times)[len(ref_times) // 2]
    bench.record_rounds(
        f"scp-O-{direction}",
        f"{direction} of {mib} MiB with OpenSSH's scp -O, beside curl {curl_command}", "s",
        [(r[0], r[1]) for r in rounds], "OpenSSH scp -O; curl",
        f"MiB/s: mfs-sshd {mib / ours_s:.1f}, curl {mib / curl_s:.1f}, OpenSSH sshd with its scp "
        f"to local disk {mib / ref_s:.1f}; peak RSS: mfs-sshd {rss:.1f} MiB (goal <= "
        f"{RSS_GOAL_MIB}), sshd+scp {max(ref_peaks):.1f} MiB, curl {max(curl_peaks):.1f} MiB",
        {"rss_mib": rss, "openssh_scp_seconds": ref_times,
         "openssh_scp_rss_mib": max(ref_peaks), "curl_rss_mib": max(curl_peaks)})
    entry = bench.results[-1]
    entry["goal"] += f", RSS <= {RSS_GOAL_MIB} MiB"
    entry["met"] = bool(entry["met"]) and rss <= RSS_GOAL_MIB


def case_scp_put(bench, servers):
    measure(bench, servers, "put")


def case_scp_get(bench, servers):
    measure(bench, servers, "get")


CASES = {"scp-O-put": case_scp_put, "scp-O-get": case_scp_get}
