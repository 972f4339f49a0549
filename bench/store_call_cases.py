"""test-d: one store call through a session, beside the same files/stat call made by curl and by
a raw socket client, against the real daemon and against the stand-in that answers at once.

Registered in run_bench.py (CASE_MODULES). Each call is split into connect, first byte and total:
curl's own -w timings, the raw client's clock, and the server's (its log line for every call when
MFS_SSHD_CALL_TIMES is set, which the benchmark does).
"""
import re
import socket
import subprocess
import time
import urllib.parse

STAT_PATH = "/mfs-sshd-bench/tmp"
CALL_TIMES = re.compile(r"ipfs rpc timing: files/stat: connect (\S+) ms, first byte (\S+) ms, "
                        r"total (\S+) ms, call (\S+) ms")


def stat_query():
    return "/api/v0/files/stat?" + urllib.parse.urlencode({"arg": STAT_PATH})


def curl_call(api):
    """curl's (connect, first byte, total) in seconds for one files/stat on a new connection,
    its process start-up left out."""
    out = subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-X", "POST", "-H",
                          "Connection: close", "-w",
                          "%{time_connect} %{time_starttransfer} %{time_total}",
                          f"http://{api}{stat_query()}"],
                         capture_output=True, text=True, timeout=60, check=True)
    return tuple(float(v) for v in out.stdout.split())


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
    """Alternating rounds of `test -d /tmp` through the session, curl and the raw client."""
    # A first short run of each, left out: the daemon answers its first calls after a pause
    # more slowly, whoever makes them.
    bench.run_client(server, "test-d", "--count", "10", "--path", "/tmp")
    for _ in range(5):
        curl_call(api)
        raw_call(api)
    since = log_size(server)
    samples = bench.alternating(
        rounds, 1,
        lambda: bench.run_client(server, "test-d", "--count", str(per_round), "--path",
                                 "/tmp")["samples"],
        lambda: [curl_call(api) for _ in range(per_round)],
        lambda: [raw_call(api) for _ in range(per_round)])
    ours = [s[0][0] for s in samples]
    curl = [s[1][0] for s in samples]
    raw = [s[2][0] for s in samples]
    return ours, curl, raw, server_calls(server, since)


def case_test_d(bench, servers):
    from run_bench import fmt_value, quantile  # the runner, loaded as a module of its own

    rounds = bench.args.rounds
    per_round = max(1, bench.args.test_d_count // rounds)
    figures = {}
    for label, server in (("", servers.ours), (" stand-in", servers.on_standin())):
        api = server.ipfs.api
        ours, curl, raw, calls = measure(bench, server, api, rounds, per_round)
        totals = lambda calls_of: [[c[2] for c in r] for r in calls_of]  # noqa: E731
        split = (f"split of a call, median connect/first byte/total ms: in the server "
                 f"{median_split([c[:3] for c in calls], quantile)} (whole call with its set-up "
                 f"{median_split([c[3:] for c in calls], quantile)}), curl "
                 f"{median_split([c for r in curl for c in r], quantile)}, raw socket "
                 f"{median_split([c for r in raw for c in r], quantile)}")
        what = ("`test -d /tmp` round trip through a session, beside one files/stat call by "
                "curl to the same daemon")
        if label:
            what += ", mfs-sshd on the stand-in daemon that answers at once"
        bench.record_rounds("test-d" + label, what, "s", list(zip(ours, totals(curl))),
                            "libssh client (C++); curl",
                            "reference: curl's own time_total for one files/stat call on a new "
                            "connection (curl's process start-up left out); " + split,
                            {"split_ms": {"server": median_split(calls, quantile),
                                          "curl": median_split([c for r in curl for c in r],
                                                               quantile),
                                          "raw": median_split([c for r in raw for c in r],
                                                              quantile)}},
                            goal_of="test-d")
        bench.record_rounds("test-d" + label + " raw", what.replace("curl", "a raw socket "
                                                                   "client"), "s",
                            list(zip(ours, totals(raw))), "libssh client (C++); Python socket",
                            "the second reference: the call written by hand, back to back as "
                            "the session's calls are")
        figures[label] = quantile([v for r in ours for v in r], 0.5)
    bench.results[-1]["notes"] += (
        f"; test-d on the real daemon {fmt_value(figures[''], 's')} against "
        f"{fmt_value(figures[' stand-in'], 's')} on the stand-in")


CASES = {"test-d": case_test_d}
