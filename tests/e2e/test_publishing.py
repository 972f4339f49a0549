"""The site published and kept: once the file mode's changes settle, the root folder's identifier
is published to IPNS under the operator's key and kept as a version under /.versions/, read-only.
Every outcome is read back through the daemon's RPC API: the record with name/resolve, the root
with files/stat."""
import json
import re
import subprocess
import time
import urllib.error

import paramiko
import pytest

import mfs_rpc
from conftest import DAEMON, WAIT, SshServer
from test_file_mode import Sh
from tramp_batch import EmacsRun


# Short, so that the tests settle quickly; the server's defaults are seconds.
SETTLE = ["--settle-ms", "300", "--settle-max-ms", "3000"]


def start_site(tmp_path_factory, binary, api, keys, *flags):
    server = SshServer(binary, tmp_path_factory.mktemp("mfs-sshd-site"), api, keys)
    server.args += ["--files", *SETTLE, *flags]
    return server.start()


@pytest.fixture(scope="module")
def site(tmp_path_factory, server_binary, ipfs_daemon, ssh_keys):
    server = start_site(tmp_path_factory, server_binary, ipfs_daemon.api, ssh_keys,
                        "--publish", "self")
    yield server
    server.stop()


@pytest.fixture
def sh(site):
    shell = Sh(site)
    yield shell
    shell.close()


def root_hash(server, api):
    return mfs_rpc.stat(api, server.root_dir)["Hash"]


def resolved(api, name):
    try:
        return json.loads(mfs_rpc.call(api, "name/resolve", arg=f"/ipns/{name}",
                                       offline="true"))["Path"]
    except urllib.error.HTTPError:
        return None


def published_name(server):
    return server.wait_for_log(r"site: publishing to /ipns/(\S+) \(key self\)").group(1)


def wait_until_published(server, api):
    """Waits until the IPNS record names the root as it is now; the root's identifier."""
    name = published_name(server)
    deadline = time.monotonic() + WAIT
    while True:
        want = "/ipfs/" + root_hash(server, api)
        if resolved(api, name) == want:
            return want
        assert time.monotonic() < deadline, f"{resolved(api, name)} is not {want}:\n{server.log()}"
        time.sleep(0.1)


def versions(api, server):
    return sorted(mfs_rpc.ls(api, server.root_dir + ".versions"))


def wait_until_kept(server, api):
    """Waits until the newest version is the root as it is now; the version's name."""
    deadline = time.monotonic() + WAIT
    while True:
        kept = mfs_rpc.ls(api, server.root_dir + ".versions")
        newest = max(kept) if kept else None
        if newest is not None and kept[newest]["Hash"] == root_hash(server, api):
            return newest
        assert time.monotonic() < deadline, f"the root is not kept:\n{server.log()}"
        time.sleep(0.1)


def test_each_kind_of_save_is_published(site, sh, ipfs_daemon, tmp_path):
    api = ipfs_daemon.api
    transport = site.transport()
    sftp = paramiko.SFTPClient.from_transport(transport)
    with sftp.open("/put.html", "wb") as f:
        f.write(b"<p>put</p>\n")
    transport.close()
    assert mfs_rpc.read(api, site.root_dir + "/put.html") == b"<p>put</p>\n"
    wait_until_published(site, api)

    sh.run("echo moved > /before.txt && mv /before.txt /after.txt")
    wait_until_published(site, api)

    sh.run("echo '<p>tramp</p>' > /tramp.html")
    wait_until_published(site, api)
    kept = versions(api, site)[-1]
    emacs = EmacsRun("30", "tramp_publish.el", site, tmp_path,
                     MFS_VERSION_FILE=f"/.versions/{kept}/tramp.html").run()
    status = emacs.rows.pop("site", "")
    assert emacs.rows == {"save": "saved", "version": "<p>tramp</p>\n", "restored": "copied"}, \
        emacs.process.stderr
    assert mfs_rpc.read(api, site.root_dir + "/restored.html") == b"<p>tramp</p>\n"
    assert f"name:      /ipns/{published_name(site)}\n" in status, status
    assert mfs_rpc.read(api, site.root_dir + "/tramp.html") == b"<p>tramp</p>\nsaved by emacs\n"
    wait_until_published(site, api)


