"""The old scp protocol in the file mode end to end: OpenSSH's `scp -O` up and down, a client
that stops half-way, names above the root, wrong scp commands, and TRAMP's scp
method in both Emacs versions; what the store holds is read through the daemon's RPC API."""
import hashlib
import os
import re
import subprocess

import pytest

import mfs_rpc
from tramp_batch import EMACS, EmacsRun
CLIENT_TIMEOUT = 300
MTIME = 1700000000


def scp(server, *args):
    return subprocess.run(["scp", "-O", "-F", str(server.ssh_config), "-q", *args],
                          capture_output=True, text=True, timeout=CLIENT_TIMEOUT)


@pytest.fixture
def folder(files_server, ipfs_daemon, request):
    """A fresh folder of the test's own below the root: its name for the client and its path in
    the daemon."""
    name = "/" + re.sub(r"\W", "-", request.node.name)
    mfs_rpc.mkdir(ipfs_daemon.api, files_server.root_dir + name)
    return name, files_server.root_dir + name


def test_scp_O_copies_files_and_folders_with_modes_and_times(files_server, ipfs_daemon, folder,
                                                              tmp_path):
    name, stored = folder
    site = tmp_path / "site"
    (site / "css").mkdir(parents=True)
    (site / "index.html").write_bytes(b"<h1>index</h1>\n")
    (site / "css" / "odd name's.css").write_bytes(os.urandom(300_000))
    (site / "css" / "odd name's.css").chmod(0o600)
    os.utime(site / "index.html", (MTIME, MTIME))
    os.utime(site / "css" / "odd name's.css", (MTIME - 7, MTIME - 7))
    out = scp(files_server, "-r", "-p", str(site), f"mfs:{name}/")
    assert out.returncode == 0, out.stderr
    api = ipfs_daemon.api
    assert sorted(mfs_rpc.tree(api, stored)) == [
        f"{stored}/site/", f"{stored}/site/css/", f"{stored}/site/css/odd name's.css",
        f"{stored}/site/index.html"]
    assert mfs_rpc.read(api, f"{stored}/site/css/odd name's.css") == \
        (site / "css" / "odd name's.css").read_bytes()
    odd_stat = mfs_rpc.stat(api, f"{stored}/site/css/odd name's.css")
    assert (odd_stat["Mode"], odd_stat["Mtime"]) == ("0600", MTIME - 7)
    assert mfs_rpc.stat(api, f"{stored}/site/index.html")["Mtime"] == MTIME

    # One file over an existing one, then everything back down.
    (tmp_path / "new.html").write_bytes(b"<h1>new</h1>\n")
    assert scp(files_server, str(tmp_path / "new.html"),
               f"mfs:{name}/site/index.html").returncode == 0
    assert mfs_rpc.read(api, f"{stored}/site/index.html") == b"<h1>new</h1>\n"
    back = tmp_path / "back"
    out = scp(files_server, "-r", "-p", f"mfs:{name}/site", str(back))
    assert out.returncode == 0, out.stderr
    assert (back / "index.html").read_bytes() == b"<h1>new</h1>\n"
    odd = back / "css" / "odd name's.css"
    assert odd.read_bytes() == (site / "css" / "odd name's.css").read_bytes()
    assert odd.stat().st_mode & 0o777 == 0o600


def test_scp_O_reports_missing_files_and_names_above_the_root(files_server, ipfs_daemon,
                                                               tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    out = scp(files_server, str(tmp_path / "f"), "mfs:../../x")
    assert out.returncode != 0
    assert "outside the root: permission denied" in out.stderr
    assert mfs_rpc.stat(ipfs_daemon.api, "/x") is None
    out = scp(files_server, "mfs:/no-such-file", str(tmp_path / "g"))
    assert out.returncode != 0
    assert "scp: /no-such-file: No such file or directory" in out.stderr
    assert not (tmp_path / "g").exists()


def test_an_upload_cut_short_leaves_the_old_file_whole(files_server, ipfs_daemon, folder):
    name, stored = folder
    api = ipfs_daemon.api
    mfs_rpc.write(api, f"{stored}/page.html", b"the old page\n")
    mark = files_server.mark()
    t = files_server.transport()
    channel = t.open_session()
    channel.exec_command(f"scp -t {name}/page.html")
    assert channel.recv(1) == b"\0"
    channel.sendall(b"C0644 1000000 page.html\n")
    assert channel.recv(1) == b"\0"
    channel.sendall(b"x" * 500_000)
    channel.shutdown_write()
    assert channel.recv_exit_status() == 1
    t.close()
    files_server.wait_for_log(r"scp session ended with status 1", mark)
    assert mfs_rpc.read(api, f"{stored}/page.html") == b"the old page\n"
    assert list(mfs_rpc.ls(api, stored)) == ["page.html"]


@pytest.mark.parametrize("command", ["scp -t", "scp -3 -t /x", "/usr/bin/scp -t /x"])
def test_wrong_scp_commands_get_no_program(files_server, command):
    out = subprocess.run([*files_server.ssh_command(), command], capture_output=True, text=True,
                         timeout=CLIENT_TIMEOUT)
    assert out.returncode != 0
    if command.startswith("scp "):
        assert out.stdout.startswith("\2scp: ")  # the protocol's fatal error line
    else:
        assert "not found" in out.stderr  # no scp program: the shell's answer


def test_without_files_scp_stays_refused(server, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    mark = server.mark()
    out = scp(server, str(tmp_path / "f"), "mfs:/f")
    assert out.returncode != 0
    server.wait_for_log(r'received request of type "exec"', mark)
    assert not any("scp" in line for line in server.lines(mark))


# TRAMP's scp method runs scp beside its open shell connection, as a second login, which the file
# mode admits beside the first.
@pytest.mark.parametrize("version", sorted(EMACS))
def test_tramp_opens_and_saves_over_the_scp_method(files_server, ipfs_daemon, folder, tmp_path,
                                                    version):
    name, stored = folder
    api = ipfs_daemon.api
    data = os.urandom(3 * 1024 * 1024)
    mfs_rpc.write(api, f"{stored}/big.bin", data)
    bin_dir = tmp_path / "bin"
    emacs = EmacsRun(version, "tramp_scp.el", files_server, tmp_path,
                     MFS_TRAMP_FILE=f"{name}/big.bin", MFS_TRAMP_ADDED="one more line\n")
    # TRAMP runs scp itself, which runs /usr/bin/ssh: point it at the same configuration.
    (bin_dir / "scp").write_text(
        f'#!/bin/sh\nexec /usr/bin/scp -F "{tmp_path / "tramp_ssh_config"}" "$@"\n')
    (bin_dir / "scp").chmod(0o755)
    mark = files_server.mark()
    run = emacs.run().process
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"READ {len(data)} {hashlib.md5(data).hexdigest()}" in run.stdout, run.stdout
    assert mfs_rpc.read(api, f"{stored}/big.bin") == data + b"one more line\n"
    # Both ways went out of band, through the scp protocol.
    files_server.wait_for_log(r"scp: sent .*/big.bin", mark)
    files_server.wait_for_log(r"scp: received .*/big.bin", mark)
