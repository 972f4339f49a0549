"""Real Emacs TRAMP (emacs-nox, TRAMP 2.5.3) opening a fresh connection to the server and asking
file-directory-p about a folder that exists in the store and one that does not."""
import os
import re
import urllib.parse
import urllib.request

import pytest

# Other tests and TRAMP's suite take these from here as well.
from tramp_batch import EmacsRun, ssh_wrapper, tramp_env  # noqa: F401


def mfs_mkdir(api, path):
    query = urllib.parse.urlencode({"arg": path, "parents": "true"})
    request = urllib.request.Request(f"http://{api}/api/v0/files/mkdir?{query}", method="POST")
    with urllib.request.urlopen(request, timeout=60) as answer:
        answer.read()


def run_tramp(server, tmp_path, paths):
    return EmacsRun("28", "tramp_probe.el", server, tmp_path,
                    MFS_TRAMP_PATHS=":".join(paths)).run()


def sent_commands(debug_text):
    """The command lines TRAMP sent, as its debug buffer records them."""
    return re.findall(r"tramp-send-command \(\d+\) # (.*)", debug_text)


@pytest.fixture
def tramp_server(start_server, ipfs_daemon):
    server = start_server()
    mfs_mkdir(ipfs_daemon.api, f"{server.root_dir}/tmp")
    return server


def test_tramp_finds_the_store_folder_and_not_a_missing_one(tramp_server, tmp_path, request):
    server = tramp_server
    emacs = run_tramp(server, tmp_path, ["/tmp", "/no-such-folder"])
    result = emacs.process
    try:
        assert result.returncode == 0, result.stderr
        assert re.findall(r"^RESULT (\S+) (\S+)$", result.stdout, re.M) == [
            ("/tmp", "t"), ("/no-such-folder", "nil")]
        assert not re.search(r"Tramp: .*timeout", result.stderr, re.I), result.stderr

        log = server.lines()
        for expected in [
            r'^command: "exec" \[env TERM=dumb ',
            r"^Changing prompt to \"#\$ \"$",
            r"^Tramp requested uname, returning a fake one: Linux 5.16.19-76051619-generic$",
            r"^Telling tramp that it's dealing with a tty$",
            r"^Tramp requested locale, returning fake values:  \[C C.UTF-8 POSIX en_US.utf8\]$",
            r"^Handling tramp's foobar test$",
            r"^Telling tramp root's home directory$",
            r"^Changing prompt to \"///[0-9a-f]{32}#\$\"$",
            r"^exiting heredoc$",
            r"^Checking for existance of directory /tmp$",
            r"^Checking for existance of directory /no-such-folder$",
        ]:
            assert any(re.search(expected, line) for line in log), expected

        debug_text = emacs.debug.read_text(errors="replace")
        assert "Found remote shell prompt" in debug_text, "TRAMP never saw the prompt"
        # The first command goes to the local shell (it runs ssh); every later one reached the
        # server as exactly one command line, and none was sent again after a missed answer.
        sent = sent_commands(debug_text)[1:]
        assert sent, "TRAMP's debug buffer shows no command"
        assert all(a != b for a, b in zip(sent, sent[1:])), "TRAMP re-sent a command"
        logged = [line for line in log if line.startswith("command: ")]
        assert len(logged) == len(sent)
    except AssertionError:
        emacs.keep_artifacts(request.node.name)
        raise
    if os.environ.get("MFS_KEEP_ARTIFACTS"):
        emacs.keep_artifacts(request.node.name)
