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
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOOLS = ROOT / "tools" / "ipfs-dev"
WAIT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    want = f":{port:04X}"
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            if any(line.split()[1].endswith(want) and line.split()[3] == "0A" for line in f):
                return True
    return False


def wait_listening(process, port):
    deadline = time.monotonic() + WAIT
    while not listening(port):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"server on port {port} did not start")
        time.sleep(0.002)


def stop(process):
    if process.poll() is None:
        os.kill(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()


def quantile(values, q):
    ordered = sorted(values)
    at = (len(ordered) - 1) * q
    low = int(at)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (at - low)


def ssh_config(path, port, key):
    path.write_text(
        "Host bench\n  HostName 127.0.0.1\n"
        f"  Port {port}\n  User root\n  IdentityFile {key}\n  IdentitiesOnly yes\n"
        "  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n"
        "  StrictHostKeyChecking no\n  BatchMode yes\n  ControlMaster no\n  ControlPath none\n"
        "  LogLevel ERROR\n")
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


def start_openssh(work, port, authorized_keys):
    host_key = work / "ssh_host_rsa_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "4096", "-N", "", "-f", str(host_key)],
                   check=True)
    config = work / "sshd_config"
    config.write_text(
        f"Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
        f"AuthorizedKeysFile {authorized_keys}\nPidFile none\nUsePAM no\nStrictModes no\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
        "KbdInteractiveAuthentication no\nForceCommand /bin/sh\nPrintMotd no\nPrintLastLog no\n"
        "UseDNS no\nSubsystem sftp none\n")
    pathlib.Path("/run/sshd").mkdir(mode=0o755, exist_ok=True)
    process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(process, port)
    return process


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
    if not os.path.exists("/usr/sbin/sshd"):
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

            our_port, their_port = free_port(), free_port()
            ours = start_ours(options.binary, our_port, authorized, api)
            started.append(ours)
            wait_listening(ours, our_port)
            theirs = start_openssh(work, their_port, authorized)
            started.append(theirs)
            our_config = ssh_config(work / "ours.conf", our_port, key)
            their_config = ssh_config(work / "theirs.conf", their_port, key)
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