def test_a_burst_of_saves_gives_a_handful_of_publishes(tmp_path_factory, server_binary,
                                                       ipfs_daemon, ssh_keys):
    api = ipfs_daemon.api
    # A settle time that no pause between two saves of one command line comes near, even on a
    # loaded machine.
    server = start_site(tmp_path_factory, server_binary, api, ssh_keys, "--publish", "self",
                        "--settle-ms", "2000", "--settle-max-ms", "600000")
    try:
        wait_until_published(server, api)
        mark = server.mark()
        shell = Sh(server)
        numbers = " ".join(str(i) for i in range(50))
        shell.run(f"for i in {numbers}; do echo $i > /burst.txt; done")
        shell.close()
        assert mfs_rpc.read(api, server.root_dir + "/burst.txt") == b"49\n"
        wait_until_published(server, api)
        publishes = [line for line in server.lines(mark) if line.startswith("published /ipns/")]
        assert 1 <= len(publishes) <= 3, publishes
    finally:
        server.stop()


def test_versions_are_read_only_and_restore_old_bytes(site, sh, ipfs_daemon, tmp_path):
    api = ipfs_daemon.api
    sh.run("mkdir -p /blog && echo 'first draft' > /blog/post.html")
    old = wait_until_kept(site, api)
    sh.run("echo 'second draft' > /blog/post.html")
    assert wait_until_kept(site, api) != old

    listing = sh.run("ls -1 /.versions").decode().split()
    assert listing == versions(api, site), listing
    assert ".versions" not in sh.run("ls -a /").decode().split(), "a walk of / skips the versions"
    assert sh.run("cd /.versions && pwd") == b"/.versions\n"
    assert sh.run(f"cat /.versions/{old}/blog/post.html") == b"first draft\n"
    assert sh.run(f"grep -r draft /.versions/{old}/blog") == \
        f"/.versions/{old}/blog/post.html:first draft\n".encode()
    assert sh.run(f"find /.versions/{old}/blog") == \
        f"/.versions/{old}/blog\n/.versions/{old}/blog/post.html\n".encode()

    refusals = [
        (f"echo x > /.versions/{old}/blog/post.html",
         f"/.versions/{old}/blog/post.html: Read-only file system"),
        (f"rm /.versions/{old}/blog/post.html", "Read-only file system"),
        (f"mkdir /.versions/{old}/new", "Read-only file system"),
        (f"mv /.versions/{old}/blog /blog2", "Read-only file system"),
        (f"touch /.versions/{old}/blog/post.html", "Read-only file system"),
        (f"cp /blog/post.html /.versions/{old}/blog/", "Read-only file system"),
    ]
    for line, reason in refusals:
        answer = sh.run(line + "; echo status $?").decode()
        assert reason in answer and "status 0" not in answer, (line, answer)
    assert mfs_rpc.read(api, f"{site.root_dir}.versions/{old}/blog/post.html") == \
        b"first draft\n"
    assert mfs_rpc.stat(api, f"{site.root_dir}.versions/{old}/new") is None

    transport = site.transport()
    sftp = paramiko.SFTPClient.from_transport(transport)
    with sftp.open(f"/.versions/{old}/blog/post.html", "rb") as f:
        assert f.read() == b"first draft\n"
    with pytest.raises(PermissionError, match="read-only file system"):
        sftp.open(f"/.versions/{old}/blog/post.html", "wb")
    with pytest.raises(PermissionError, match="read-only file system"):
        sftp.remove(f"/.versions/{old}/blog/post.html")
    transport.close()

    got = tmp_path / "post.html"
    fetched = subprocess.run(["scp", "-O", "-F", str(site.ssh_config), "-q",
                              f"mfs:/.versions/{old}/blog/post.html", str(got)],
                             capture_output=True, text=True, timeout=WAIT)
    assert fetched.returncode == 0 and got.read_bytes() == b"first draft\n", fetched.stderr
    put = subprocess.run(["scp", "-O", "-F", str(site.ssh_config), "-q", str(got),
                          f"mfs:/.versions/{old}/blog/put.html"],
                         capture_output=True, text=True, timeout=WAIT)
    assert put.returncode != 0 and "read-only file system" in put.stderr.lower(), put.stderr

    assert sh.run(f"cp -r /.versions/{old}/blog/post.html /blog/; echo $?") == b"0\n"
    assert mfs_rpc.read(api, site.root_dir + "/blog/post.html") == b"first draft\n"
    assert sh.run(f"cp -r /.versions/{old}/blog /restored; echo $?") == b"0\n"
    assert mfs_rpc.read(api, site.root_dir + "/restored/post.html") == b"first draft\n"


