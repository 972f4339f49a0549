"""test-d: one store call through a session, beside the same files/stat call made by curl and by
a raw socket client, against the real daemon and against the stand-in that answers at once.

Registered in run_bench.py (CASE_MODULES). Each call is split into connect, first byte and total:
curl's own -w timings, the raw client's clock, and the server's (its log line for every call when
MFS_SSHD_CALL_TIMES is set, which the benchmark does).
"""
import re
import shlex
import socket
import time
import urllib.parse

STAT_PATH = "/mfs-sshd-bench/tmp"
CALL_TIMES = re.compile(r"ipfs rpc timing: files/stat: connect (\S+) ms, first byte (\S+) ms, "
                        r"total (\S+) ms, call (\S+) ms")


def stat_query():
    return "/api/v0/files/stat?" + urllib.parse.urlencode({"arg": STAT_PATH})


def curl_command(api):
    """curl's (connect, first byte, total) for one files/stat on a new connection, printed on one
    line; its process start-up is left out of them."""
    return ["curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-H", "Connection: close",
            "-w", "%{time_connect} %{time_starttransfer} %{time_total}\\n",
            f"http://{api}{stat_query()}"]


def split_line(line):
    return tuple(float(v) for v in line.split())


def raw_call(api):
    """The same call by hand on a socket: (connect, first byte, whole answer) in seconds."""
    host, port = api.rsplit(":", 1)
    request = (f"POST {stat_query()} HTTP/1.1\r\nHost: {api}\r\nAccept: */*\r\n"
               "Connection: close\r\nContent-Length: 0\r\n\r\n").encode()
    start = time.perf_counter()
    with socket.create_connection((host, int(port)), timeout=60) as connection:
        connected = time.perf_counter()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.sendall(request)
        answer = connection.recv(65536)
        first = time.perf_counter()
        while not complete(answer):
            chunk = connection.recv(65536)
            if not chunk:
                break
            answer += chunk
        done = time.perf_counter()
    if not answer.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"files/stat by hand: {answer[:200]!r}")
    return connected - start, first - start, done - start


def complete(answer):
    head, blank, body = answer.partition(b"\r\n\r\n")
    if not blank:
        return False
    found = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    return found is not None and len(body) >= int(found.group(1))


def server_calls(server, since):
    """The server's split of every files/stat call it logged after offset `since`, in seconds:
    (connect, first byte, total, the whole call with its set-up)."""
    with open(server.log_path, "rb") as f:
        f.seek(since)
        text = f.read().decode(errors="replace")
    return [tuple(float(v) / 1000 for v in found.groups()) for found in CALL_TIMES.finditer(text)]


def log_size(server):
    return server.log_path.stat().st_size


def median_split(calls, quantile):
    if not calls:
        return "-"
    return "/".join(f"{quantile([c[i] for c in calls], 0.5) * 1000:.2f}"
                    for i in range(len(calls[0])))


def measure(bench, server, api, rounds, per_round):
    """Rounds of three parts, their order reversed every other round: `test -d /tmp` through the
    session with a curl call before each one (the client runs it, so both meet the daemon and
    the machine in the same state, each after a pause), the same back to back, and a block of
    raw calls back to back."""
    # A first short run of each, left out: the daemon answers its first calls after a pause
    # more slowly, whoever makes them.
    bench.run_client(server, "test-d", "--count", "10", "--path", "/tmp")
    for _ in range(5):
        raw_call(api)
    since = log_size(server)
    interleave = shlex.join(curl_command(api))

    def session(*extra):
        out = bench.run_client(server, "test-d", "--count", str(per_round), "--path", "/tmp",
                               *extra)
        return out["samples"], [split_line(line) for line in out.get("interleaved", [])]

    parts = {"ours": [], "curl": [], "ours_back_to_back": [], "raw": []}
    for beside_curl, back_to_back, by_hand in bench.alternating(
            rounds, 1, lambda: session("--interleave", interleave), session,
            lambda: [raw_call(api) for _ in range(per_round)]):
        parts["ours"].append(beside_curl[0][0])
        parts["curl"].append(beside_curl[0][1])
        parts["ours_back_to_back"].append(back_to_back[0][0])
        parts["raw"].append(by_hand[0])
    parts["server"] = server_calls(server, since)
    return parts


def case_test_d(bench, servers):
    from run_bench import fmt_value, quantile  # the runner, loaded as a module of its own

    rounds = bench.args.rounds
    per_round = max(1, bench.args.test_d_count // rounds)
    medians = {}
    for label, server in (("", servers.ours), (" stand-in", servers.on_standin())):
        parts = measure(bench, server, server.ipfs.api, rounds, per_round)
        curl_calls = [c for r in parts["curl"] for c in r]
        raw_calls = [c for r in parts["raw"] for c in r]
        split = {"server": median_split(parts["server"], quantile),
                 "curl": median_split(curl_calls, quantile),
                 "raw": median_split(raw_calls, quantile)}
        daemon = " on the stand-in daemon that answers at once" if label else ""
        bench.record_rounds(
            "test-d" + label, f"`test -d /tmp` round trip through a session{daemon}, each after "
            "one files/stat call by curl to the same daemon", "s",
            [(mine, [c[2] for c in theirs]) for mine, theirs in zip(parts["ours"], parts["curl"])],
            "libssh client (C++); curl",
            "reference: curl's own time_total (its process start-up left out); split of a call, "
            f"median connect/first byte/total ms: in the server {split['server']} (its last "
            f"figure the whole call with its set-up), curl {split['curl']}, raw socket "
            f"{split['raw']}", {"split_ms": split}, goal_of="test-d")
        bench.record_rounds(
            "test-d" + label + " back to back", f"the same{daemon}, one call right after the "
            "other, beside the files/stat call written by hand on a socket, back to back too",
            "s", [(mine, [c[2] for c in theirs])
                  for mine, theirs in zip(parts["ours_back_to_back"], parts["raw"])],
            "libssh client (C++); Python socket",
            "without the pause before each call that curl's start-up makes, the machine's idle "
            "cores wake less often")
        medians[label] = quantile([v for r in parts["ours"] for v in r], 0.5)
    bench.results[-1]["notes"] += (
        f"; test-d on the real daemon {fmt_value(medians[''], 's')}, on the stand-in "
        f"{fmt_value(medians[' stand-in'], 's')}: the rest is the daemon's")


CASES = {"test-d": case_test_d}
