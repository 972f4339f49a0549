"""Commands through TRAMP in both Emacs versions against the file mode: M-! (shell-command),
process-file's exit status, M-& (async-shell-command) and find-name-dired, which run through
TRAMP's `sh -c` and here-document wrappers in the server's own interpreter. The listings are
checked against what the daemon holds. The ssh wrapper lets the second ssh of an asynchronous
process share the first one's connection (ControlMaster), as TRAMP's default settings do."""
import shutil
import tempfile

import pytest

import mfs_rpc
from tramp_batch import EMACS, EmacsRun, row_value

SEED = {
    "/site/index.html": b"<html></html>\n",
    "/site/notes.txt": b"notes\n",
    "/site/docs/a.txt": b"a\n",
    "/site/docs/b.md": b"b\n",
    # Emacs 28 asks for a process's buffer process only after TRAMP started it: a command that is
    # over within milliseconds is gone by then ("processp, nil"). Enough files for a command to
    # read keep it running for longer, as on a real site.
    **{f"/site/many/{i:03}.txt": b"x\n" for i in range(150)},
}


@pytest.fixture(scope="module", params=sorted(EMACS))
def commands_run(request, files_server, ipfs_daemon, tmp_path_factory):
    version = request.param
    api = ipfs_daemon.api
    base = f"{files_server.root_dir}/commands{version}"
    for path, data in SEED.items():
        mfs_rpc.write(api, base + path, data)
    work = tmp_path_factory.mktemp(f"tramp-commands-{version}")
    emacs = EmacsRun(version, "tramp_commands.el", files_server, work,
                     MFS_TRAMP_BASE=f"/commands{version}")
    config = work / "tramp_ssh_config"
    sockets = tempfile.mkdtemp(prefix="cm", dir="/tmp")  # a socket's path must stay short
    config.write_text(config.read_text()
                      .replace("ControlMaster no", "ControlMaster auto")
                      .replace("ControlPath none", f"ControlPath {sockets}/%C"))
    emacs.run()
    shutil.rmtree(sockets, ignore_errors=True)
    yield {"version": version, "api": api, "base": base, "rows": emacs.rows, "run": emacs.process}
    if request.session.testsfailed:
        emacs.keep_artifacts(f"tramp-commands-{version}")


def names(run, folder):
    return sorted(mfs_rpc.ls(run["api"], run["base"] + folder))


def check_find(run, text):
    found = sorted(line.split()[-1].removeprefix("./") for line in text.splitlines()
                   if line.endswith(".txt"))
    assert found == sorted(["docs/a.txt", "notes.txt",
                            *(f"many/{name}" for name in names(run, "/site/many"))]), text
    assert "find finished" in text, text


ROWS = {
    # ls prints columns on the terminal that TRAMP's commands write to, as GNU ls does there.
    "shell-command ls": lambda run, v: v.split() == names(run, "/site"),
    "process-file exit status": lambda run, v: v == 42,
    "process-file unknown program": lambda run, v: v == 127,
    "async-shell-command": lambda run, v:
    v.split()[:3] == ["async", *names(run, "/site/docs")] and v.count("x\n") == 150,
    "find-name-dired": check_find,
}


@pytest.mark.parametrize("row", list(ROWS))
def test_tramp_command(commands_run, row):
    value = row_value(commands_run, row)
    outcome = ROWS[row](commands_run, value)
    assert outcome is None or outcome, f"{row}: Emacs gave {value!r}"
