"""What one file-mode shell session may take: pipelines stream files bigger than its memory
budget between their stages, while substitutions and line reads stop at their bounds with a
message and write nothing, and variables with the copies that subshells, substitutions and
pipeline stages keep stay inside the budget; past it the command fails, and the session and the
server go on."""
import base64
import gzip
import os

import pytest

from conftest import SshServer
from test_file_mode import SH_PROMPT, Sh, mfs_names, mfs_read, rpc

BUDGET = 32 << 20  # --session-memory: line reads take up to an eighth, 4 MiB
SANITIZED = bool(os.environ.get("MFS_SSHD_SANITIZED"))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith(field + ":")).split()[1])


@pytest.fixture(scope="module")
def bounded_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-bounded"),
                       ipfs_daemon.api, ssh_keys)
    server.args += ["--files", "--session-memory", str(BUDGET)]
    server.api = ipfs_daemon.api
    yield server.start()
    server.stop()


@pytest.fixture
def sh(bounded_server):
    shell = Sh(bounded_server)
    yield shell
    shell.close()


def put(server, path, data):
    import urllib.request
    boundary = "b0undary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + data + \
        f"\r\n--{boundary}--\r\n".encode()
    url = (f"http://{server.api}/api/v0/files/write?arg={server.root_dir}{path}"
           "&create=true&truncate=true&parents=true")
    urllib.request.urlopen(urllib.request.Request(url, data=body, method="POST", headers={
        "Content-Type": f"multipart/form-data; boundary={boundary}"}), timeout=120).read()


