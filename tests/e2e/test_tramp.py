"""Real Emacs TRAMP (emacs-nox, TRAMP 2.5.3) opening a fresh connection to the server and asking
file-directory-p about a folder that exists in the store and one that does not."""
import os
import pathlib
import re
import shutil
import subprocess
import urllib.parse
import urllib.request

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ARTIFACTS = HERE.parents[1] / "test-artifacts"


def mfs_mkdir(api, path):
    query = urllib.parse.urlencode({"arg": path, "parents": "true"})
    request = urllib.request.Request(f"http://{api}/api/v0/files/mkdir?{query}", method="POST")
    with urllib.request.urlopen(request, timeout=60) as answer:
        answer.read()


def ssh_wrapper(directory, keys):
    """A directory holding an `ssh` that runs OpenSSH with a private configuration, to be put
    first on PATH: TRAMP runs `ssh` through its local shell."""
    config = directory / "tramp_ssh_config"
    config.write_text(
        "Host *\n"
        f"  IdentityFile {keys.client}\n"
        "  IdentitiesOnly yes\n"
        "  UserKnownHostsFile /dev/null\n"
        "  GlobalKnownHostsFile /dev/null\n"
        "  StrictHostKeyChecking no\n"
        "  BatchMode yes\n"
        "  ControlMaster no\n"
        "  ControlPath none\n"
        "  LogLevel ERROR\n")
    bin_dir = directory / "bin"
    bin_dir.mkdir()
    wrapper = bin_dir / "ssh"
    wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/ssh -F "{config}" "$@"\n')
    wrapper.chmod(0o755)
    return bin_dir


def tramp_env(server, directory, **extra):
    """The environment for Emacs to reach `server` through TRAMP (MFS_TRAMP_HOST names it), with
    `directory` as its home and the `ssh` wrapper's place."""
    env = dict(os.environ)
    env.update({
        "PATH": f"{ssh_wrapper(directory, server.keys)}:{env.get('PATH', '/usr/bin:/bin')}",
        "HOME": str(directory),
        # Emacs 30 stays where it was unpacked, under the real home's data folder.
        "XDG_DATA_HOME": env.get("XDG_DATA_HOME", str(pathlib.Path.home() / ".local" / "share")),
        "MFS_TRAMP_HOST": f"user@{server.host}#{server.port}",
        **extra,
    })
    return env


def run_tramp(server, tmp_path, paths):
    debug = tmp_path / "tramp-debug.txt"
    env = tramp_env(server, tmp_path, MFS_TRAMP_PATHS=":".join(paths), MFS_TRAMP_DEBUG=str(debug))
    result = subprocess.run(
        ["emacs", "-Q", "--batch", "-l", str(HERE / "tramp_probe.el")],
        env=env, capture_output=True, text=True, timeout=300)
    return result, debug


def save_artifacts(name, server, result, debug):
    target = ARTIFACTS / name
    target.mkdir(parents=True, exist_ok=True)
    shutil.copy(server.log_path, target / "server.log")
    if debug.exists():
        shutil.copy(debug, target / "tramp-debug.txt")
    (target / "emacs-output.txt").write_text(result.stdout + "\n---- stderr ----\n" + result.stderr)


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
    result, debug = run_tramp(server, tmp_path, ["/tmp", "/no-such-folder"])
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

        debug_text = debug.read_text(errors="replace")
        assert "Found remote shell prompt" in debug_text, "TRAMP never saw the prompt"
        # The first command goes to the local shell (it runs ssh); every later one reached the
        # server as exactly one command line, and none was sent again after a missed answer.
        sent = sent_commands(debug_text)[1:]
        assert sent, "TRAMP's debug buffer shows no command"
        assert all(a != b for a, b in zip(sent, sent[1:])), "TRAMP re-sent a command"
        logged = [line for line in log if line.startswith("command: ")]
        assert len(logged) == len(sent)
    except AssertionError:
        save_artifacts(request.node.name, server, result, debug)
        raise
    if os.environ.get("MFS_KEEP_ARTIFACTS"):
        save_artifacts(request.node.name, server, result, debug)
