"""The clients that the transfer cases run against a server (mfs-sshd or the reference, each with
its `ssh_config` for the host "bench" and its `name`): one timed run of one command, which fails
the case with the end of the client's own words, and an sshfs mount of a folder of the server."""
import contextlib
import os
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


def log_lines_since(server, mark):
    """The lines that mfs-sshd logged after `mark` bytes of its log."""
    with open(server.log_path, "rb") as log_file:
        log_file.seek(mark)
        return log_file.read().decode(errors="replace").splitlines()


def sftp_sessions_open(server, mark):
    """How many SFTP sessions of mfs-sshd that began after `mark` bytes of its log have not yet
    ended."""
    lines = log_lines_since(server, mark)
    return (sum(line.endswith("sftp session started") for line in lines)
            - sum(line.endswith("sftp session ended") for line in lines))


@contextlib.contextmanager
def sshfs_mount(started, server, remote, point, options=(), timeout=TIMEOUT):
    """`remote` of `server` mounted at `point` (an empty folder) for the body of a `with`: sshfs
    runs in the foreground as a process of this run (`started`), stopped by its PID. Leaving
    unmounts and waits for sshfs to end; against mfs-sshd also for its SFTP session to end, since
    sshfs sends its last CLOSE as it unmounts without waiting for the reply, and a file is in
    place only once the server has done that CLOSE."""
    mark = server.log_path.stat().st_size if hasattr(server, "log_path") else None
    log_path = point.parent / f"{point.name}.sshfs.log"
    with open(log_path, "wb") as log_file:
        process = started.popen(["sshfs", "-f", "-o", f"ssh_command=ssh -F {server.ssh_config}",
                                 *options, f"bench:{remote}", str(point)],
                                stdin=subprocess.DEVNULL, stdout=log_file, stderr=log_file)
    try:
        wait_for(lambda: os.path.ismount(point) or process.poll() is not None, 60,
                 f"sshfs mount of {server.name}")
        if process.poll() is not None:
            raise RuntimeError(f"sshfs against {server.name} ended: "
                               f"{log_path.read_text(errors='replace')[-2000:]}")
        yield point
    finally:
        subprocess.run(["fusermount", "-u", str(point)], check=False, timeout=120)
        try:
            process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            pass  # stopped below, which unmounts too
        started.stop(process)
    if mark is not None:
        wait_for(lambda: sftp_sessions_open(server, mark) <= 0, timeout,
                 f"the end of {server.name}'s SFTP session")


def wait_for(condition, timeout, what, poll=0.005):
    """Polls `condition` until it holds; a RuntimeError naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"waited {timeout} s for {what}")
        time.sleep(poll)
