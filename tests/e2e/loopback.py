"""What tests and benchmarks share to reach the servers they start on the loopback: a free port,
whether something listens on it yet, the OpenSSH client's options, and stopping a process."""
import random
import signal
import socket
import subprocess


def free_port():
    """A free loopback port below the kernel's range for outgoing connections: the many client
    connections of a test or benchmark take their local ports from that range, and one of them
    could otherwise take the port between this choice and the server's bind."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first_ephemeral = int(f.read().split()[0])
    for _ in range(1000):
        port = random.randrange(10000, max(first_ephemeral, 10001))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the ephemeral range")


def listening_sockets(port):
    """The inodes of the sockets listening on the TCP port (IPv4 or IPv6), read from /proc,
    without connecting (a connection would take mfs-sshd's one connection slot)."""
    want = f":{port:04X}"
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        inodes.add(fields[9])
        except FileNotFoundError:
            pass
    return inodes


def listening(port):
    """Whether something listens on the TCP port."""
    return bool(listening_sockets(port))


def client_options(identity):
    """The OpenSSH client options of every test connection, as lines of an ssh_config: the test's
    key alone, no host key remembered or checked (every server makes its own), never a question,
    no shared connection, only errors on standard error."""
    return (f"  IdentityFile {identity}\n"
            "  IdentitiesOnly yes\n"
            "  UserKnownHostsFile /dev/null\n"
            "  GlobalKnownHostsFile /dev/null\n"
            "  StrictHostKeyChecking no\n"
            "  BatchMode yes\n"
            "  ControlMaster no\n"
            "  ControlPath none\n"
            "  LogLevel ERROR\n")


def stop(process, timeout=10):
    """Ends a process this program started: TERM, then KILL when it does not end in `timeout`
    seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
