"""Garbage collection beside the file mode, on a Kubo daemon of the file's own (its repository's
size is the measure): bytes staged with `add` stay pinned until placed, so an `ipfs repo gc` in a
loop during large uploads leaves every one whole; and the server's own collection, between its
changes, keeps the repository near the size of what it keeps."""
import hashlib
import json
import os
import threading
import time

import paramiko
import pytest

import mfs_rpc
from conftest import DAEMON, WAIT, IpfsDaemon, SshServer

pytestmark = pytest.mark.skipif(DAEMON != "kubo", reason="the repository's measure is Kubo's")

MiB = 1 << 20


@pytest.fixture(scope="module")
def kubo(tmp_path_factory):
    daemon = IpfsDaemon(tmp_path_factory.mktemp("kubo-gc"))
    daemon.start()
    yield daemon
    daemon.stop()


def start(tmp_path_factory, server_binary, kubo, ssh_keys, *flags):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-gc"), kubo.api, ssh_keys)
    server.args += ["--files", *flags]
    return server.start()


def repo_size(api):
    return json.loads(mfs_rpc.call(api, "repo/stat"))["RepoSize"]


def recursive_pins(api):
    return set(json.loads(mfs_rpc.call(api, "pin/ls", type="recursive")).get("Keys") or {})


def test_gc_in_a_loop_during_large_uploads_leaves_them_whole(tmp_path_factory, server_binary,
                                                            kubo, ssh_keys):
    api = kubo.api
    server = start(tmp_path_factory, server_binary, kubo, ssh_keys)
    pins = recursive_pins(api)
    stop = threading.Event()
    collections = []

    def collect():
        while not stop.is_set():
            mfs_rpc.call(api, "repo/gc")
            collections.append(1)

    loop = threading.Thread(target=collect)
    loop.start()
    digests = {}
    try:
        transport = server.transport()
        sftp = paramiko.SFTPClient.from_transport(transport)
        for i in range(20):
            data = os.urandom(3 * MiB)
            digests[f"/big{i}.bin"] = hashlib.sha256(data).hexdigest()
            with sftp.open(f"/big{i}.bin", "wb") as f:
                f.write(data)
        transport.close()
    finally:
        stop.set()
        loop.join()
        server.stop()
    assert len(collections) >= 20, "the loop collected while the uploads ran"
    mfs_rpc.call(api, "repo/gc")
    for path, digest in digests.items():
        assert hashlib.sha256(mfs_rpc.read(api, server.root_dir + path)).hexdigest() == digest, path
    assert recursive_pins(api) == pins, "every staged upload's pin is gone once it is placed"


def saves_of_a_large_file(server, count):
    """`count` saves of a 4 MiB file with new bytes each, each kept as a version."""
    for _ in range(count):
        mark = server.mark()
        transport = server.transport()
        sftp = paramiko.SFTPClient.from_transport(transport)
        with sftp.open("/site.bin", "wb") as f:
            f.write(os.urandom(4 * MiB))
        transport.close()
        server.wait_for_log(r"site: kept version", since=mark)


def test_the_servers_collection_keeps_the_repository_near_its_versions(tmp_path_factory,
                                                                      server_binary, kubo,
                                                                      ssh_keys):
    api = kubo.api
    only_the_newest = ["--versions", "--settle-ms", "200", "--keep-all-hours", "0",
                       "--keep-daily-days", "0", "--keep-monthly-months", "0"]
    mfs_rpc.call(api, "repo/gc")
    before = repo_size(api)
    plain = start(tmp_path_factory, server_binary, kubo, ssh_keys, *only_the_newest)
    try:
        saves_of_a_large_file(plain, 8)
    finally:
        plain.stop()
    without = repo_size(api) - before
    assert without > 7 * 4 * MiB, "replaced bytes stay until a collection"

    collecting = start(tmp_path_factory, server_binary, kubo, ssh_keys, *only_the_newest,
                       "--gc-every", "1")
    try:
        mark = collecting.mark()
        saves_of_a_large_file(collecting, 8)
        deadline = time.monotonic() + WAIT
        # What is left: each server's file, kept once in the site and its one version.
        while repo_size(api) - before > 3 * 4 * MiB:
            assert time.monotonic() < deadline, f"{repo_size(api) - before} bytes:\n{collecting.log()}"
            time.sleep(0.2)
        assert collecting.lines(mark).count("site: the daemon collected its garbage") >= 1
        with_collection = repo_size(api) - before
        kept = mfs_rpc.ls(api, collecting.root_dir + ".versions")
        assert len(kept) == 1, kept
        site = collecting.root_dir + "/site.bin"
        assert mfs_rpc.read(api, f"{collecting.root_dir}.versions/{max(kept)}/site.bin") == \
            mfs_rpc.read(api, site)
    finally:
        collecting.stop()
    print(f"repository growth after 8 saves of 4 MiB: {without} bytes without the server's "
          f"collection, {with_collection} with it (both servers' live files)")
