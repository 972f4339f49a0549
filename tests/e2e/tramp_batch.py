"""Emacs in batch against a server through TRAMP: the `ssh` it runs, its environment, and one run
of a script beside this file (tramp_*.el, which load tramp_batch.el) with the JSON object the
script leaves in MFS_TRAMP_RESULTS; for a failed test, what the run leaves is kept under
test-artifacts/. No pytest here: the benchmark uses it too."""
import json
import os
import pathlib
import shutil
import subprocess

from loopback import client_options

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
ARTIFACTS = ROOT / "test-artifacts"
# The Emacs of each version: 28.2 (TRAMP 2.5.3) from Debian, 30.1 (TRAMP 2.7.1) unpacked beside it.
EMACS = {"28": ["emacs"], "30": [str(ROOT / "tools" / "emacs30")]}
# How long one run may take at most; only a guard against a hang.
RUN_TIMEOUT = 300


def ssh_wrapper(directory, keys):
    """A directory holding an `ssh` that runs OpenSSH with a private configuration, to be put
    first on PATH: TRAMP runs `ssh` through its local shell."""
    config = directory / "tramp_ssh_config"
    config.write_text("Host *\n" + client_options(keys.client))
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


class EmacsRun:
    """One Emacs of `version` running `script` against `server`, with `work` as its home and
    `env` added to its environment (tramp_batch.el reads what it names). `env` and `results`
    are ready at once, so that a caller may still change the ssh configuration in `work` or
    start Emacs itself with `command()`; `run()` runs it to the end."""

    def __init__(self, version, script, server, work, **env):
        self.version, self.script, self.server, self.work = version, script, server, work
        self.results = work / "results.json"
        self.debug = work / "tramp-debug.txt"
        self.env = tramp_env(server, work, MFS_TRAMP_RESULTS=str(self.results),
                             MFS_TRAMP_DEBUG=str(self.debug), **env)
        self.process = None
        self.rows = {}

    def command(self):
        return [*EMACS[self.version], "-Q", "--batch", "-l", str(HERE / self.script)]

    def run(self):
        """Runs Emacs with no input (a question it asks fails instead of waiting) and reads what
        it wrote; `process` holds its exit status and output, `rows` the results."""
        self.process = subprocess.run(self.command(), env=self.env, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.rows = self.read_results()
        return self

    def read_results(self):
        """The script's JSON object, or {} where it wrote none."""
        return json.loads(self.results.read_text()) if self.results.exists() else {}

    def keep_artifacts(self, name):
        """The server's log, TRAMP's debug buffer and Emacs's output, in test-artifacts/NAME."""
        target = ARTIFACTS / name
        target.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.server.log_path, target / "server.log")
        if self.debug.exists():
            shutil.copy(self.debug, target / "tramp-debug.txt")
        if self.process is not None:
            (target / "emacs-output.txt").write_text(
                self.process.stdout + "\n---- stderr ----\n" + self.process.stderr)


def row_value(emacs_run, row):
    """What Emacs gave for `row` in a run of rows (a fixture's dict with its "version", "rows"
    and "run"), once Emacs wrote results, reached the server and the row gave no error."""
    rows = emacs_run["rows"]
    assert rows, f"Emacs {emacs_run['version']} wrote no results:\n{emacs_run['run'].stderr}"
    assert "connection" not in rows, rows["connection"]
    value = rows.get(row)
    assert not (isinstance(value, dict) and "error" in value), value
    return value
