"""Loopback ports for the servers that tests and benchmarks start: a free one to listen on, and
whether something listens on one yet."""
import random
import socket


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
