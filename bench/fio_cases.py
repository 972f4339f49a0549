"""fio-randwrite: fio's random 64 KiB writes with verification (crc32c, read back at the end) on
a file of FIO_MIB MiB inside an sshfs mount of mfs-sshd --files, beside the same job on an sshfs
mount of OpenSSH's sshd with its sftp-server onto a local disk (goal: at least 0.1 of its
throughput, at most 10 times its time). The time is fio's whole run, laying out the file
included, and the unmount that sends the last CLOSE (with mfs-sshd, until the server has done
it); what arrived is checked through the daemon's RPC API.

Registered in run_bench.py (CASE_MODULES).
"""
import shutil
import subprocess
import time

import clients
from tramp_edit_cases import files_server

import mfs_rpc  # noqa: E402  (on the path that tramp_edit_cases puts it on)

FIO_MIB = 16
TIMEOUT = 1800


class FioSetup:
    """Both servers and a mount point for each, made once."""

    def __init__(self, bench, servers):
        from run_bench import ROOT_DIR, SftpServerSshd

        self.dir = servers.work / "fio"
        (self.dir / "disk").mkdir(parents=True, exist_ok=True)
        self.ours = files_server(bench, servers)
        ref_dir = self.dir / "reference"
        ref_dir.mkdir(exist_ok=True)
        self.ref = SftpServerSshd(bench.started, ref_dir, servers.ours.keys).start()
        self.api, self.root_dir = servers.ipfs.api, ROOT_DIR
        self.started = bench.started
        self.rounds = 0

    def once(self, server):
        """One fio run in a folder of its own on a fresh mount; its seconds."""
        self.rounds += 1
        name = f"fio-{self.rounds}"
        if server is self.ours:
            mfs_rpc.mkdir(self.api, f"{self.root_dir}/{name}")
            remote = f"/{name}"
        else:
            remote = str(self.dir / "disk" / name)
            (self.dir / "disk" / name).mkdir()
        point = self.dir / f"mnt-{self.rounds}"
        point.mkdir()
        with clients.sshfs_mount(self.started, server, remote, point, timeout=TIMEOUT):
            start = time.monotonic()
            out = subprocess.run(["fio", "--name=verified", f"--directory={point}",
                                  f"--size={FIO_MIB}m", "--bs=64k", "--rw=randwrite",
                                  "--verify=crc32c", "--do_verify=1", "--ioengine=psync"],
                                 capture_output=True, text=True, timeout=TIMEOUT, cwd=self.dir)
        elapsed = time.monotonic() - start
        if out.returncode != 0:
            raise RuntimeError(f"fio against {server.name}: {(out.stdout + out.stderr)[-2000:]}")
        if server is self.ours:
            size = mfs_rpc.stat(self.api, f"{self.root_dir}/{name}/verified.0.0")["Size"]
            if size != FIO_MIB * 1024 * 1024:
                raise RuntimeError(f"fio against {server.name}: the file has {size} bytes")
        shutil.rmtree(point, ignore_errors=True)
        return elapsed


def case_fio_randwrite(bench, servers):
    setup = getattr(bench, "fio_setup", None)
    if setup is None:
        setup = bench.fio_setup = FioSetup(bench, servers)
    rounds = bench.alternating(min(bench.args.rounds, 3), 1, lambda: setup.once(setup.ours),
                               lambda: setup.once(setup.ref))
    bench.record_rounds(
        "fio-randwrite", f"fio random 64 KiB writes, verified, on {FIO_MIB} MiB over sshfs", "s",
        rounds, "fio (psync) on sshfs",
        "reference: OpenSSH sshd with sftp-server onto a local disk, over sshfs")


CASES = {"fio-randwrite": case_fio_randwrite}
