"""Several clients at once in the file mode: a client past the limit is told why it waits and is
served once a place frees; two writers of one file leave one of the saves whole; two Emacs processes save side by side while an sshfs mount and an SFTP
client stay logged in; each result checked in the daemon through its RPC API."""
import json
import os
import subprocess
import sys
import threading
import time

import paramiko
import pytest

import mfs_rpc
from conftest import WAIT
from test_sftp import fuse_unavailable
from test_tramp_times import CHANGE
from tramp_batch import EMACS, HERE, EmacsRun


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"no {what} within {WAIT} s"
        time.sleep(0.05)


def test_a_client_past_the_limit_is_told_why_it_waits_and_served_when_a_place_frees(
        start_server, ssh_keys):
    server = start_server(extra_args=["--files", "--max-clients", "1"])
    first = server.transport()
    second = paramiko.Transport((server.host, server.port))
    try:
        second.start_client(timeout=WAIT)
        key = paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.client))
        login = threading.Thread(target=second.auth_publickey, args=("anyone", key))
        login.start()
        wait_for(second.get_banner, "banner")
        assert b"at most 1 logged-in clients at once" in second.get_banner()
        assert not second.is_authenticated()
        first.close()
        login.join(WAIT)
        assert second.is_authenticated()
        assert "anything" not in paramiko.SFTPClient.from_transport(second).listdir("/")
    finally:
        first.close()
        second.close()


# Two clients that create one file at once: one of them creates it, the other opens what is
# there, and the last commit stands whole.
def test_two_writers_of_one_file_leave_one_whole_save(files_server, ipfs_daemon):
    path = "/two-writers.bin"
    saves = {name: name * (1 << 20) for name in (b"a", b"b")}
    clients = [files_server.transport() for _ in saves]
    try:
        failures = []

        def save(client, data):
            try:
                with paramiko.SFTPClient.from_transport(client).open(path, "wb") as remote:
                    remote.write(data)
            except Exception as error:  # noqa: BLE001 - reported below, from the test's thread
                failures.append(error)
        writers = [threading.Thread(target=save, args=(client, data))
                   for client, data in zip(clients, saves.values())]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join(WAIT)
        assert not failures
        assert mfs_rpc.read(ipfs_daemon.api, files_server.root_dir + path) in saves.values()
    finally:
        for client in clients:
            client.close()


def run_emacs(version, server, api, work):
    base = f"/side-by-side{version}"
    page = f"{server.root_dir}{base}/page.html"
    mfs_rpc.write(api, page, b"<html>ours</html>\n")
    work.mkdir()
    run = EmacsRun(version, "tramp_times.el", server, work, MFS_TRAMP_BASE=base,
                   MFS_CHANGE_COMMAND="\n".join([sys.executable, "-c", CHANGE, api, page]),
                   PYTHONPATH=str(HERE))
    return subprocess.Popen(run.command(), env=run.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_emacs_twice_beside_an_sshfs_mount_and_another_client(files_server, ipfs_daemon, tmp_path):
    reason = fuse_unavailable()
    if reason:
        pytest.skip(reason)
    api = ipfs_daemon.api
    mfs_rpc.mkdir(api, files_server.root_dir + "/mounted")
    mount = tmp_path / "mnt"
    mount.mkdir()
    out = subprocess.run(["sshfs", "-o", f"ssh_command=ssh -F {files_server.ssh_config}",
                          "mfs:/mounted", str(mount)], capture_output=True, text=True, timeout=WAIT)
    if out.returncode != 0 and "fuse" in out.stderr.lower():
        pytest.skip(f"FUSE does not work in this environment: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    other = files_server.transport()
    try:
        emacs = {version: run_emacs(version, files_server, api, tmp_path / f"emacs{version}")
                 for version in sorted(EMACS)}
        (mount / "beside.txt").write_bytes(b"through fuse\n")
        for version, process in emacs.items():
            _, stderr = process.communicate(timeout=300)
            results = tmp_path / f"emacs{version}" / "results.json"
            assert results.exists(), stderr
            assert json.loads(results.read_text())["own saves"] == \
                [{"unchanged": True, "outcome": "saved"}] * 2
            page = f"{files_server.root_dir}/side-by-side{version}/page.html"
            assert mfs_rpc.read(api, page) == b"theirs\n"
        assert mfs_rpc.read(api, files_server.root_dir + "/mounted/beside.txt") == b"through fuse\n"
        assert os.listdir(mount) == ["beside.txt"]
        assert other.is_active()
        assert "mounted" in paramiko.SFTPClient.from_transport(other).listdir("/")
    finally:
        other.close()
        subprocess.run(["fusermount", "-u", str(mount)], check=False, timeout=60)
