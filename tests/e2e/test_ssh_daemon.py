"""The SSH daemon end to end: admission, channels, session requests, one connection at a time,
start-up and its failures, and what a connection leaves behind."""
import os
import resource
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import TOOLS, WAIT, RawSession, open_shell, pty_req_payload, ssh_string

PROMPT = b"user@host:/# "


def handshake_line(server, since):
    return server.wait_for_log(r"^failed to handshake: (.*)$", since).group(1)


# ---- Admission ----


@pytest.mark.parametrize("user", ["anyone", "root"])
def test_authorized_key_logs_in_under_any_user_and_sees_prompt(server, ssh_keys, user):
    mark = server.mark()
    term = server.terminal("-l", user)
    assert term.read_until(PROMPT).endswith(PROMPT)
    term.close()
    fingerprint = server.wait_for_log(r"^logged in with key (\S+)$", mark).group(1)
    assert fingerprint == ssh_keys.fingerprint()
    assert len(fingerprint) == 50 and fingerprint.startswith("SHA256:")


def test_unknown_key_is_refused_and_listed(server, ssh_keys):
    mark = server.mark()
    done = subprocess.run(server.ssh_command("-l", "bob", identities=[ssh_keys.stranger]) + ["true"],
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 255
    assert "Permission denied (publickey)" in done.stderr
    assert handshake_line(server, mark) == '[ssh: no auth passed yet, unknown public key for "bob"]'


def test_authorized_public_key_signed_by_another_key_is_refused(server, ssh_keys):
    mark = server.mark()
    authorized = paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.client))
    impostor = paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.stranger))
    impostor.asbytes = authorized.asbytes  # offers the authorized key, signs with its own
    t = paramiko.Transport((server.host, server.port))
    t.start_client(timeout=WAIT)
    # libssh answers a bad signature with nothing at all, so the client gives up by itself.
    t.auth_timeout = 3
    with pytest.raises(paramiko.AuthenticationException):
        t.auth_publickey("eve", impostor)
    t.close()
    handshake_line(server, mark)
    assert not any(line.startswith("logged in") for line in server.lines(mark))


def test_password_and_keyboard_interactive_are_refused(server):
    mark = server.mark()
    t = paramiko.Transport((server.host, server.port))
    t.start_client(timeout=WAIT)
    with pytest.raises(paramiko.BadAuthenticationType) as password:
        t.auth_password("carol", "secret")
    with pytest.raises(paramiko.BadAuthenticationType) as interactive:
        t.auth_interactive("carol", lambda *prompts: [])
    t.close()
    assert password.value.allowed_types == interactive.value.allowed_types == ["publickey"]
    assert handshake_line(server, mark) == (
        "[ssh: password authentication is not configured, "
        "ssh: keyboard-interactive authentication is not configured]")


