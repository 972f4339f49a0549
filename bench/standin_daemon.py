"""A stand-in for the IPFS daemon that answers every RPC call at once, so that the benchmark can
show how much of a store call is the server's own and how much is the daemon's.

Usage: /usr/bin/python3 bench/standin_daemon.py PORT
Prints "ready" once it listens on 127.0.0.1:PORT. Every request gets, as soon as its header has
arrived, the answer that js-ipfs gives to files/stat of a folder; a path whose last name begins
with "no-such" gets js-ipfs's answer for a missing path instead. One connection at a time, each
closed after its answer, as the server's calls expect.
"""
import json
import socket
import sys
import urllib.parse

FOLDER = json.dumps({"Type": "directory", "Blocks": 0, "Size": 0,
                     "Hash": "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn",
                     "CumulativeSize": 4, "WithLocality": False, "Mode": "0755"}).encode()


def answer_for(request_line):
    target = request_line.split(b" ")[1].decode("latin-1") if b" " in request_line else "/"
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
    path = query.get("arg", [""])[0]
    if path.rstrip("/").rsplit("/", 1)[-1].startswith("no-such"):
        status = b"500 Internal Server Error"
        body = json.dumps({"Message": f"{path} does not exist", "Code": 0,
                           "Type": "error"}).encode()
    else:
        status, body = b"200 OK", FOLDER
    return (b"HTTP/1.1 " + status + b"\r\ncontent-type: application/json; charset=utf-8\r\n"
            b"content-length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n"
            + body)


def serve(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    print("ready", flush=True)
    while True:
        connection, _ = listener.accept()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            received = b""
            while b"\r\n\r\n" not in received:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
            if received:
                try:
                    connection.sendall(answer_for(received.split(b"\r\n", 1)[0]))
                except OSError:
                    pass


if __name__ == "__main__":
    serve(int(sys.argv[1]))
