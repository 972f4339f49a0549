"""A client in file mode that tries to reach MFS outside the root folder: climbing with "..",
absolute names, the null device, a name with a newline, symbolic links to "/" and above it. Afterwards the daemon's whole MFS, listed
through its RPC API, holds nothing new outside the root folder."""
import mfs_rpc
from conftest import PROMPT, open_shell

ATTEMPTS = [
    b"echo x > ../../../escape-1",
    b"echo x > /../escape-2",
    b"mkdir -p ../../escape-3/sub",
    b"cd ../../..; echo x > escape-4; cd /",
    b"mv escape-4 ../../../moved-up",
    b"cp ../../escape-1 /../../copied-up",
    b"cp /etc/passwd passwd",
    b"echo secret > /dev/null",
    b"cat /dev/null > /dev/null; echo x >> /dev/null",
    b"printf x > 'nl\nname'",
    b"mkdir /..; rm -rf ..; rm -rf /",
    b"ln -s / link",
    b"ln -s ../../.. up",
    b"echo x > link/escape-5; echo x > up/escape-6; echo x > link/../../escape-7",
]


def test_nothing_reaches_mfs_outside_the_root_folder(files_server, ipfs_daemon):
    api = ipfs_daemon.api
    root = files_server.root_dir
    before = set(mfs_rpc.tree(api))
    transport = files_server.transport()
    try:
        session = open_shell(transport)
        for line in ATTEMPTS:
            session.send(line + b"\n")
            session.read_until(PROMPT)
    finally:
        transport.close()
    new = set(mfs_rpc.tree(api)) - before
    assert all(path.startswith(root + "/") for path in new), sorted(new)
    assert mfs_rpc.stat(api, root) is not None, "the root folder itself went away"
    for imitated in ("/dev", "/etc", "/passwd"):
        assert mfs_rpc.stat(api, root + imitated) is None, imitated
    # Where the daemon keeps links, a link's target is only text and resolves below the root.
    link = mfs_rpc.stat(api, root + "/link")
    if link is not None:
        assert int(link["Mode"], 8) & (1 << 27), link
        for written in ("/escape-5", "/escape-6"):
            assert mfs_rpc.read(api, root + written) == b"x\n", written
