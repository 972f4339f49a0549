"""The OpenSSH clients that the transfer cases run against a server (mfs-sshd or the reference,
each with its `ssh_config` for the host "bench" and its `name`): one timed run of one command,
which fails the case with the end of the client's own words."""
import subprocess
import time

# How long one transfer may take at most; only a guard against a hang.
TIMEOUT = 900


def timed(command, what, timeout=TIMEOUT, **kwargs):
    """The seconds `command` took; a RuntimeError naming `what` when it fails."""
    start = time.monotonic()
    out = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    elapsed = time.monotonic() - start
    if out.returncode != 0:
        raise RuntimeError(f"{what}: {out.stderr[-2000:]}")
    return elapsed


def sftp(server, commands, options=(), timeout=TIMEOUT):
    """OpenSSH's sftp running the lines `commands` in batch mode."""
    return timed(["sftp", *options, "-F", str(server.ssh_config), "-b", "-", "bench"],
                 f"sftp against {server.name}", timeout, input=commands)


def scp(server, options, source, target, timeout=TIMEOUT):
    """OpenSSH's scp with `options` from `source` to `target` ("bench:PATH" on the server)."""
    return timed(["scp", *options, "-F", str(server.ssh_config), str(source), str(target)],
                 f"scp {' '.join(options)} against {server.name}", timeout)