def test_site_reports_the_publishing(site, sh, ipfs_daemon):
    api = ipfs_daemon.api
    sh.run("echo status > /status.txt")
    want = wait_until_published(site, api)
    status = sh.run("site")
    name = published_name(site)
    assert f"root:      {want}\n".encode() in status, status
    assert f"name:      /ipns/{name}\n".encode() in status, status
    assert f"published: {want} at ".encode() in status, status
    assert sh.run("site publish") == f"published /ipns/{name} -> {want}\n".encode()
    rows = sh.run("site versions").decode().splitlines()
    assert [row.split()[0] for row in rows] == versions(api, site), rows
    assert all(re.fullmatch(r"\S+Z +\d+ +/ipfs/\S+", row) for row in rows), rows
    assert sh.run("site frob; echo $?") == b"site: usage: site [status | publish | versions]\n2\n"


def test_a_failing_publish_is_retried_while_saves_go_on(tmp_path_factory, server_binary,
                                                       ipfs_daemon, ssh_keys):
    api = ipfs_daemon.api
    key = f"doomed-{time.monotonic_ns()}"
    mfs_rpc.call(api, "key/gen", arg=key)
    server = start_site(tmp_path_factory, server_binary, api, ssh_keys, "--publish", key)
    try:
        server.wait_for_log(rf"site: publishing to /ipns/\S+ \(key {key}\)")
        mfs_rpc.call(api, "key/rm", arg=key)
        mark = server.mark()
        shell = Sh(server)
        for i in range(3):
            assert shell.run(f"echo {i} > /saved.txt; echo $?") == b"0\n"
        shell.close()
        assert mfs_rpc.read(api, server.root_dir + "/saved.txt") == b"2\n"
        failures = server.wait_for_count(r"site: publishing .* failed: name/publish: \S.*; trying again", 2,
                                         since=mark)
        assert "trying again in 1 s" in failures[0] and "trying again in 2 s" in failures[1], \
            failures
    finally:
        server.stop()


def test_an_unknown_key_is_said_at_start_up(tmp_path_factory, server_binary, ipfs_daemon,
                                            ssh_keys):
    server = start_site(tmp_path_factory, server_binary, ipfs_daemon.api, ssh_keys,
                        "--publish", "no-such-key")
    try:
        server.wait_for_log(r"site: NOT publishing to IPNS, cannot publish under the key "
                            r"\"no-such-key\".*runs on without publishing")
        shell = Sh(server)
        assert b"name:      none, cannot publish" in shell.run("site")
        shell.close()
    finally:
        server.stop()


def test_versions_survive_a_restart_and_garbage_collection(tmp_path_factory, server_binary,
                                                           ipfs_daemon, ssh_keys):
    api = ipfs_daemon.api
    server = start_site(tmp_path_factory, server_binary, api, ssh_keys, "--versions")
    try:
        shell = Sh(server)
        shell.run("echo one > /page.html")
        first = wait_until_kept(server, api)
        shell.run("echo two > /page.html")
        second = wait_until_kept(server, api)
        shell.close()
        server.stop()
        if DAEMON == "kubo":  # js-ipfs's collection walks its whole repository: minutes here
            mfs_rpc.call(api, "repo/gc")
        mark = server.mark()
        server.start()
        server.wait_for_log(r"site: keeping its versions in \S+ \(3 so far\)", since=mark)
        shell = Sh(server)
        assert [first, second] == versions(api, server)[-2:]
        assert shell.run("ls -1 /.versions").split() == [v.encode() for v in versions(api, server)]
        assert shell.run(f"cat /.versions/{first}/page.html /.versions/{second}/page.html") == \
            b"one\ntwo\n"
        assert b"name:      none, no key to publish under" in shell.run("site")
        shell.close()
        assert versions(api, server)[-1] == second, "an unchanged root is no new version"
    finally:
        server.stop()
