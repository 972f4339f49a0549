"""The file mode (--files) end to end: a session's command lines interpreted over the files below
the root folder, checked against what the IPFS daemon holds (read through its RPC API)."""
import json
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import PROMPT, RawSession, SshServer, pty_req_payload

SH_PROMPT = b"#$ "


def rpc(api, command, **args):
    query = urllib.parse.urlencode(args, doseq=True)
    request = urllib.request.Request(f"http://{api}/api/v0/{command}?{query}", method="POST")
    try:
        with urllib.request.urlopen(request, timeout=60) as answer:
            return answer.read()
    except urllib.error.HTTPError:
        return None


def mfs_read(api, path):
    return rpc(api, "files/read", arg=path)


def mfs_names(api, path):
    answer = rpc(api, "files/ls", arg=path)
    return None if answer is None else [e["Name"] for e in json.loads(answer)["Entries"] or []]


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    directory = tmp_path_factory.mktemp("mfs-sshd-files")
    server = SshServer(server_binary, directory, ipfs_daemon.api, ssh_keys)
    server.args.append("--files")
    server.api = ipfs_daemon.api
    yield server.start()
    server.stop()


class Sh:
    """A file-mode session switched to a new shell with the prompt "#$ " (as TRAMP starts it);
    run() sends a command line and returns what it printed, the terminal's echo left out."""

    def __init__(self, server):
        self.transport = server.transport()
        self.session = RawSession(self.transport)
        self.session.request("pty-req", pty_req_payload())
        self.session.request("shell")
        assert self.session.read_until(PROMPT) == PROMPT
        self.run("exec env TERM=dumb PS1='#$ ' PS2='' /bin/sh -i")

    def run(self, text):
        data = text.encode() + b"\n"
        self.session.send(data)
        echo = data.replace(b"\n", b"\r\n")
        assert self.session.read_until(echo).endswith(echo)
        seen = self.session.read_until(SH_PROMPT)
        return seen[:-len(SH_PROMPT)].replace(b"\r\n", b"\n")

    def close(self):
        self.transport.close()


@pytest.fixture
def sh(files_server):
    shell = Sh(files_server)
    yield shell
    shell.close()


def test_commands_are_interpreted_with_exit_statuses(sh):
    cases = [
        ("frobnicate now", b"sh: 1: frobnicate: not found\n"),
        ("frobnicate 2>/dev/null; echo tramp_exit_status $?", b"tramp_exit_status 127\n"),
        ("f () { echo \"[$1]\"; }; f 'a b' && false || echo \"`echo ok`\"", b"[a b]\nok\n"),
        ("for i in 1 2; do echo $i; done", b"1\n2\n"),
        ("if false; then echo no\nelse echo yes\nfi", b"yes\n"),
    ]
    for line, want in cases:
        assert sh.run(line) == want, line


def test_redirections_write_below_the_root_only(sh, files_server):
    api, root = files_server.api, files_server.root_dir
    assert sh.run("echo hello >/page.txt; echo more >>/page.txt; echo $?") == b"0\n"
    assert mfs_read(api, f"{root}/page.txt") == b"hello\nmore\n"
    # A failing command's file keeps what it wrote, as a shell's open file does; /dev/null and
    # climbing never leave the root.
    assert sh.run("{ echo half; false; } >/page.txt; echo $?") == b"1\n"
    assert sh.run("echo x >/dev/null; echo up >/../../../climbed.txt; echo $?") == b"0\n"
    assert mfs_read(api, f"{root}/page.txt") == b"half\n"
    assert mfs_read(api, f"{root}/climbed.txt") == b"up\n"
    assert "climbed.txt" not in mfs_names(api, "/")
    assert "dev" not in mfs_names(api, root)


def test_each_command_is_logged_once_without_its_document(sh, files_server):
    mark = files_server.mark()
    assert sh.run("cat >/secret.txt <<'EOF'; echo $?\nthe-secret-body\nEOF") == b"0\n"
    lines = [line for line in files_server.lines(mark) if line.startswith("command:")]
    assert lines == ['command: "cat" "cat >/secret.txt <<\'EOF\'; echo $?"'], lines
    assert "the-secret-body" not in files_server.log()
    assert mfs_read(files_server.api, f"{files_server.root_dir}/secret.txt") == b"the-secret-body\n"


def test_heredoc_that_never_ends_writes_nothing(files_server):
    api, root = files_server.api, files_server.root_dir
    sh = Sh(files_server)
    try:
        sh.run("echo old >/kept.txt")
        mark = files_server.mark()
        sh.session.send(b"echo new >/kept.txt <<'EOF'\nline\n")
        files_server.wait_for_log('command: "echo" "echo new', mark)
    finally:
        sh.close()
    files_server.wait_for_log("here-document ended before its end line")
    assert mfs_read(api, f"{root}/kept.txt") == b"old\n"


def test_endless_loop_ends_with_its_session(files_server):
    files_server.settle()
    sh = Sh(files_server)
    mark = files_server.mark()
    sh.session.send(b"while true; do true; done\n")
    files_server.wait_for_log('command: "true" "while true; do true; done"', mark)
    sh.close()
    files_server.settle()


@pytest.mark.parametrize("line, told", [
    ("cp -r / /x", "cp: cannot copy a directory, '/', into itself, '/x/'"),
    ("cp -r /into /into", "cp: cannot copy a directory, '/into', into itself, '/into/into'"),
    ("cp -r /into /into/sub/", "cp: cannot copy a directory, '/into', into itself, '/into/sub/'"),
])
def test_a_folder_copied_into_itself_is_refused_and_nothing_is_made(files_server, sh, line, told):
    root, api = files_server.root_dir, files_server.api
    rpc(api, "files/mkdir", arg=root + "/into/keep", parents="true")
    assert sh.run(f"{line}; echo status=$?") == f"{told}\nstatus=1\n".encode()
    assert mfs_names(api, root + "/into") == ["keep"]
    assert mfs_names(api, root + "/into/keep") == []
    assert mfs_names(api, root + "/x") is None
