"""Connection set-up to the first prompt and start-up to listening, beside OpenSSH.

  /usr/bin/python3 bench/sshd_connect_bench.py [--binary build/mfs-sshd] [--runs 50] [--starts 5]

connect-prompt: a new OpenSSH client connection with a terminal, from starting the client until
the first prompt arrives; against mfs-sshd and against OpenSSH's sshd (private configuration on
a free loopback port, RSA-4096 host key like ours, /bin/sh as the shell), alternating.
startup: from starting mfs-sshd until it listens, beside `openssl genrsa 4096`.

Figures are reported, not asserted. Every process started here is stopped by its PID.
"""
import argparse
import os
import pathlib
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from loopback import client_options, free_port, listening, stop  # noqa: E402
from reference_sshd import SSHD, ReferenceSshd  # noqa: E402

TOOLS = ROOT / "tools" / "ipfs-dev"
WAIT = 60


def wait_listening(process, port):
    deadline = time.monotonic() + WAIT
    while not listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"server on port {port} did not start")
        time.sleep(0.002)


def quantile(values, q):
    ordered = sorted(values)
    at = (len(ordered) - 1) * q
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def ssh_config(path, port, key, user="root"):
    path.write_text(f"Host bench\n  HostName 127.0.0.1\n  Port {port}\n  User {user}\n"
                    + client_options(key))
    return path


def time_to_prompt(config, prompt):
    """Seconds from starting the client until `prompt` arrives."""
    start = time.perf_counter()
    client = subprocess.Popen(["ssh", "-F", str(config), "-tt", "bench"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    deadline = time.monotonic() + WAIT
    while prompt not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client.stdout], [], [], left)[0]:
            break
        chunk = os.read(client.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    elapsed = time.perf_counter() - start
    stop(client)  # the connection's end is not measured
    client.stdin.close()
    client.stdout.close()
    if prompt not in seen:
        raise RuntimeError(f"no prompt {prompt!r}; got {seen!r}")
    return elapsed


def start_openssh(work, authorized_keys):
    """OpenSSH's sshd with an RSA-4096 host key like ours and /bin/sh as every session."""
    return ReferenceSshd(work / "reference", authorized_keys.read_text(),
                         host_key=("-t", "rsa", "-b", "4096"),
                         options="ForceCommand /bin/sh\nSubsystem sftp none\n").start()


def start_ours(binary, port, authorized_keys, ipfs_api):
    process = subprocess.Popen(
        [binary, "--authorized-keys", str(authorized_keys), "--listen", f"127.0.0.1:{port}",
         "--ipfs-api", ipfs_api, "--root-dir", "/mfs-sshd-connect-bench"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return process


def row(name, ours, reference):
    ratio = statistics.median(ours) / statistics.median(reference)
    return (f"{name:<15} {statistics.median(ours) * 1000:9.1f} {quantile(ours, 0.9) * 1000:9.1f}"
            f" {statistics.median(reference) * 1000:9.1f} {quantile(reference, 0.9) * 1000:9.1f}"
            f" {ratio:7.2f}")


def main():
    # A TERM (from a time limit, say) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=str(ROOT / "build" / "mfs-sshd"))
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--starts", type=int, default=5)
    options = parser.parse_args()
    if not os.path.exists(SSHD):
        sys.exit("OpenSSH's sshd is missing (Debian package openssh-server)")

    started = []
    with tempfile.TemporaryDirectory(prefix="mfs-connect-bench.") as directory:
        work = pathlib.Path(directory)
        ipfs_pid, ipfs_port, _ = subprocess.run(
            [str(TOOLS / "start"), "--repo", str(work / "ipfs")], check=True, capture_output=True,
            text=True).stdout.split()
        try:
            key = work / "client"
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                           check=True)
            authorized = work / "authorized_keys"
            authorized.write_text((work / "client.pub").read_text())
            api = f"127.0.0.1:{ipfs_port}"

            startup, genrsa = [], []
            for _ in range(options.starts):
                port = free_port()
                begin = time.perf_counter()
                ours = start_ours(options.binary, port, authorized, api)
                started.append(ours)
                wait_listening(ours, port)
                startup.append(time.perf_counter() - begin)
                stop(ours)
                begin = time.perf_counter()
                subprocess.run(["openssl", "genrsa", "-out", str(work / "genrsa.pem"), "4096"],
                               check=True, capture_output=True)
                genrsa.append(time.perf_counter() - begin)

            our_port = free_port()
            ours = start_ours(options.binary, our_port, authorized, api)
            started.append(ours)
            wait_listening(ours, our_port)
            theirs = start_openssh(work, authorized)
            started.append(theirs.process)
            our_config = ssh_config(work / "ours.conf", our_port, key)
            their_config = ssh_config(work / "theirs.conf", theirs.port, key, theirs.user)
            connect_ours, connect_theirs = [], []
            for _ in range(options.runs):
                connect_ours.append(time_to_prompt(our_config, b"user@host:/# "))
                connect_theirs.append(time_to_prompt(their_config, b"# "))
        finally:
            for process in started:
                stop(process)
            subprocess.run([str(TOOLS / "stop"), ipfs_pid], check=False)

    print(f"{'case':<15} {'ours p50':>9} {'ours p90':>9} {'ref p50':>9} {'ref p90':>9} {'ratio':>7}"
          "   (milliseconds)")
    print(row("connect-prompt", connect_ours, connect_theirs) + "   ref: OpenSSH sshd + /bin/sh")
    print(row("startup", startup, genrsa) + "   ref: openssl genrsa 4096")


if __name__ == "__main__":
    main()
