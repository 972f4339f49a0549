"""tramp-edit and tramp-big: Emacs 28.2 (TRAMP 2.5.3) and 30.1 (TRAMP 2.7.1) editing a file over
a cold connection, against mfs-sshd in file mode (--files) and OpenSSH's sshd with /bin/sh on a
local folder, alternating. tramp-edit: find-file of a 4 KiB file, a line added, save-buffer,
dired of its folder. tramp-big: the same with a 16 MiB file, with the servers' peak memory;
tramp-big-scp: the same over TRAMP's scp method, which copies the file out of band with scp's old
protocol, against an OpenSSH sshd that runs scp (the servers' own /bin/sh as login shell).

Registered in run_bench.py (CASE_MODULES).
"""
import pathlib
import re
import subprocess
import threading

# From tests/e2e, on the path that run_bench.py puts it on.
import mfs_rpc  # the daemon's MFS through its RPC API
from tramp_batch import EMACS

HERE = pathlib.Path(__file__).resolve().parent
SITE = "/site"
EDIT_SIZE = 4096
BIG_SIZE = 16 * 1024 * 1024
ADDED = b"<p>one more line</p>\n"


def page(size):
    line = b"<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit.</p>\n"
    return (line * (size // len(line) + 1))[:size - 1] + b"\n"


class Site:
    """The same file in the store below our root folder and in a local folder for /bin/sh."""

    def __init__(self, bench, servers, name, size):
        from run_bench import ROOT_DIR
        self.name, self.data = name, page(size)
        self.ipfs = servers.ipfs
        self.store_path = f"{ROOT_DIR}{SITE}/{name}"
        self.local = bench.work / "ref-site"
        self.local.mkdir(exist_ok=True)

    def reset(self):
        """Both copies back to the original before each run."""
        mfs_rpc.write(self.ipfs.api, self.store_path, self.data)
        (self.local / self.name).write_bytes(self.data)

    def paths(self):
        return {"ours": f"{SITE}/{self.name}", "ref": str(self.local / self.name)}


def files_server(bench, servers):
    """mfs-sshd in file mode on the same daemon, started once for these cases."""
    if getattr(servers, "files", None) is None:
        base = type(servers.ours)

        class FilesServer(base):
            name = "mfs-sshd --files"

            def args(self, port):
                return super().args(port) + ["--files"]

        directory = bench.work / "files"
        directory.mkdir(exist_ok=True)
        servers.files = FilesServer(bench.started, servers.ours.binary, directory,
                                    servers.ours.keys, servers.ipfs).start()
    return servers.files


class PeakSampler:
    """The highest resident memory of a process and its descendants while it runs."""

    def __init__(self, pid):
        from run_bench import tree_rss_kib
        self.pid, self.measure, self.peak_kib = pid, tree_rss_kib, 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stopping.wait(0.02):
            self.peak_kib = max(self.peak_kib, self.measure(self.pid)[0])

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join()


def edit_once(bench, server, version, path, expected, method):
    """One Emacs run; the seconds it measured inside Emacs."""
    env = bench.tramp_env(server, MFS_TRAMP_FILE=path, MFS_TRAMP_METHOD=method)
    out = subprocess.run([*EMACS[version], "-Q", "--batch", "-l", str(HERE / "tramp_edit.el")],
                         env=env, capture_output=True, text=True, timeout=600)
    saved = re.search(r"^SAVED (\d+)$", out.stdout, re.M)
    if out.returncode != 0 or saved is None or int(saved.group(1)) != expected:
        raise RuntimeError(f"Emacs {version} against {server.name} failed ({out.returncode}): "
                           f"{out.stdout[-2000:]} {out.stderr[-2000:]}")
    return float(re.search(r"^ELAPSED (\S+)$", out.stdout, re.M).group(1))


def run_rounds(bench, servers, site, version, rounds, samplers=None, method="ssh", ref=None):
    ours = files_server(bench, servers)
    ref = ref or servers.ref
    paths = site.paths()
    expected = len(site.data) + len(ADDED)

    def once(server, key):
        site.reset()
        if samplers is None:
            seconds = edit_once(bench, server, version, paths[key], expected, method)
        else:
            with PeakSampler(server.process.pid) as sampler:
                seconds = edit_once(bench, server, version, paths[key], expected, method)
            samplers[key] = max(samplers.get(key, 0), sampler.peak_kib)
        check_saved_one(site, servers, key)
        return seconds

    return bench.alternating(rounds, 1, lambda: once(ours, "ours"),
                             lambda: once(ref, "ref"))


def check_saved_one(site, servers, key):
    """The server saved exactly the edited bytes: the store through its RPC API, or the local
    folder."""
    expected = site.data + ADDED
    held = (mfs_rpc.read(servers.ipfs.api, site.store_path) if key == "ours"
            else (site.local / site.name).read_bytes())
    if held != expected:
        raise RuntimeError(f"{key}: {site.name} does not hold the saved bytes")


def case_tramp_edit(bench, servers):
    site = Site(bench, servers, "page.html", EDIT_SIZE)
    for version in sorted(EMACS):
        rounds = run_rounds(bench, servers, site, version, bench.args.rounds)
        bench.record_rounds(
            f"tramp-edit {version}", f"Emacs {version}: cold connect, find-file of a 4 KiB file, "
            "a line added, save-buffer, dired of its folder", "s", rounds,
            f"Emacs {version} TRAMP over the OpenSSH client",
            "timed inside Emacs; reference: /bin/sh on a local folder", goal_of="tramp-edit")


def plain_reference(bench, servers):
    """OpenSSH's sshd that runs the client's command in /bin/sh, started once."""
    if getattr(servers, "plain_ref", None) is None:
        from run_bench import PlainSshd
        directory = bench.work / "plain-reference"
        directory.mkdir(exist_ok=True)
        servers.plain_ref = PlainSshd(bench.started, directory, servers.ours.keys).start()
    return servers.plain_ref


def case_tramp_big(bench, servers, method="ssh"):
    site = Site(bench, servers, "big.html", BIG_SIZE)
    mib = BIG_SIZE / (1024 * 1024)
    name = "tramp-big" if method == "ssh" else f"tramp-big-{method}"
    ref = plain_reference(bench, servers) if method != "ssh" else None
    for version in sorted(EMACS):
        peaks = {}
        rounds = run_rounds(bench, servers, site, version, max(1, bench.args.rounds // 2), peaks,
                            method, ref)
        ours = files_server(bench, servers)
        ours.sample_peak()
        bench.record_rounds(
            f"{name} {version}", f"Emacs {version}: cold connect, find-file of a 16 MiB file, "
            f"a line added, save-buffer, dired of its folder, over TRAMP's {method} method", "s",
            rounds, f"Emacs {version} TRAMP over the OpenSSH client",
            f"peak resident memory during a run: mfs-sshd {peaks['ours'] / 1024:.1f} MiB "
            f"({peaks['ours'] / 1024 / mib:.2f}x the file), OpenSSH sshd with its /bin/sh "
            f"{peaks['ref'] / 1024:.1f} MiB; mfs-sshd's lifetime peak (VmHWM) "
            f"{ours.peak_kib / 1024:.1f} MiB",
            {"peak_mib": {"ours": round(peaks["ours"] / 1024, 1),
                          "reference": round(peaks["ref"] / 1024, 1),
                          "ours_vmhwm": round(ours.peak_kib / 1024, 1)}},
            goal_of=name)


CASES = {"tramp-edit": case_tramp_edit, "tramp-big": case_tramp_big,
         "tramp-big-scp": lambda bench, servers: case_tramp_big(bench, servers, "scp")}
