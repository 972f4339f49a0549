"""The installation: the Debian package that scripts/package builds (its control data, its files,
its dependencies), the man page, the README's flag table, the systemd unit, and the server running
as the package installs it and within the limits that the unit sets."""
import os
import pathlib
import re
import signal
import subprocess
import uuid

import pytest

from conftest import ROOT, SshServer, WAIT

UNIT = ROOT / "packaging" / "mfs-sshd.service"
PROMPT = b"user@host:/# "
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "FILES", "LOGGING",
                "EXIT STATUS", "SECURITY"]


def run(*args, **options):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          timeout=options.pop("timeout", 600), **options)


def project_version():
    return re.search(r"project\(mfs-sshd VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]


def control_fields(deb):
    fields, key = {}, None
    for line in run("dpkg-deb", "-f", deb).stdout.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def depends(deb):
    """Package name -> version constraint ("" when none), for the Depends field."""
    result = {}
    for item in control_fields(deb)["Depends"].split(","):
        name, _, constraint = item.strip().partition(" ")
        result[name] = constraint.strip("()")
    return result


def unit_entries(path=UNIT):
    """(section, key, value) for every assignment of a unit file, in order."""
    section, entries = None, []
    for line in pathlib.Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        entries.append((section, key, value))
    return entries


def unit_values(key):
    return [value for section, k, value in unit_entries() if k == key]


def help_flags(binary):
    """Flag -> default ("" when it has none), as the server's --help lists them."""
    result = run(binary, "--help")
    assert result.returncode == 0, result.stderr
    flags = {}
    for line in result.stdout.splitlines():
        found = re.match(r"\s+(--[a-z-]+)(?: \S+)?\s+.*?(?:\(default (\S+)\))?$", line)
        if found:
            flags[found[1]] = found[2] or ""
    assert flags, result.stdout
    return flags


# ---- The package ----


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    output = tmp_path_factory.mktemp("package")
    built = run(ROOT / "scripts" / "package", "--output", output, timeout=1800)
    assert built.returncode == 0, built.stderr[-4000:]
    deb = pathlib.Path(built.stdout.strip().splitlines()[-1])
    assert deb.parent == output and deb.is_file(), built.stdout
    return deb


@pytest.fixture(scope="module")
def extracted(package, tmp_path_factory):
    """The package's files unpacked into a directory, as they would lie below /."""
    directory = tmp_path_factory.mktemp("extracted")
    subprocess.run(["dpkg-deb", "-x", str(package), str(directory)], check=True)
    return directory


UNIT_PATH = "usr/lib/systemd/system/mfs-sshd.service"
PACKAGED_FILES = {
    "usr/sbin/mfs-sshd": "-rwxr-xr-x",
    "usr/share/man/man8/mfs-sshd.8.gz": "-rw-r--r--",
    UNIT_PATH: "-rw-r--r--",
    "usr/share/doc/mfs-sshd/README.md": "-rw-r--r--",
    "etc/default/mfs-sshd": "-rw-r--r--",
}


def test_package_control_data(package):
    fields = control_fields(package)
    assert fields["Package"] == "mfs-sshd"
    assert fields["Version"] == project_version()
    assert fields["Architecture"] == run("dpkg", "--print-architecture").stdout.strip()
    assert fields["Maintainer"] and fields["Description"] and fields["Section"]
    needed = depends(package)
    for library in ("libssh-4", "libssl3", "libcurl4"):
        assert re.fullmatch(r">= [0-9][0-9.:~+-]*", needed.get(library, "")), needed
    assert package.name == f"mfs-sshd_{fields['Version']}_{fields['Architecture']}.deb"


def test_package_holds_exactly_the_binary_man_page_unit_readme_and_flags(package, extracted):
    listing = run("dpkg-deb", "-c", package).stdout.splitlines()
    files = {}
    for line in listing:
        mode, owner, *_, path = line.split()
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == PACKAGED_FILES
    # The unit starts the binary where the package puts it.
    unit = extracted / UNIT_PATH
    exec_start = [v for s, k, v in unit_entries(unit) if k == "ExecStart"]
    assert len(exec_start) == 1 and exec_start[0].split()[0] == "/usr/sbin/mfs-sshd"
    assert unit.read_text() == UNIT.read_text()
    # The maintainer scripts run with the shell that every Debian system has.
    control = run("dpkg-deb", "-I", package).stdout
    for script in ("postinst", "prerm", "postrm"):
        assert re.search(rf"\*\s+{script}\s+#!/bin/sh", control), control


def test_package_runs_the_file_mode_unless_the_operator_says_otherwise(package, extracted):
    # The flags the unit reads, as its EnvironmentFile= line reads them.
    flags = run("bash", "-c", 'set -a; . "$1"; printf %s "$MFS_SSHD_FLAGS"', "flags",
                extracted / "etc/default/mfs-sshd")
    assert flags.stdout == "--files", flags.stderr
    assert ("Service", "EnvironmentFile", "-/etc/default/mfs-sshd") in unit_entries()
    # An operator's own flags survive an upgrade.
    assert "conffiles" in run("dpkg-deb", "-I", package).stdout
    assert run("dpkg-deb", "-I", package, "conffiles").stdout.split() == ["/etc/default/mfs-sshd"]


def library_owner(soname):
    """The Debian package that provides a shared library found by the dynamic linker."""
    cache = run("ldconfig", "-p").stdout
    path = re.search(rf"^\s+{re.escape(soname)} \(libc6,x86-64\) => (\S+)$", cache, re.M)[1]
    # With merged /usr, dpkg knows each file under one of its two names.
    for candidate in (path, path.removeprefix("/usr"), "/usr" + path):
        owner = run("dpkg", "-S", candidate)
        if owner.returncode == 0:
            return owner.stdout.split(":")[0]
    raise AssertionError(f"no package owns {path}")


def test_depends_name_the_package_of_every_linked_library(package, extracted):
    dynamic = run("readelf", "-d", extracted / "usr/sbin/mfs-sshd").stdout
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic)
    assert "libssh.so.4" in sonames and "libcurl.so.4" in sonames, sonames
    owners = {soname: library_owner(soname) for soname in sonames}
    needed = depends(package)
    missing = {soname: owner for soname, owner in owners.items() if owner not in needed}
    assert not missing, f"Depends: {needed}"


# ---- The man page and the README ----


def rendered_man_page(path, *options):
    env = dict(os.environ, LC_ALL="C", MANWIDTH="400")
    return run("man", *options, "-l", path, env=env)


def test_man_page_renders_cleanly_with_every_section_and_flag(extracted):
    page = rendered_man_page(extracted / "usr/share/man/man8/mfs-sshd.8.gz", "--warnings")
    assert page.returncode == 0 and page.stderr == "", page.stderr
    headings = re.findall(r"^([A-Z][A-Z ]+)$", page.stdout, re.M)
    assert [h for h in headings if h in MAN_SECTIONS] == MAN_SECTIONS, headings
    options = page.stdout.split("\nOPTIONS\n")[1].split("\nCOMMANDS\n")[0]
    text = " ".join(options.split())
    for flag, default in help_flags(extracted / "usr/sbin/mfs-sshd").items():
        assert flag in text, flag
        assert default in text, (flag, default)


def test_readme_flag_table_matches_the_server(extracted):
    rows = re.findall(r"^\| `(--[a-z-]+)[^`]*` \| `([^`]*)` \|", (ROOT / "README.md").read_text(),
                      re.M)
    table = dict(rows)
    assert len(table) == len(rows), rows
    flags = help_flags(extracted / "usr/sbin/mfs-sshd")
    assert table == {flag: default for flag, default in flags.items() if default}


def test_version_is_the_package_version(extracted, package):
    result = run(extracted / "usr/sbin/mfs-sshd", "--version")
    assert result.returncode == 0, result.stderr
    assert control_fields(package)["Version"] in result.stdout


# ---- The unit ----


def test_unit_verifies(extracted, tmp_path):
    # verify wants the binary at ExecStart; point it at the packaged one.
    unit = tmp_path / "mfs-sshd.service"
    unit.write_text(UNIT.read_text().replace("/usr/sbin/mfs-sshd ",
                                             f"{extracted}/usr/sbin/mfs-sshd "))
    verified = run("systemd-analyze", "verify", "--man=no", unit)
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", verified.stderr


# ---- The server under the unit's limits ----


def open_shell(server):
    """An authenticated session with a terminal, read up to its first prompt."""
    transport = server.transport()
    channel = transport.open_session(timeout=WAIT)
    channel.get_pty(term="xterm", width=80, height=24)
    channel.invoke_shell()
    channel.settimeout(WAIT)
    read_through(channel, PROMPT)
    return transport, channel


def read_through(channel, expected):
    seen = b""
    while expected not in seen:
        chunk = channel.recv(65536)
        assert chunk, f"channel ended before {expected!r}: {seen!r}"
        seen += chunk
    return seen


def converse(channel, line, expected):
    """Sends a command line and reads through its answer and the prompt after it."""
    channel.sendall(line)
    seen = read_through(channel, expected)
    while not seen.endswith(PROMPT):
        seen += read_through(channel, PROMPT)
    return seen


def use_a_session(server):
    """What a TRAMP connection does: a terminal, a store query, terminal settings, an unknown
    command, a window change, and the client leaving."""
    transport, channel = open_shell(server)
    try:
        converse(channel, b"test -d /\n", b"tramp_exit_status 0")
        converse(channel, b"stty -echo -onlcr\n", PROMPT)
        converse(channel, b"ls\n", PROMPT)
        channel.resize_pty(width=120, height=40)
        converse(channel, b"echo done\n", b"done")
    finally:
        transport.close()
    server.wait_for_log(r"^(Received EOF, closing TTY|Error reading command: )")


def syscall_groups():
    """systemd's system-call groups, each with its members (calls and other groups)."""
    groups, current = {}, None
    for line in run("systemd-analyze", "syscall-filter").stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
    return groups


def expand(name, groups):
    if not name.startswith("@"):
        return {name}
    return set().union(*(expand(member, groups) for member in groups[name]))


def allowed_syscalls():
    groups, allowed, denied = syscall_groups(), set(), set()
    for value in unit_values("SystemCallFilter"):
        target = denied if value.startswith("~") else allowed
        for name in value.lstrip("~").split():
            target |= expand(name, groups)
    return allowed - denied


def traced_calls(trace):
    """(name, arguments and result) of every system call in an `strace -f` output file."""
    calls = []
    for line in pathlib.Path(trace).read_text(errors="replace").splitlines():
        found = re.match(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)(.*)$", line)
        if found:
            calls.append((found[1], found[2]))
    return calls


DEVICES_OF_PRIVATE_DEV = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                          "/dev/tty", "/dev/ptmx"}


def test_server_stays_within_the_units_sandbox(extracted, ipfs_daemon, ssh_keys, tmp_path):
    """Traces a whole run (start-up, login, a TRAMP-like session) and checks what the unit forbids:
    system calls outside its filter, other socket families, writable code, files written, /proc
    beyond the process's own entries, devices other than the terminals."""
    trace = tmp_path / "trace"
    binary = str(extracted / "usr/sbin/mfs-sshd")
    server = SshServer("strace", tmp_path / "server", ipfs_daemon.api, ssh_keys)
    server.args = ["-f", "-qq", "-o", str(trace), "--", binary,
                   *server_flags(server, ipfs_daemon.api)]
    server.start()
    try:
        use_a_session(server)
    finally:
        stop_traced(server)
    calls = traced_calls(trace)
    assert any(name == "accept4" for name, _ in calls), "the trace missed the server"

    outside = {name for name, _ in calls} - allowed_syscalls() - {"execve"}
    assert not outside, f"system calls outside SystemCallFilter: {sorted(outside)}"

    sockets = " ".join(a for n, a in calls if n in ("socket", "socketpair"))
    families = set(re.findall(r"\bAF_[A-Z0-9]+", sockets))
    assert families <= set(" ".join(unit_values("RestrictAddressFamilies")).split()), families

    assert unit_values("MemoryDenyWriteExecute") == ["yes"]
    writable_code = [a for n, a in calls if n in ("mmap", "mprotect", "pkey_mprotect")
                     and "PROT_WRITE" in a and "PROT_EXEC" in a]
    assert not writable_code, writable_code

    opened = [(m[1], m[2]) for n, a in calls if n in ("open", "openat")
              for m in [re.search(r'"([^"]*)", ([A-Z_|]+)', a)] if m and "= -1" not in a]
    assert unit_values("ProtectSystem") == ["strict"]
    written = [path for path, flags in opened if re.search(r"O_WRONLY|O_RDWR|O_CREAT", flags)
               and not path.startswith("/dev/")]
    assert not written, written
    assert unit_values("ProcSubset") == ["pid"]
    proc = [path for path, _ in opened if path.startswith("/proc/")
            and not re.match(r"/proc/(self|thread-self|\d+)/", path)]
    assert not proc, proc
    devices = {path for path, _ in opened if path.startswith("/dev/")}
    assert all(path in DEVICES_OF_PRIVATE_DEV or re.fullmatch(r"/dev/pts/\d+", path)
               for path in devices), devices
    assert "/dev/ptmx" in devices


def server_flags(server, ipfs_api, authorized_keys=None):
    return ["--authorized-keys", str(authorized_keys or server.authorized_keys),
            "--listen", f"{server.host}:{server.port}", "--ipfs-api", ipfs_api,
            "--root-dir", server.root_dir]


def stop_traced(server):
    """Ends the traced server; strace, left alone, would let it run on detached."""
    tracer = server.process.pid
    children = pathlib.Path(f"/proc/{tracer}/task/{tracer}/children")
    for pid in children.read_text().split() if children.exists() else []:
        os.kill(int(pid), signal.SIGTERM)
    try:
        server.process.wait(timeout=WAIT)
    finally:
        server.stop()


def systemd_runs_this_machine():
    return os.path.isdir("/run/systemd/system")


SANDBOX_ONLY_SKIPS = {"Type", "ExecStart", "Restart", "RestartSec", "RestartPreventExitStatus",
                      "StandardOutput", "StandardError", "SyslogIdentifier", "LoadCredential",
                      "Environment", "EnvironmentFile"}


def test_server_serves_under_the_units_settings_with_systemd(package, ipfs_daemon, ssh_keys,
                                                              tmp_path):
    if not systemd_runs_this_machine():
        pid1 = pathlib.Path("/proc/1/comm").read_text().strip()
        pytest.skip(f"systemd is not PID 1 here (PID 1 is {pid1!r}), so systemd-run cannot "
                    "start the server under the unit's sandbox settings")
    # The transient unit runs the packaged binary from the build tree: PrivateTmp hides /tmp.
    binary = ROOT / "build-package" / "mfs-sshd"
    name = f"mfs-sshd-test-{uuid.uuid4().hex[:12]}.service"
    settings = [f"--property={key}={value}" for section, key, value in unit_entries()
                if section == "Service" and key not in SANDBOX_ONLY_SKIPS]
    server = SshServer("systemd-run", tmp_path / "server", ipfs_daemon.api, ssh_keys)
    server.args = [
        "--quiet", "--wait", "--pipe", "--collect", f"--unit={name}", *settings,
        f"--property=LoadCredential=authorized_keys:{server.authorized_keys}",
        str(binary),
        *server_flags(server, ipfs_daemon.api, "${CREDENTIALS_DIRECTORY}/authorized_keys")]
    server.start()
    try:
        use_a_session(server)
        assert server.wait_for_log(r"^logged in with key SHA256:")
    finally:
        subprocess.run(["systemctl", "stop", name], check=False, timeout=WAIT)
        server.stop()


# ---- The package installed with apt, in a throwaway root ----

INSTALLED_ROOT_SETUP = r"""
set -euo pipefail
deb=$1 work=$2
mount -t tmpfs -o mode=0755 mfs-sshd-package-test "$work"
mkdir "$work/upper" "$work/work" "$work/root" "$work/sandbox"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root"
for d in proc sys dev; do mount --rbind "/$d" "$work/root/$d"; done
cp "$deb" "$work/root/tmp/"
chroot "$work/root" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q "/tmp/$(basename "$deb")" >&2
echo "READY $work/root"
exec cat >/dev/null
"""

# The server started as the unit would: as an unprivileged user with no capabilities and no way
# to gain any, on a read-only root with a private /tmp, the keys in a credentials folder.
SANDBOXED_START = r"""
set -euo pipefail
work=$1 keys=$2; shift 2
root="$work/root" sandbox="$work/sandbox"
credentials=/run/credentials/mfs-sshd.service
mkdir -p "$root$credentials"
mount --rbind "$root" "$sandbox"
mount -o remount,bind,ro "$sandbox"
mount -t tmpfs -o mode=1777 private-tmp "$sandbox/tmp"
mount -t tmpfs -o mode=0500,uid=65534,gid=65534 credentials "$sandbox$credentials"
install -m 0400 -o 65534 -g 65534 "$keys" "$sandbox$credentials/authorized_keys"
exec chroot "$sandbox" setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
  --bounding-set=-all --inh-caps=-all --ambient-caps=-all \
  /usr/sbin/mfs-sshd --authorized-keys "$credentials/authorized_keys" "$@"
"""


class InstalledRoot:
    """The real root seen through an overlay in a private mount namespace, with the package
    installed there by apt; nothing reaches the real root, and it all goes when the holder ends."""

    def __init__(self, deb, work, log):
        self.work = work
        with open(log, "w") as errors:
            self.holder = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--fork", "--kill-child",
                 "bash", "-c", INSTALLED_ROOT_SETUP, "setup", str(deb), str(work)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors, text=True)
        ready = self.holder.stdout.readline().split()
        if ready[:1] != ["READY"]:
            self.holder.stdin.close()
            raise RuntimeError(f"no installed root: {pathlib.Path(log).read_text()[-4000:]}")
        self.root = ready[1]

    def enter(self):
        return ["nsenter", f"--target={self.holder.pid}", "--mount"]

    def run(self, *command, env=None):
        return run(*self.enter(), "chroot", self.root, *command, env=env)

    def close(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=WAIT)


def mount_namespace_refusal():
    """Why no private mount namespace can be made here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    probe = run("unshare", "--mount", "--propagation", "private", "true")
    return None if probe.returncode == 0 else probe.stderr.strip() or "unshare failed"


@pytest.fixture(scope="module")
def installed(package, tmp_path_factory):
    refusal = mount_namespace_refusal()
    if refusal:
        pytest.skip(f"no private mount namespace for a throwaway install: {refusal}")
    logs = tmp_path_factory.mktemp("installed-root-log")
    root = InstalledRoot(package, tmp_path_factory.mktemp("installed-root"), logs / "setup.log")
    yield root
    root.close()


def test_apt_install_gives_binary_man_page_and_unit(installed):
    status = installed.run("dpkg-query", "-W", "-f", "${Status} ${Version}", "mfs-sshd")
    assert status.stdout == f"install ok installed {project_version()}", status.stderr
    assert "--listen" in installed.run("/usr/sbin/mfs-sshd", "--help").stdout
    page = installed.run("man", "-P", "cat", "8", "mfs-sshd", env=dict(os.environ, LC_ALL="C"))
    assert page.returncode == 0 and "mfs-sshd - SSH server" in page.stdout, page.stderr
    # In place, verify also finds the man page that the unit names as its documentation.
    verified = installed.run("systemd-analyze", "verify", "/" + UNIT_PATH)
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", verified.stderr


def test_installed_server_serves_unprivileged_on_a_read_only_root(installed, ipfs_daemon,
                                                                  ssh_keys, tmp_path):
    server = SshServer("nsenter", tmp_path / "server", ipfs_daemon.api, ssh_keys)
    flags = server_flags(server, ipfs_daemon.api)[2:]  # the keys come from the credentials
    server.args = [*installed.enter()[1:], "bash", "-c", SANDBOXED_START, "start",
                   str(installed.work), str(server.authorized_keys), *flags]
    server.start()
    try:
        status = pathlib.Path(f"/proc/{server.pid}/status").read_text()
        assert re.search(r"^Uid:\s+65534\s", status, re.M), status
        assert re.search(r"^CapEff:\s+0+$", status, re.M) and re.search(r"^NoNewPrivs:\s+1$",
                                                                          status, re.M), status
        use_a_session(server)
        server.wait_for_log(r"^logged in with key " + re.escape(ssh_keys.fingerprint()))
    finally:
        server.stop()


def test_remove_and_purge_leave_none_of_the_packages_files(installed, package):
    files = ["/" + path for path in PACKAGED_FILES]
    assert installed.run("ls", *files).returncode == 0
    try:
        for action in ("remove", "purge"):
            removed = installed.run("apt-get", action, "-y", "-q", "mfs-sshd")
            assert removed.returncode == 0, removed.stderr
        left = installed.run("ls", "-d", *files)
        assert left.stdout == "", left.stdout
        assert installed.run("dpkg-query", "-W", "mfs-sshd").returncode != 0
    finally:
        installed.run("dpkg", "-i", f"/tmp/{package.name}")
