"""tree-up and tree-down: a generated tree of small files with odd names (--tree-files of them,
0-4 KiB each, in nested folders) up and down through mfs-sshd --files with OpenSSH's sftp
(`put -r`, `get -r`), `scp -r -p`, `rclone copy` and GNU tar on an sshfs mount, each beside the
same client against OpenSSH's sshd with its sftp-server onto a local disk (goal: at most 3 times
its time). Every round goes to a target of its own; what came down is compared with the tree byte
for byte, and what went up to mfs-sshd is counted in the daemon through its RPC API. The server's
log gives the daemon calls per file (MFS_SSHD_CALL_TIMES), which the notes show.

Registered in run_bench.py (CASE_MODULES).
"""
import filecmp
import random
import shutil
import subprocess
import time

import clients
from tramp_edit_cases import files_server

import mfs_rpc  # from tests/e2e, on the path that run_bench.py puts it on

# Names a file system takes and the server's name rule lets through: blanks inside, quotes,
# shell and glob characters, a leading dash, non-ASCII letters, hidden names.
ODD_PARTS = ["a b", "it's", 'say "hi"', "-dash", "$HOME", "100%", "a&b", "semi;colon", "(paren)",
             "[square]", "{curly}", "hash#", "at@", "bang!", "tilde~", "plus+eq=", "comma,",
             "été", "日本語", "Ωmega", ".hidden", "dots..", "back`tick", "star*", "what?"]
TIMEOUT = 3600


def odd_tree(root, count, seed=1221):
    """`count` files of 0-4 KiB below `root`, about forty to a folder, three levels deep."""
    rng = random.Random(seed)
    root.mkdir(parents=True)
    folders = [root]
    for n in range(count):
        if n % 40 == 0 and n:
            parent = rng.choice(folders[-6:])
            if len(parent.relative_to(root).parts) >= 3:
                parent = root
            folder = parent / f"{rng.choice(ODD_PARTS)} {n // 40}"
            folder.mkdir()
            folders.append(folder)
        name = f"{rng.choice(ODD_PARTS)} {n}{rng.choice(['.html', '.txt', '', '.tar.gz'])}"
        (folders[-1] / name).write_bytes(rng.randbytes(rng.randint(0, 4096)))
    return root


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def same_tree(a, b):
    """Whether both folders hold the same names with the same bytes."""
    if files_below(a) != files_below(b):
        return False
    return all(filecmp.cmp(a / name, b / name, shallow=False) for name in files_below(a))


def store_file_count(api, path):
    entries = mfs_rpc.ls(api, path)
    return sum(store_file_count(api, f"{path}/{name}") if entry["Type"] == 1 else 1
               for name, entry in entries.items())


class TreeSetup:
    """The tree, both servers and an rclone configuration for each, made once."""

    def __init__(self, bench, servers):
        from run_bench import ROOT_DIR, SftpServerSshd

        self.bench, self.servers = bench, servers
        self.dir = servers.work / "tree"
        self.dir.mkdir(exist_ok=True)
        self.count = bench.args.tree_files
        self.tree = odd_tree(self.dir / "local tree", self.count)
        self.disk = self.dir / "disk"
        self.disk.mkdir()
        self.ours = files_server(bench, servers)
        ref_dir = self.dir / "reference"
        ref_dir.mkdir()
        self.ref = SftpServerSshd(bench.started, ref_dir, servers.ours.keys).start()
        self.api, self.root_dir = servers.ipfs.api, ROOT_DIR
        self.rounds = 0
        self.rclone_config = self.dir / "rclone.conf"
        self.rclone_config.write_text("".join(
            f"[{key}]\ntype = sftp\nhost = 127.0.0.1\nport = {server.port}\n"
            f"user = {server.user}\nkey_file = {server.keys.client}\nshell_type = none\n"
            "md5sum_command = none\nsha1sum_command = none\n"
            for key, server in (("ours", self.ours), ("ref", self.ref))))

    def archive(self):
        """The tree as a tar archive, made once, locally."""
        archive = self.dir / "tree.tar"
        if not archive.exists():
            subprocess.run(["tar", "cf", str(archive), "-C", str(self.tree), "."], check=True,
                           timeout=TIMEOUT)
        return archive

    def target(self, server, name):
        """A new remote folder for one round: in the store for mfs-sshd, on disk for OpenSSH."""
        self.rounds += 1
        if server is self.ours:
            return f"/tree-{self.rounds}-{name}"
        return str(self.disk / f"tree-{self.rounds}-{name}")


# Each client's one transfer of a whole folder: (setup, server, rclone's name of the server,
# local folder, remote folder, direction) -> seconds.
def sftp_tree(setup, server, key, local, remote, direction):
    command = f'put -r "{local}" "{remote}"\n' if direction == "up" else \
        f'get -r "{remote}" "{local}"\n'
    return clients.sftp(server, command, ("-q",), TIMEOUT)


