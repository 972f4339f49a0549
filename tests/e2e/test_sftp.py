"""SFTP in the file mode end to end: OpenSSH's sftp and scp, paramiko, sshfs and rclone against
the server, with what they did checked in the IPFS daemon through its RPC API."""
import hashlib
import json
import os
import shutil
import subprocess
import urllib.parse
import urllib.request

import pytest

from conftest import RawSession, ssh_string

# Big transfers are smaller under the sanitizers, which slow the server down many times.
BIG = (8 if os.environ.get("MFS_SSHD_SANITIZED") else 64) * 1024 * 1024
CLIENT_TIMEOUT = 300


class Mfs:
    """The daemon's MFS below the server's root folder, through the RPC API."""

    def __init__(self, api, root):
        self.api, self.root = api, root

    def call(self, command, *paths, **options):
        query = [("arg", self.root + p) for p in paths] + list(options.items())
        url = f"http://{self.api}/api/v0/{command}?{urllib.parse.urlencode(query)}"
        with urllib.request.urlopen(urllib.request.Request(url, method="POST"),
                                    timeout=120) as answer:
            return answer.read()

    def read(self, path):
        return self.call("files/read", path)

    def stat(self, path):
        return json.loads(self.call("files/stat", path))

    def exists(self, path):
        try:
            self.stat(path)
            return True
        except urllib.error.HTTPError:
            return False

    def names(self, path):
        entries = json.loads(self.call("files/ls", path, long="true")).get("Entries") or []
        return sorted(entry["Name"] for entry in entries)

    def post_files(self, command, query, files):
        """A POST of `files` ((name, bytes) pairs) as the multipart body that the daemon reads."""
        boundary = "mfs-sshd-test-boundary"
        body = b"".join(
            (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
             f"filename=\"{urllib.parse.quote(name, safe='')}\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
            for name, data in files) + f"--{boundary}--\r\n".encode()
        url = f"http://{self.api}/api/v0/{command}?{urllib.parse.urlencode(query)}"
        request = urllib.request.Request(url, data=body, method="POST", headers={
            "Content-Type": f"multipart/form-data; boundary={boundary}"})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return answer.read()

    def write(self, path, data):
        self.post_files("files/write", [("arg", self.root + path), ("create", "true"),
                                        ("parents", "true"), ("truncate", "true")],
                        [("f", data)])

    def put_folder(self, path, files):
        """A folder of many files in two calls: added to the daemon at once, then copied in."""
        name = path.rsplit("/", 1)[-1]
        added = self.post_files("add", [("pin", "false")],
                                [(f"{name}/{file}", data) for file, data in files.items()])
        entries = [json.loads(line) for line in added.splitlines() if line.strip()]
        folder = next(entry["Hash"] for entry in entries if entry["Name"] == name)
        url = (f"http://{self.api}/api/v0/files/cp?"
               + urllib.parse.urlencode([("arg", f"/ipfs/{folder}"), ("arg", self.root + path)]))
        urllib.request.urlopen(urllib.request.Request(url, method="POST"), timeout=120).read()


@pytest.fixture(scope="module")
def files_server(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    from conftest import SshServer
    directory = tmp_path_factory.mktemp("mfs-sshd-sftp")
    server = SshServer(server_binary, directory, ipfs_daemon.api, ssh_keys)
    server.args.append("--files")
    server.start()
    server.mfs = Mfs(ipfs_daemon.api, server.root_dir)
    yield server
    server.stop()


@pytest.fixture
def folder(files_server, request):
    """A fresh folder of the test's own below the root, as the client names it."""
    path = "/" + request.node.name.replace("[", "-").replace("]", "")
    files_server.mfs.call("files/mkdir", path, parents="true")
    return path


def sftp_batch(server, commands, cwd=None):
    return subprocess.run(["sftp", "-F", str(server.ssh_config), "-b", "-", "mfs"],
                          input=commands, capture_output=True, text=True, cwd=cwd,
                          timeout=CLIENT_TIMEOUT)


def scp(server, *args, cwd=None):
    return subprocess.run(["scp", "-F", str(server.ssh_config), "-q", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=CLIENT_TIMEOUT)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# ---- OpenSSH's sftp and scp ----

def test_sftp_batch_puts_gets_lists_renames_and_removes(files_server, folder, tmp_path):
    (tmp_path / "page.html").write_bytes(b"<h1>site</h1>\n")
    out = sftp_batch(files_server, f"""cd {folder}
put page.html
mkdir assets
rename page.html index.html
chmod 600 index.html
put page.html assets/copy.html
ls -l
get index.html back.html
rm assets/copy.html
rmdir assets
""", cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    mfs = files_server.mfs
    assert mfs.names(folder) == ["index.html"]
    assert mfs.read(folder + "/index.html") == b"<h1>site</h1>\n"
    assert mfs.stat(folder + "/index.html")["Mode"] == "0600"
    assert (tmp_path / "back.html").read_bytes() == b"<h1>site</h1>\n"
    listing = [line for line in out.stdout.splitlines() if line.startswith(("-", "d"))]
    assert [line.split()[0] for line in listing] == ["drwxr-xr-x", "-rw-------"], out.stdout
    assert listing[1].split()[4:] == ["14", *listing[1].split()[5:-1], "index.html"]


@pytest.mark.parametrize("command, message", [
    ("get /no-such-file", 'File "/no-such-file" not found'),
    ("rm /no-such-file", 'remote delete /no-such-file: No such file or directory'),
    ("mkdir /../etc", 'remote mkdir "/../etc": Permission denied'),
    ("rmdir /", 'remote rmdir "/": Permission denied'),
    ("ln /a /b", 'remote link "/a" to "/b": Operation unsupported'),
])
def test_sftp_batch_stops_at_a_failing_command(files_server, tmp_path, command, message):
    out = sftp_batch(files_server, command + "\n", cwd=tmp_path)
    assert out.returncode == 1
    assert message in out.stderr, out.stderr


def test_scp_copies_files_and_folders_both_ways(files_server, folder, tmp_path):
    site = tmp_path / "site"
    (site / "css").mkdir(parents=True)
    (site / "index.html").write_bytes(b"index\n")
    (site / "css" / "style.css").write_bytes(b"body{}\n")
    assert scp(files_server, "-r", str(site), f"mfs:{folder}/").returncode == 0
    mfs = files_server.mfs
    assert mfs.names(folder + "/site") == ["css", "index.html"]
    assert mfs.read(folder + "/site/css/style.css") == b"body{}\n"

    out = scp(files_server, str(site / "index.html"), f"mfs:{folder}/one.html")
    assert out.returncode == 0, out.stderr
    back = tmp_path / "back"
    assert scp(files_server, "-r", f"mfs:{folder}/site", str(back)).returncode == 0
    assert (back / "css" / "style.css").read_bytes() == b"body{}\n"
    assert scp(files_server, f"mfs:{folder}/one.html", str(tmp_path / "one")).returncode == 0
    assert (tmp_path / "one").read_bytes() == b"index\n"


def test_big_file_goes_up_and_down_byte_for_byte(files_server, folder, tmp_path):
    data = os.urandom(BIG)
    (tmp_path / "big").write_bytes(data)
    out = sftp_batch(files_server, f"put big {folder}/big\nget {folder}/big big.back\n",
                     cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    assert sha256(files_server.mfs.read(folder + "/big")) == sha256(data)
    assert sha256((tmp_path / "big.back").read_bytes()) == sha256(data)


# ---- paramiko ----

@pytest.fixture
def sftp(files_server):
    import paramiko
    transport = files_server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    yield client
    client.close()
    transport.close()


def test_paramiko_writes_and_reads_at_random_offsets(sftp, files_server, folder):
    import random
    rng = random.Random(7)
    size = 300_000
    expected = bytearray(os.urandom(size))
    files_server.mfs.write(folder + "/f", bytes(expected))
    with sftp.open(folder + "/f", "r+") as f:
        for _ in range(40):
            offset, length = rng.randrange(size - 5000), rng.randrange(1, 5000)
            chunk = os.urandom(length)
            f.seek(offset)
            f.write(chunk)
            expected[offset:offset + length] = chunk
        for _ in range(40):
            offset, length = rng.randrange(size), rng.randrange(1, 70000)
            f.seek(offset)
            assert f.read(length) == bytes(expected[offset:offset + length])
    assert files_server.mfs.read(folder + "/f") == bytes(expected)


def test_a_file_open_for_writing_shows_its_size_so_far(sftp, files_server, folder):
    """As fsx checks after every write: STAT by name and FSTAT both see the bytes written."""
    path = folder + "/growing"
    files_server.mfs.write(path, b"x" * 50)
    with sftp.open(path, "w") as f:
        for size in (0, 1000, 81_520):
            f.write(b"y" * (size - f.tell()))
            f.flush()
            assert (sftp.stat(path).st_size, f.stat().st_size) == (size, size)
    assert files_server.mfs.read(path) == b"y" * 81_520


def test_an_open_that_creates_makes_a_file_only_where_nothing_is(sftp, files_server, folder):
    """What the daemon holds decides: a new name is made, a taken one refused by an exclusive
    open, and nothing is made in a missing folder, below a file or over a folder."""
    mfs = files_server.mfs
    mfs.write(folder + "/taken", b"old bytes")
    mfs.call("files/mkdir", folder + "/sub")
    with sftp.open(folder + "/fresh", "wx") as f:
        f.write(b"new")
    assert mfs.read(folder + "/fresh") == b"new"
    for path, mode in (("/taken", "wx"), ("/missing/f", "w"), ("/taken/f", "w"), ("/sub", "w")):
        with pytest.raises(OSError):
            sftp.open(folder + path, mode).close()
    assert mfs.read(folder + "/taken") == b"old bytes"
    assert mfs.stat(folder + "/sub")["Type"] == "directory"
    assert mfs.names(folder) == ["fresh", "sub", "taken"]


def test_a_mode_and_time_set_on_the_open_file_are_kept(sftp, files_server, folder):
    """As scp and sftp -p upload: the mode and the time set on the handle before it closes, for a
    new file and over an old one."""
    for name, old in (("new", None), ("old", b"old bytes")):
        path = f"{folder}/{name}"
        if old is not None:
            files_server.mfs.write(path, old)
        with sftp.open(path, "w") as f:
            f.write(b"bytes")
            f.chmod(0o600)
            f.utime((1_600_000_000, 1_700_000_000))
        stat = files_server.mfs.stat(path)
        assert (stat["Mode"], stat["Mtime"]) == ("0600", 1_700_000_000), name
        assert sftp.stat(path).st_mtime == 1_700_000_000
        assert files_server.mfs.read(path) == b"bytes"


def test_paramiko_appends_truncates_and_sets_attributes(sftp, files_server, folder):
    path = folder + "/notes.txt"
    with sftp.open(path, "w") as f:
        f.write(b"first\n")
    with sftp.open(path, "a") as f:
        f.write(b"second\n")
    assert files_server.mfs.read(path) == b"first\nsecond\n"
    sftp.truncate(path, 5)
    assert files_server.mfs.read(path) == b"first"
    sftp.chmod(path, 0o640)
    sftp.utime(path, (1_600_000_000, 1_700_000_000))
    attrs = sftp.stat(path)
    assert (attrs.st_size, attrs.st_mode & 0o7777, attrs.st_mtime) == (5, 0o640, 1_700_000_000)
    stat = files_server.mfs.stat(path)
    assert (stat["Mode"], stat["Mtime"]) == ("0640", 1_700_000_000)
    with sftp.open(path, "r+") as f:
        f.truncate(2)
        assert f.stat().st_size == 2
    assert files_server.mfs.read(path) == b"fi"
    with pytest.raises(FileNotFoundError):
        sftp.stat(folder + "/missing")
    with pytest.raises(PermissionError):
        sftp.listdir("/../..")


@pytest.mark.parametrize("writes", [
    [(0, b"a" * 100), (50, b"B" * 10)],      # back into what the open wrote first
    [(0, b"x" * 10), (30, b"y" * 5)],        # past the end: a hole of zeros
    [(20, b"late"), (0, b"early")],          # the first write not at the start
    [(0, b"z" * 70000), (3, b"C"), (69999, b"end")],
], ids=["rewrite", "hole", "late-start", "past-a-packet"])
def test_a_new_file_written_out_of_order_holds_what_a_local_file_holds(sftp, files_server, folder,
                                                                          tmp_path, writes):
    local = tmp_path / "reference"
    with open(local, "wb") as reference, sftp.open(folder + "/f", "w") as f:
        for offset, chunk in writes:
            for target in (reference, f):
                target.seek(offset)
                target.write(chunk)
    assert files_server.mfs.read(folder + "/f") == local.read_bytes()


def test_folders_keep_the_mode_they_are_made_with(sftp, files_server, folder):
    """A folder made with the mode that a new folder shows takes no mode of its own in the store;
    the daemon shows it the same either way."""
    for name, mode in (("plain", 0o755), ("private", 0o700)):
        sftp.mkdir(f"{folder}/{name}", mode)
        assert sftp.stat(f"{folder}/{name}").st_mode == 0o40000 | mode
        kept = files_server.mfs.stat(f"{folder}/{name}").get("Mode")
        assert (int(kept, 8) & 0o7777 if kept else 0o755) == mode


def test_paramiko_lists_a_folder_of_a_thousand_entries(sftp, files_server, folder):
    files_server.mfs.put_folder(folder + "/many", {f"f{i:04}": str(i).encode() for i in range(1000)})
    entries = sftp.listdir_attr(folder + "/many")
    assert sorted(e.filename for e in entries) == [f"f{i:04}" for i in range(1000)]
    assert {e.filename: e.st_size for e in entries}["f0999"] == 3
    assert len(files_server.mfs.names(folder + "/many")) == 1000


def test_interrupted_upload_leaves_the_old_file_whole(files_server, folder):
    import paramiko
    path = folder + "/page.html"
    files_server.mfs.write(path, b"the old page\n")
    mark = files_server.mark()
    transport = files_server.transport()
    client = paramiko.SFTPClient.from_transport(transport)
    f = client.open(path, "w")
    f.write(os.urandom(200_000))
    f.flush()
    transport.close()  # no CLOSE: the client is gone mid-file
    files_server.wait_for_log(r"^sftp session ended$", since=mark)
    assert files_server.mfs.read(path) == b"the old page\n"
    assert files_server.mfs.names(folder) == ["page.html"]


def test_sessions_log_writes_removals_and_renames_never_contents(sftp, files_server, folder):
    mark = files_server.mark()
    with sftp.open(folder + "/secret.txt", "w") as f:
        f.write(b"password=hunter2")
    sftp.posix_rename(folder + "/secret.txt", folder + "/moved.txt")
    sftp.remove(folder + "/moved.txt")
    lines = files_server.wait_for_count(r"^sftp: ", 3, since=mark)
    assert lines == [f'sftp: opened for writing "{folder}/secret.txt"',
                     f'sftp: renamed "{folder}/secret.txt" to "{folder}/moved.txt"',
                     f'sftp: removed "{folder}/moved.txt"']
    assert "hunter2" not in files_server.log()


def test_subsystem_other_than_sftp_is_refused(files_server):
    transport = files_server.transport()
    try:
        session = RawSession(transport)
        session.request("subsystem", ssh_string(b"netconf"))
        assert session.wait_replies(1) == ["F"]
    finally:
        transport.close()


# ---- sshfs and rclone ----

def fuse_unavailable():
    if not os.path.exists("/dev/fuse") or shutil.which("sshfs") is None:
        return "no /dev/fuse or sshfs here"
    return None


def test_sshfs_mount_reads_and_writes(files_server, folder, tmp_path):
    reason = fuse_unavailable()
    if reason:
        pytest.skip(reason)
    mount = tmp_path / "mnt"
    mount.mkdir()
    ssh = f"ssh -F {files_server.ssh_config}"
    out = subprocess.run(["sshfs", "-o", f"ssh_command={ssh}",
                          f"mfs:{folder}", str(mount)], capture_output=True, text=True,
                         timeout=CLIENT_TIMEOUT)
    if out.returncode != 0 and "fuse" in out.stderr.lower():
        pytest.skip(f"FUSE does not work in this environment: {out.stderr.strip()}")
    assert out.returncode == 0, out.stderr
    try:
        (mount / "hello.txt").write_bytes(b"over fuse\n")
        (mount / "sub").mkdir()
        assert sorted(os.listdir(mount)) == ["hello.txt", "sub"]
        assert (mount / "hello.txt").read_bytes() == b"over fuse\n"
    finally:
        subprocess.run(["fusermount", "-u", str(mount)], check=False, timeout=60)
    assert files_server.mfs.read(folder + "/hello.txt") == b"over fuse\n"


def test_rclone_copies_and_lists(files_server, folder, tmp_path):
    source = tmp_path / "site"
    (source / "img").mkdir(parents=True)
    (source / "index.html").write_bytes(b"<p>rclone</p>")
    (source / "img" / "a.png").write_bytes(os.urandom(70_000))
    for n in range(8):  # enough files for rclone's default pool to open several connections
        (source / f"page{n}.html").write_bytes(b"<p>%d</p>" % n)
    config = tmp_path / "rclone.conf"
    config.write_text("[mfs]\ntype = sftp\n"
                      f"host = {files_server.host}\nport = {files_server.port}\nuser = anyone\n"
                      f"key_file = {files_server.keys.client}\n"
                      "shell_type = none\nmd5sum_command = none\n"
                      "sha1sum_command = none\n")
    # rclone's own pools of checkers and of uploads (4 at once), several connections side by side
    # writing into one folder.
    rclone = ["rclone", "--config", str(config), "--retries", "1", "--low-level-retries", "1"]
    out = subprocess.run([*rclone, "copy", str(source), f"mfs:{folder}/site"],
                         capture_output=True, text=True, timeout=CLIENT_TIMEOUT)
    assert out.returncode == 0, out.stderr
    mfs = files_server.mfs
    assert mfs.read(folder + "/site/img/a.png") == (source / "img" / "a.png").read_bytes()
    out = subprocess.run([*rclone, "lsl", f"mfs:{folder}/site"], capture_output=True, text=True,
                         timeout=CLIENT_TIMEOUT)
    assert out.returncode == 0, out.stderr
    listed = sorted((line.split()[0], line.split()[-1]) for line in out.stdout.splitlines())
    assert listed == sorted([("13", "index.html"), ("70000", "img/a.png")] +
                            [("8", f"page{n}.html") for n in range(8)])
