"""SSH packets written by hand, for clients that break the protocol where a library will not: the
identification line and a plain (not yet encrypted) KEXINIT with name-lists of our choosing."""
import os
import socket
import struct

from conftest import WAIT

KEXINIT = 20


def name_list(names):
    data = names.encode() if isinstance(names, str) else names
    return struct.pack(">I", len(data)) + data


def plain_packet(payload):
    """A binary packet before keys are exchanged: length, padding length, payload, padding to a
    multiple of 8 with at least 4 bytes."""
    padding = 8 - (len(payload) + 5) % 8
    padding += 8 if padding < 4 else 0
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


def kexinit(kex="curve25519-sha256", host_key="ssh-ed25519,rsa-sha2-256",
            cipher="aes128-ctr", mac="hmac-sha2-256"):
    lists = [kex, host_key, cipher, cipher, mac, mac, "none", "none", "", ""]
    payload = bytes([KEXINIT]) + os.urandom(16) + b"".join(name_list(n) for n in lists)
    return plain_packet(payload + b"\x00" + struct.pack(">I", 0))


def connect(server, banner=b"SSH-2.0-raw\r\n"):
    """A TCP connection to the server that has sent `banner` (None: nothing) and read the server's
    identification line."""
    s = socket.create_connection((server.host, server.port), timeout=WAIT)
    if banner is not None:
        s.sendall(banner)
        seen = b""
        while b"\n" not in seen:
            chunk = s.recv(1)
            assert chunk, f"no identification line from the server: {seen!r}"
            seen += chunk
    return s


def read_to_end(s):
    """What the server sends until it closes the connection."""
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, TimeoutError):
            return data
        if not chunk:
            return data
        data += chunk