def test_client_sees_the_disconnect_text(server, ssh_keys, tmp_path):
    # More keys than the limit, so that the client is still trying when the disconnect arrives.
    strangers = []
    for i in range(12):
        path = tmp_path / f"stranger{i}"
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
        strangers.append(path)
    done = subprocess.run(server.ssh_command("-o", "LogLevel=INFO", identities=strangers) + ["true"],
                          capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 255
    # libssh can send only the disconnect reason 11 (by application); the text is ours.
    assert ":11: too many authentication failures" in done.stderr


def test_none_is_not_counted_and_sixth_key_failure_disconnects(server, ssh_keys):
    mark = server.mark()
    t = paramiko.Transport((server.host, server.port))
    t.start_client(timeout=WAIT)
    stranger = paramiko.Ed25519Key.from_private_key_file(str(ssh_keys.stranger))
    with pytest.raises(paramiko.BadAuthenticationType):
        t.auth_none("dave")
    for attempt in range(1, 7):
        assert t.is_active(), f"disconnected before attempt {attempt}"
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("dave", stranger)
    t.join(WAIT)  # the server ends the connection after the sixth refused key
    assert not t.is_active()
    assert handshake_line(server, mark) == (
        "ssh: disconnect, reason 2: too many authentication failures")


# ---- Channels and requests ----


def test_direct_tcpip_is_refused_and_connection_stays_usable(server):
    t = server.transport()
    try:
        with pytest.raises(paramiko.ChannelException) as refused:
            t.open_channel("direct-tcpip", ("127.0.0.1", 80), ("127.0.0.1", 4000), timeout=WAIT)
        # libssh refuses with reason 1 (administratively prohibited) and no description.
        assert refused.value.code == 1
        session = RawSession(t)
        session.request("shell")
        assert session.read_until(PROMPT) == PROMPT
    finally:
        t.close()


def test_session_requests_are_logged_and_answered(server):
    t = server.transport()
    try:
        session = RawSession(t)
        mark = server.mark()
        session.request("pty-req", pty_req_payload(b"xterm", 100, 30))
        session.request("shell")
        session.read_until(PROMPT)
        session.request("exec", ssh_string(b"ls"))
        session.request("env", ssh_string(b"LANG") + ssh_string(b"C"))
        session.request("subsystem", ssh_string(b"sftp"))
        session.request("window-change", struct.pack(">IIII", 50, 20, 0, 0), want_reply=False)
        session.request("pty-req", struct.pack(">I", 1000) + b"xterm")  # string runs past the end
        session.request("pty-req", ssh_string(b"xterm") + struct.pack(">I", 120))  # sizes cut short
        session.request("foo@example.com")
        session.request("pty-req", pty_req_payload(b"vt100", 120, 40))
        # libssh drops a pty-req that does not fit without any reply, so the two short ones are
        # missing here; everything else is answered in order.
        assert session.wait_replies(7) == ["S", "S", "F", "F", "F", "F", "S"]
        # The shell started with the channel keeps running.
        session.send(b"echo still here\n")
        assert session.read_until(b"still here\r\n" + PROMPT)
        kinds = ("received request", "window resize", "pty-req")
        lines = [line for line in server.lines(mark) if line.startswith(kinds)]
        assert lines == [
            'received request of type "pty-req"',
            "window resize 100x30",
            "pty-req 'xterm'",
            'received request of type "shell"',
            'received request of type "exec"',
            'received request of type "env"',
            'received request of type "subsystem"',
            'received request of type "window-change"',
            # libssh hands on requests of unknown types without their name.
            'received request of type "unknown"',
            'received request of type "pty-req"',
            "window resize 120x40",
            "pty-req 'vt100'",
        ]
    finally:
        t.close()


def test_two_sessions_on_one_connection_are_independent(server):
    t = server.transport()
    try:
        first, second = RawSession(t), RawSession(t)
        for session in (first, second):
            session.request("pty-req", pty_req_payload())
            session.request("shell")
            session.read_until(PROMPT)
        first.send(b"PS1='one> '\n")
        first.read_until(b"one> ")
        second.send(b"echo two\n")
        assert second.read_until(b"two\r\n" + PROMPT)
        first.channel.close()
        second.send(b"echo still\n")
        assert second.read_until(b"still\r\n" + PROMPT)
    finally:
        t.close()


def test_session_that_is_not_read_holds_back_only_itself(server):
    t = server.transport()
    try:
        stalled, other = RawSession(t), RawSession(t)
        for session in (stalled, other):
            session.request("pty-req", pty_req_payload())
            session.request("shell")
            session.read_until(PROMPT)
        mark = server.mark()
        # The client reads nothing of this session: its output fills the client's window, the
        # terminal stops, and the rest of its input has to wait (far more than all windows hold).
        count = 20000
        lines = (b"echo " + b"y" * 200 + b"\n") * count
        sender = threading.Thread(target=lambda: stalled.channel.sendall(lines), daemon=True)
        stalled.channel.settimeout(None)
        sender.start()
        other.send(b"echo flowing\n")
        assert other.read_until(b"flowing\r\n" + PROMPT)
        assert sender.is_alive(), "the stalled session's input did not have to wait"
        # Once read, the held-back session takes and answers every line.
        prompts, carry = 0, b""
        stalled.channel.settimeout(WAIT)
        while prompts < count:
            chunk = carry + stalled.channel.recv(1 << 20)
            prompts += chunk.count(PROMPT)
            carry = chunk[-(len(PROMPT) - 1):]
        sender.join(WAIT)
        assert not sender.is_alive()
        answered = server.wait_for_count(r'^command: "echo" \[y{200}\]$', count, mark)
        assert len(answered) == count
    finally:
        t.close()


def test_second_client_waits_until_first_leaves(server):
    first = server.terminal()
    second = None
    try:
        first.read_until(PROMPT)
        mark = server.mark()
        second = server.terminal()
        server.wait_for_log(r"^key SHA256:\S+ waits for the client logged in before it to leave$",
                            mark)
        # The first client is served on while the second waits, logged in, for the slot.
        first.send(b"echo busy\n")
        first.read_until(b"busy\r\n" + PROMPT)
        first.close()
        second.read_until(PROMPT)
    finally:
        for client in (first, second):
            if client is not None and client.process.poll() is None:
                client.process.kill()
                client.close()


def test_stalled_client_is_cut_off_and_next_is_served(server):
    stalled = socket.create_connection((server.host, server.port), timeout=WAIT)
    try:
        assert stalled.recv(100).startswith(b"SSH-2.0-")
        mark = server.mark()
        # This client is served while the stalled one waits for the handshake bound to end it.
        term = server.terminal()
        assert term.read_until(PROMPT).endswith(PROMPT)
        term.close()
        assert handshake_line(server, mark) == "ssh: key exchange not completed within 30s"
    finally:
        stalled.close()


# ---- What a session and a connection leave behind ----


def settled(read, want):
    deadline = time.monotonic() + WAIT
    while read() != want and time.monotonic() < deadline:
        time.sleep(0.05)
    return read()


def test_descriptors_and_threads_return_after_sessions_and_connection(server):
    server.settle()
    before = (server.descriptors(), server.threads())
    t = server.transport()
    try:
        sessions = [RawSession(t) for _ in range(3)]
        for session in sessions:
            session.request("shell")
            session.read_until(PROMPT)
        fds, threads = len(server.descriptors()), server.threads()
        sessions[0].channel.close()  # the client ends one
        sessions[1].send(b'echo "it\'s"\n\'\n')  # the server ends one: the line cannot be split
        sessions[1].read_to_end()
        # A session holds its command-loop thread and the two ends of its terminal.
        assert settled(server.threads, threads - 2) == threads - 2
        assert settled(lambda: len(server.descriptors()), fds - 4) == fds - 4
    finally:
        t.close()
    assert settled(lambda: (server.descriptors(), server.threads()), before) == before


def test_open_file_limit_is_raised_to_the_hard_limit(server):
    with open(f"/proc/{server.pid}/limits") as f:
        soft, hard = next(line for line in f if line.startswith("Max open files")).split()[3:5]
    assert soft == hard


def set_descriptor_limit(pid, limit):
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:"], check=True)  # soft only


class ChannelMessages:
    """Records the data and close messages that arrive for the transport's channels, also for a
    channel that paramiko drops before open_session hands it out (when the server closes it at
    once, paramiko can handle the close before open_session picks the new channel up)."""

    def __init__(self, transport):
        import paramiko.common as common
        self.data = []
        self.closed = threading.Event()
        table = dict(transport._channel_handler_table)
        for kind in (common.MSG_CHANNEL_DATA, common.MSG_CHANNEL_EXTENDED_DATA):
            table[kind] = lambda channel, m, kind=kind, handle=table[kind]: (
                self.data.append(kind), handle(channel, m))
        close = table[common.MSG_CHANNEL_CLOSE]
        table[common.MSG_CHANNEL_CLOSE] = lambda channel, m: (close(channel, m), self.closed.set())
        transport._channel_handler_table = table


def open_session_closed_at_once(t):
    """Opens a session channel that the server closes right after confirming it; returns the
    kinds of data messages the channel got before its close."""
    seen = ChannelMessages(t)
    channel = None  # kept: a dropped Channel closes itself
    try:
        channel = t.open_session(timeout=WAIT)
    except paramiko.ChannelException:
        raise  # a refused channel is not what is tested here
    except paramiko.SSHException as e:
        assert str(e) == "Unable to open channel." and t.is_active()
    assert seen.closed.wait(WAIT), "the server does not close the channel"
    assert channel is None or channel.closed
    return seen.data


def test_descriptor_shortage_is_waited_out_and_a_terminal_that_cannot_open_closes_its_channel(
        start_server):
    s = start_server()
    unlimited = resource.prlimit(s.pid, resource.RLIMIT_NOFILE)[0]
    # The connection (its socket, the reference kept to close it gently, and the descriptor that
    # its sessions' command loops wake it with) and a terminal's master fit in the first four
    # free descriptors; its slave does not.
    four_free = s.free_descriptors(4)
    set_descriptor_limit(s.pid, four_free[0])  # no descriptor left for a connection
    mark = s.mark()
    sock = socket.create_connection((s.host, s.port), timeout=WAIT)
    try:
        s.wait_for_log(r"^failed to accept incoming connection: accept: too many open files; "
                       r"retrying in \d+ms$", mark)
        set_descriptor_limit(s.pid, four_free[-1] + 1)
        t = paramiko.Transport(sock)
        t.start_client(timeout=WAIT)
        t.auth_publickey("anyone", paramiko.Ed25519Key.from_private_key_file(str(s.keys.client)))
        assert open_session_closed_at_once(t) == []
        s.wait_for_log(r"^Failed to attach the terminal: open /dev/pts/\d+: too many open files$",
                       mark)
        t.close()
    finally:
        sock.close()
    set_descriptor_limit(s.pid, unlimited)  # and the next connection is served as usual
    t = s.transport()
    try:
        open_shell(t)
    finally:
        t.close()


# ---- Start-up ----


def test_every_start_shows_a_new_host_key(start_server):
    keys = []
    for _ in range(2):
        s = start_server()
        t = paramiko.Transport((s.host, s.port))
        t.start_client(timeout=WAIT)
        keys.append(t.get_remote_server_key())
        t.close()
        s.stop()
    assert keys[0].get_name() == "ssh-rsa" and keys[0].get_bits() == 4096
    assert keys[0].asbytes() != keys[1].asbytes()


def test_authorized_keys_file_with_odd_lines_starts(start_server, ssh_keys):
    key = ssh_keys.public().strip()
    text = (f"# the operator's key\r\n\r\nno-pty,command=\"a b\" {key}\r\n"
            "not a key line\n\n# trailing comment\n\n")
    s = start_server(authorized_keys=text)
    term = s.terminal()
    term.read_until(PROMPT)
    term.close()
    lines = s.lines()
    assert "authorized_keys: skipping line 4, which holds no readable key" in lines
    assert sum("skipping line" in line for line in lines) == 1
    assert any(line.startswith("logged in with key") for line in lines)


def test_empty_authorized_keys_file_refuses_everyone(start_server):
    s = start_server(authorized_keys="")
    done = subprocess.run(s.ssh_command() + ["true"], capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 255
    assert "Permission denied (publickey)" in done.stderr


def run_to_exit(server_binary, args):
    done = subprocess.run([server_binary, *args], capture_output=True, text=True, timeout=WAIT)
    return done.returncode, done.stderr


def messages(stderr):
    return [line[20:] for line in stderr.splitlines()]


def test_startup_failures_exit_1_with_their_line(server_binary, ipfs_daemon, tmp_path, ssh_keys):
    keys = tmp_path / "keys"
    keys.write_text(ssh_keys.public())
    closed_port = socket.socket()
    closed_port.bind(("127.0.0.1", 0))
    unreachable = f"127.0.0.1:{closed_port.getsockname()[1]}"
    cases = [
        (["--authorized-keys", str(tmp_path / "missing")],
         f"Failed to load authorized_keys, err: open {tmp_path / 'missing'}: no such file or directory"),
        (["--authorized-keys", str(keys), "--ipfs-api", unreachable],
         "Failed to determine whether file exists: "),
    ]
    try:
        for args, line in cases:
            status, stderr = run_to_exit(server_binary, args + ["--listen", "127.0.0.1:1"])
            assert status == 1, stderr
            assert messages(stderr)[-1].startswith(line), stderr
    finally:
        closed_port.close()


def test_port_in_use_exits_1(server, server_binary, ipfs_daemon, tmp_path, ssh_keys):
    keys = tmp_path / "keys"
    keys.write_text(ssh_keys.public())
    address = f"{server.host}:{server.port}"
    status, stderr = run_to_exit(server_binary, ["--authorized-keys", str(keys), "--listen", address,
                                                 "--ipfs-api", ipfs_daemon.api])
    assert status == 1
    assert messages(stderr) == ["Private Key generated",
                                f"listen tcp {address}: bind: address already in use"]


@pytest.mark.parametrize("args", [["--bogus"], ["--listen", "nohost"], ["extra"], ["--listen"]])
def test_bad_command_line_prints_usage_and_exits_2(server_binary, args):
    status, stderr = run_to_exit(server_binary, args)
    assert status == 2
    assert "Usage: mfs-sshd [flags]" in stderr and "--authorized-keys PATH" in stderr


def test_no_arguments_uses_the_fixed_values(server_binary, ssh_keys, tmp_path):
    """Runs the server with no flags inside private mount and network namespaces, where the fixed
    key file, IPFS address and port are free to use."""
    if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "--net", "true"]).returncode:
        pytest.skip("needs root and mount/network namespaces (unshare)")
    script = tmp_path / "inside.sh"
    script.write_text(NO_ARGUMENTS_SCRIPT)
    done = subprocess.run(
        ["unshare", "--mount", "--net", "bash", str(script), server_binary, str(ssh_keys.client),
         ssh_keys.public(), str(TOOLS), str(tmp_path)],
        capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    log = (tmp_path / "server.log").read_text()
    assert "logged in with key " + ssh_keys.fingerprint() in log
    assert done.stdout.startswith("user@host:/#\n")  # the prompt, read up to its "#"
    # Start-up made the fixed root folder in the daemon at the fixed address.
    assert '"Type":"directory"' in done.stdout.replace(" ", "")

NO_ARGUMENTS_SCRIPT = r"""
set -euo pipefail
binary="$1"; client_key="$2"; public_key="$3"; tools="$4"; work="$5"
ip link set lo up
mount -t tmpfs tmpfs /home
mkdir -p /home/vorlan/.ssh
printf '%s' "$public_key" > /home/vorlan/.ssh/authorized_keys
read -r ipfs_pid _ < <("$tools/start" --repo "$work/ipfs" --api 127.0.0.1:5001)
"$binary" 2>"$work/server.log" &
server_pid=$!
trap 'kill $server_pid; "$tools/stop" $ipfs_pid' EXIT
for _ in $(seq 1 600); do
  grep -q ' 00000000:07E6 .* 0A \| 00000000000000000000000000000000:07E6 .* 0A ' /proc/net/tcp /proc/net/tcp6 && break
  kill -0 $server_pid
  sleep 0.1
done
coproc client { ssh -tt -p 2022 -i "$client_key" -o IdentitiesOnly=yes \
  -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o BatchMode=yes \
  -o LogLevel=ERROR anyone@127.0.0.1 2>&1; }
IFS= read -r -t 60 -d '#' -u "${client[0]}" seen || true
printf '%s#\n' "$seen"
exec {client[1]}>&-
wait "$client_PID" || true
curl -s -X POST 'http://127.0.0.1:5001/api/v0/files/stat?arg=/vorlan-website'
"""