def scp_tree(setup, server, key, local, remote, direction):
    ends = [local, f"bench:{remote}"]
    return clients.scp(server, ("-q", "-r", "-p"), *(ends if direction == "up" else reversed(ends)),
                       timeout=TIMEOUT)


def rclone_tree(setup, server, key, local, remote, direction):
    # rclone's defaults: four transfers and eight checkers at once, each transfer on a connection
    # of its own, many into one folder.
    ends = [str(local), f"{key}:{remote}"]
    return clients.timed(["rclone", "--config", str(setup.rclone_config), "copy",
                          *(ends if direction == "up" else reversed(ends))],
                         f"rclone copy against {server.name}", TIMEOUT)


def tar_tree(setup, server, key, local, remote, direction):
    """Up: `tar x` of the tree's archive into a new folder of an sshfs mount; down: a backup of
    that folder, `tar c` from the mount into a local archive, which is then unpacked (unmeasured)
    for the comparison. tar runs as a user's would, without restoring owners or exact modes. The
    time ends once the mount is gone and the server has done what sshfs sent."""
    parent, name = remote.rsplit("/", 1)
    point = setup.dir / f"mnt-{setup.rounds}-{direction}"
    point.mkdir()
    user = ("--no-same-owner", "--no-same-permissions")
    with clients.sshfs_mount(setup.bench.started, server, parent or "/", point, timeout=TIMEOUT):
        start = time.monotonic()
        if direction == "up":
            (point / name).mkdir()
            command = ["tar", "xf", str(setup.archive()), "-C", str(point / name), *user]
        else:
            backup = setup.dir / f"backup-{setup.rounds}.tar"
            command = ["tar", "cf", str(backup), "-C", str(point), name]
        clients.timed(command, f"tar against {server.name}", TIMEOUT)
    seconds = time.monotonic() - start
    point.rmdir()
    if direction == "down":
        local.mkdir()
        subprocess.run(["tar", "xf", str(backup), "-C", str(local), "--strip-components=1",
                        *user], check=True, timeout=TIMEOUT)
        backup.unlink()
    return seconds


CLIENTS = {"sftp": ("OpenSSH sftp -b, put -r / get -r", sftp_tree),
           "scp": ("OpenSSH scp -r -p", scp_tree),
           "rclone": ("rclone copy (sftp, its defaults)", rclone_tree),
           "tar": ("GNU tar x / tar c on an sshfs mount", tar_tree)}


def calls_since(server, mark):
    """The daemon calls mfs-sshd logged after `mark` bytes of its log, by command."""
    counts = {}
    for line in clients.log_lines_since(server, mark):
        if "ipfs rpc timing: " in line:
            command = line.split("ipfs rpc timing: ", 1)[1].split(":", 1)[0]
            counts[command] = counts.get(command, 0) + 1
    return counts


def measure(bench, servers, direction):
    setup = getattr(bench, "tree_setup", None)
    if setup is None:
        setup = bench.tree_setup = TreeSetup(bench, servers)
    for client, (client_text, transfer) in CLIENTS.items():
        calls = {}

        def once(server, key, measured=True):
            remote = setup.target(server, client)
            if direction == "up":
                mark = server.log_path.stat().st_size if server is setup.ours else 0
                seconds = transfer(setup, server, key, setup.tree, remote, "up")
                if server is setup.ours:
                    calls.clear()
                    calls.update(calls_since(server, mark))
                    held = store_file_count(setup.api, setup.root_dir + remote)
                    if held != setup.count:
                        raise RuntimeError(f"{client}: {held} of {setup.count} files arrived")
                return seconds
            # The tree is put in place first, unmeasured.
            transfer(setup, server, key, setup.tree, remote, "up")
            local = setup.dir / f"back-{setup.rounds}"
            mark = server.log_path.stat().st_size if server is setup.ours else 0
            seconds = transfer(setup, server, key, local, remote, "down")
            if server is setup.ours:
                calls.clear()
                calls.update(calls_since(server, mark))
            if not same_tree(setup.tree, local):
                raise RuntimeError(f"{client}: the tree from {server.name} differs")
            shutil.rmtree(local)
            return seconds

        rounds = bench.alternating(bench.args.tree_rounds, 1,
                                   lambda: once(setup.ours, "ours"),
                                   lambda: once(setup.ref, "ref"))
        total = sum(calls.values())
        shown = ", ".join(f"{command} {n}" for command, n in
                          sorted(calls.items(), key=lambda item: -item[1]))
        bench.record_rounds(
            f"tree-{direction} {client}",
            f"{direction} of a tree of {setup.count} small files with odd names", "s", rounds,
            client_text,
            f"daemon calls in mfs-sshd's last round: {total} ({total / setup.count:.1f} a file: "
            f"{shown}); reference: OpenSSH sshd with sftp-server onto a local disk",
            {"daemon_calls": calls}, goal_of=f"tree-{direction}")


def case_tree_up(bench, servers):
    measure(bench, servers, "up")


def case_tree_down(bench, servers):
    measure(bench, servers, "down")


CASES = {"tree-up": case_tree_up, "tree-down": case_tree_down}
