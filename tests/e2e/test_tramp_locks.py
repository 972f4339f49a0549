"""Emacs's lock files through TRAMP, in Emacs 28.2 and 30.1: while a buffer has unsaved changes
its lock link (.#NAME) shows to a second session and names the Emacs that holds it, yet the
daemon's MFS never holds it (its whole tree is read through the RPC API); saving releases it."""
import getpass
import re
import subprocess
import time

import pytest

import mfs_rpc
from test_file_mode import Sh
from tramp_batch import EMACS, EmacsRun

WAIT = 120


def wait_for(path, process):
    deadline = time.monotonic() + WAIT
    while not path.exists():
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, f"{path} not made"
        time.sleep(0.05)


@pytest.mark.parametrize("version", sorted(EMACS))
def test_lock_link_shows_to_a_second_session_and_never_reaches_the_store(
        version, files_server, ipfs_daemon, tmp_path):
    api = ipfs_daemon.api
    folder = f"/locks{version}"
    mfs_rpc.write(api, f"{files_server.root_dir}{folder}/page.txt", b"original\n")
    held, go = tmp_path / "held", tmp_path / "go"
    run = EmacsRun(version, "tramp_locks.el", files_server, tmp_path,
                   MFS_LOCK_FILE=f"{folder}/page.txt", MFS_LOCK_HELD=str(held), MFS_LOCK_GO=str(go))
    emacs = subprocess.Popen(run.command(), env=run.env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
    other = Sh(files_server)
    try:
        wait_for(held, emacs)
        holder = other.run(f"readlink {folder}/.#page.txt").decode()
        listing = other.run(f"ls -lA {folder}").decode()
        stored = mfs_rpc.tree(api, "/")
        go.write_text("go")
        output, _ = emacs.communicate(timeout=WAIT)
        after = other.run(f"test -h {folder}/.#page.txt; echo $?").decode()
    finally:
        if emacs.poll() is None:
            emacs.kill()
            emacs.wait()
        other.close()

    outcome = run.read_results() or {"error": output}
    assert outcome == {"held": True, "after-save": None}, output
    # The target is what TRAMP wrote: "user@host.ID", the ID standing for its connection.
    assert re.fullmatch(rf"{re.escape(getpass.getuser())}@[^\s]+\.\d+(:\d+)?\n", holder), holder
    assert f".#page.txt -> {holder.strip()}\n" in listing, listing
    assert stored and not [path for path in stored if "/.#" in path], stored
    assert after == "1\n"
    assert mfs_rpc.read(api, f"{files_server.root_dir}{folder}/page.txt") == b"changed original\n"