def reset_peak(pid):
    """Starts VmHWM again from the process's present RSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


BIG = 20 << 20


def test_pipelines_stream_big_files_within_the_budget(sh, bounded_server):
    api, root, pid = bounded_server.api, bounded_server.root_dir, bounded_server.pid
    data = b"".join(b"line %d zzzz\n" % i for i in range(BIG // 12))
    put(bounded_server, "/big", data)
    reset_peak(pid)
    before = status_kib(pid, "VmRSS") * 1024
    cases = [
        ("cat big | cat > copy; echo status $?", "copy", data),
        ("cat big | tr z y > copy2; echo status $?", "copy2", data.replace(b"z", b"y")),
        ("base64 big | base64 -d > copy3; echo status $?", "copy3", data),
    ]
    for line, name, want in cases:
        assert sh.run(line) == b"status 0\n", line
    assert sh.run("n=$(cat big | wc -c); echo $n") == b"%d\n" % len(data)
    # A stage that fails leaves the file it was to replace as it was.
    assert sh.run("cat big | { cat; false; } > copy; echo status $?") == b"status 1\n"
    # A substitution's result is a string: past its bound it fails, and nothing is set.
    out = sh.run("x=$(cat big | cat); echo status $? ${#x}")
    assert out.startswith(b"sh: 1: command substitution: output longer than") and \
        out.endswith(b"status 2 0\n"), out
    if not SANITIZED:
        peak = status_kib(pid, "VmHWM") * 1024
        print(f"peak RSS {peak >> 20} MiB, {(peak - before) >> 20} MiB above the start")
        assert peak - before < BUDGET, (peak, before)
    for line, name, want in cases:
        assert mfs_read(api, f"{root}/{name}") == want, name
    for name in ("big", "copy", "copy2", "copy3"):
        rpc(api, "files/rm", arg=f"{root}/{name}")


def test_tramp_inline_transfers_stream_compressed_files(bounded_server):
    """TRAMP's inline forms for a big file: a here-document of its base64 of its gzip into a
    pipeline that saves it, and the same pipeline back."""
    api, root, pid = bounded_server.api, bounded_server.root_dir, bounded_server.pid
    data = b"".join(b"<p>line %d of the page</p>\n" % (i % 5000) for i in range(BIG // 26))
    sh = Sh(bounded_server)
    try:
        sh.session.send(b"stty -echo\n")
        sh.session.read_until(SH_PROMPT)
        reset_peak(pid)
        before = status_kib(pid, "VmRSS") * 1024
        sh.session.send(b"(base64 -d -i | env GZIP= gzip -d >copy) <<'EOF'\n" +
                        base64.encodebytes(gzip.compress(data)) + b"EOF\necho status $?\n")
        assert sh.session.read_until(b"status 0\r\n" + SH_PROMPT).endswith(b"status 0\r\n#$ ")
        sh.session.send(b"(env GZIP= gzip <copy | base64); echo status $?\n")
        out = sh.session.read_until(b"status 0\r\n" + SH_PROMPT).replace(b"\r\n", b"\n")
        assert gzip.decompress(base64.decodebytes(out[:-len(b"status 0\n#$ ")])) == data
        if not SANITIZED:
            peak = status_kib(pid, "VmHWM") * 1024
            print(f"peak RSS {peak >> 20} MiB, {(peak - before) >> 20} MiB above the start")
            assert peak - before < BUDGET, (peak, before)
    finally:
        sh.close()
    assert mfs_read(api, f"{root}/copy") == data
    rpc(api, "files/rm", arg=f"{root}/copy")


def test_line_reads_stop_at_their_bound(sh, bounded_server):
    put(bounded_server, "/big", b"z" * (5 << 20))
    cases = [
        # A file without line feeds is one line: line reads stop at their bound.
        ("read l < big; echo status $?", b"sh: 1: read: line longer than 4194304 bytes"),
        ("grep q big > found; echo status $?", b"grep: big: line longer than 4194304 bytes"),
        ("xargs echo < big > args; echo status $?", b"xargs: argument line longer than"),
        ("cat big | xargs echo > args; echo status $?", b"xargs: argument line longer than"),
    ]
    for line, message in cases:
        out = sh.run(line)
        assert out.startswith(message) and b"status 0" not in out, (line, out)
    # The redirections made their files, as a shell opens them, and nothing reached them.
    root = bounded_server.root_dir
    assert sorted(mfs_names(bounded_server.api, root)) == ["args", "big", "found"]
    assert mfs_read(bounded_server.api, f"{root}/found") == b""
    assert mfs_read(bounded_server.api, f"{root}/args") == b""
    for name in ["args", "big", "found"]:
        rpc(bounded_server.api, "files/rm", arg=f"{root}/{name}")


def test_variables_and_their_copies_stay_inside_the_budget(sh, bounded_server):
    pid = bounded_server.pid
    before = status_kib(pid, "VmRSS") * 1024
    # Doubling a variable until the budget refuses it, then nesting copies of it.
    out = sh.run("x=0123456789abcdef; for i in $(seq 1 40 2>/dev/null || echo 1 2 3 4 5 6 7 8 9 10"
                 " 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30); do"
                 " x=$x$x || break; done; echo ${#x}")
    assert b"out of memory" in out, out
    length = int(out.splitlines()[-1])
    assert 0 < length <= BUDGET, out
    # Subshells, stages and substitutions share the variable instead of copying it.
    out = sh.run("y=$( (echo $( (echo $( (echo ${#x} | cat) ) | cat) ) ) ); echo $y status $?")
    assert out == b"%d status 0\n" % length, out
    out = sh.run("f() { (echo ${#x} | cat | cat) | (cat | cat); }; ( (f | cat) | f)")
    assert out == b"%d\n" % length, out
    out = sh.run("(x=$x$x; (x=$x$x; (x=$x$x))); echo status $?")
    assert b"out of memory" in out, out
    assert sh.run("x=; echo alive") == b"alive\n"
    if not SANITIZED:
        peak = status_kib(pid, "VmHWM") * 1024
        print(f"peak RSS {peak >> 20} MiB, {(peak - before) >> 20} MiB above the start")
        assert peak - before < 2 * BUDGET, (peak, before)
    assert bounded_server.process.poll() is None
