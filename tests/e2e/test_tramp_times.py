"""Real Emacs (28.2 and 30.1) saving a file through the file mode while the same file is changed
through the daemon's RPC API: its own saves go through without a question, and after the change
the buffer no longer matches the file, so that the next save asks first instead of silently
overwriting the other change."""
import sys

import pytest

import mfs_rpc
from tramp_batch import EMACS, HERE, EmacsRun
CHANGE = ("import sys, mfs_rpc; mfs_rpc.call(sys.argv[1], 'files/write', body=b'theirs\\n',"
          " arg=sys.argv[2], truncate='true')")


@pytest.mark.parametrize("version", sorted(EMACS))
def test_a_save_after_a_change_through_the_daemon_asks_first(version, files_server, ipfs_daemon,
                                                               tmp_path):
    api = ipfs_daemon.api
    base = f"/times{version}"
    page = f"{files_server.root_dir}{base}/page.html"
    mfs_rpc.write(api, page, b"<html>ours</html>\n")
    command = [sys.executable, "-c", CHANGE, api, page]
    emacs = EmacsRun(version, "tramp_times.el", files_server, tmp_path, MFS_TRAMP_BASE=base,
                     MFS_CHANGE_COMMAND="\n".join(command), PYTHONPATH=str(HERE)).run()
    rows = emacs.rows
    assert rows, emacs.process.stderr
    assert rows["own saves"] == [{"unchanged": True, "outcome": "saved"}] * 2, rows
    assert rows["unchanged after the change"] is False, rows
    assert mfs_rpc.read(api, page) == b"theirs\n"
