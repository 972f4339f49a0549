"""An HTTP proxy in front of the IPFS daemon that fails chosen RPC calls, as a daemon or a network
does: it refuses a call with the daemon's kind of error, passes a call on but loses its answer, or
holds a call without passing it on (a server killed then never sees its answer). Every other call
goes through unchanged, one call per connection."""
import socket
import threading
import urllib.parse

REFUSE, LOSE_ANSWER, HOLD = "refuse", "lose-answer", "hold"

REFUSAL = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n"
           b"Content-Length: 52\r\nConnection: close\r\n\r\n"
           b'{"Message":"injected fault","Code":0,"Type":"error"}')


class Rule:
    def __init__(self, command, mode, times, match):
        self.command, self.mode, self.times, self.match = command, mode, times, match
        self.hits = threading.Semaphore(0)


class FaultProxy:
    def __init__(self, upstream):
        self.upstream = upstream.split(":")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.api = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self.lock = threading.Lock()
        self.rules = []
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def fail(self, command, mode=REFUSE, times=1, match=lambda args: True):
        """Fails the next `times` calls of `command` ("files/mv") whose list of `arg` values
        `match` accepts; returns the rule, whose `hits` semaphore is released once per fault."""
        rule = Rule(command, mode, times, match)
        with self.lock:
            self.rules.append(rule)
        return rule

    def close(self):
        self.listener.close()
        for conn in self.held:
            _end(conn)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _rule_for(self, target):
        url = urllib.parse.urlsplit(target.decode("latin-1"))
        command = url.path.removeprefix("/api/v0/")
        args = [value for key, value in urllib.parse.parse_qsl(url.query) if key == "arg"]
        with self.lock:
            for rule in self.rules:
                if rule.times > 0 and rule.command == command and rule.match(args):
                    rule.times -= 1
                    return rule
        return None

    def _handle(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                conn.close()
                return
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        rule = self._rule_for(lines[0].split(b" ")[1])
        if rule is not None and rule.mode == REFUSE:
            conn.sendall(REFUSAL)
            _end(conn)
            rule.hits.release()
            return
        if rule is not None and rule.mode == HOLD:
            self.held.append(conn)
            rule.hits.release()
            return
        kept = [line for line in lines[1:] if not line.lower().startswith(b"connection:")]
        upstream = socket.create_connection((self.upstream[0], int(self.upstream[1])))
        upstream.sendall(b"\r\n".join([lines[0], *kept, b"Connection: close"]) + b"\r\n\r\n"
                         + rest)
        threading.Thread(target=_pipe, args=(conn, upstream), daemon=True).start()
        answer = _answer_head(upstream)
        if rule is not None:  # LOSE_ANSWER: the daemon has acted; its answer goes nowhere
            _end(conn)
            _end(upstream)
            rule.hits.release()
            return
        try:
            conn.sendall(answer)
            _pipe(upstream, conn)
        except OSError:
            pass
        _end(conn)
        _end(upstream)


def _end(connection):
    """Closes at once, also for a thread still reading it."""
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    connection.close()


def _answer_head(upstream):
    """The answer's head with "Connection: close", so that the client asks its next call on a
    new connection, and what came after it."""
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = upstream.recv(65536)
        if not chunk:
            return answer
        answer += chunk
    head, rest = answer.split(b"\r\n\r\n", 1)
    lines = [line for line in head.split(b"\r\n") if not line.lower().startswith(b"connection:")]
    return b"\r\n".join([*lines, b"Connection: close"]) + b"\r\n\r\n" + rest


def _pipe(source, sink):
    """Copies until the source ends, then ends the sink's sending side."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass
