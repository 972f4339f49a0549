"""OpenSSH's sshd as the reference beside mfs-sshd: a private configuration, host key and
authorized keys on a free loopback port, without PAM, logging in this machine's user, whose
sessions run /bin/sh. The benchmarks and TRAMP's suite start it (from bench/ and tests/tramp/,
with this folder on their path); each adds its own options: what a session runs, how many
sessions and start-ups it takes."""
import os
import pathlib
import pwd
import subprocess
import sys
import time

from loopback import free_port, listening, stop

SSHD = "/usr/sbin/sshd"
# How long it may take to listen; only a guard against a hang.
WAIT = 60

COMMON_OPTIONS = (
    "ListenAddress 127.0.0.1\n"
    "UsePAM no\n"
    "StrictModes no\n"
    "PubkeyAuthentication yes\n"
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n"
    "PermitRootLogin prohibit-password\n"
    "PrintMotd no\n"
    "PrintLastLog no\n"
    "UseDNS no\n"
    "X11Forwarding no\n"
    "AllowTcpForwarding no\n"
    "PermitUserEnvironment no\n"
    "LogLevel ERROR\n")


class ReferenceSshd:
    """One sshd in `directory` (its configuration, keys, pid file and log), admitting the client
    key `public_key` (the text of a .pub file). `host_key` is ssh-keygen's choice of key type;
    `options` are sshd_config lines of the caller's own; `popen` starts the process (a caller
    that keeps a list of what it started passes its own). With `sh_as_login_shell`, the user's
    login shell is /bin/sh for sshd where a mount namespace can be had."""

    name = "OpenSSH sshd"

    def __init__(self, directory, public_key, *, host_key=("-t", "ed25519"), options="",
                 popen=subprocess.Popen, sh_as_login_shell=False):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.options, self.popen, self.sh_as_login_shell = options, popen, sh_as_login_shell
        account = pwd.getpwuid(os.getuid())
        self.user, self.login_shell = account.pw_name, account.pw_shell
        self.host_key = self.dir / "ssh_host_key"
        subprocess.run(["ssh-keygen", "-q", *host_key, "-N", "", "-f", str(self.host_key)],
                       check=True)
        self.authorized_keys = self.dir / "sshd_authorized_keys"
        self.authorized_keys.write_text(public_key)
        self.authorized_keys.chmod(0o600)
        self.log_path = self.dir / "sshd.log"
        self.process = None
        self.port = None

    def config(self):
        return (f"Port {self.port}\n"
                f"HostKey {self.host_key}\n"
                f"PidFile {self.dir / 'sshd.pid'}\n"
                f"AuthorizedKeysFile {self.authorized_keys}\n"
                + COMMON_OPTIONS + self.options)

    def start(self):
        self.port = free_port()
        config = self.dir / "sshd_config"
        config.write_text(self.config())
        command = [SSHD, "-D", "-e", "-f", str(config)]
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
            if self.sh_as_login_shell:
                command = self.with_sh_as_login_shell(command)
        with open(self.log_path, "ab") as log:
            self.process = self.popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + WAIT
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} does not listen on {self.port}:\n"
                                   + self.log_path.read_text(errors="replace")[-4000:])
            time.sleep(0.01)
        return self

    def with_sh_as_login_shell(self, command):
        """sshd starts even a forced command through the user's login shell, and bash then reads
        the user's ~/.bashrc, whatever it holds. Inside a mount namespace of its own, sshd sees a
        copy of /etc/passwd in which this user's shell is /bin/sh, so that a session costs what
        /bin/sh costs on any machine. Without the namespace, sshd runs as it is."""
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                               capture_output=True)
        if probe.returncode != 0:
            print("  (no mount namespace: the reference's sessions go through the login shell)",
                  file=sys.stderr, flush=True)
            return command
        passwd = self.dir / "passwd"
        lines = []
        for line in pathlib.Path("/etc/passwd").read_text().splitlines():
            fields = line.split(":")
            if len(fields) == 7 and fields[0] == self.user:
                fields[6] = "/bin/sh"
            lines.append(":".join(fields))
        passwd.write_text("\n".join(lines) + "\n")
        passwd.chmod(0o644)
        self.login_shell = "/bin/sh"
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/passwd && exec "$@"', str(passwd), *command]

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def check_alive(self):
        if not self.alive():
            raise RuntimeError(f"{self.name} exited with {self.process.returncode}:\n"
                               + self.log_path.read_text(errors="replace")[-4000:])

    def stop(self):
        if self.process is not None:
            stop(self.process, timeout=30)
