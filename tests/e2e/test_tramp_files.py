"""Real Emacs in batch, 28.2 (TRAMP 2.5.3) and 30.1 (TRAMP 2.7.1), opening, saving, listing,
copying, renaming and deleting files on a server in file mode; every row checked against what the
IPFS daemon holds, read through its RPC API. One Emacs run per version does all the rows."""
import base64
import stat as stat_modes

import pytest

import mfs_rpc
from tramp_batch import EMACS, EmacsRun, row_value

UTF8 = "Grüße, 世界 — ½ € ǅ\n".encode()
ALL_BYTES = bytes(range(256))
ODD = "/odd names/it's \"quoted\" äöü.txt"
SEED = {
    "/index.html": b"<html>index</html>\n",
    "/docs/a.txt": b"a\n",
    "/docs/b c.txt": b"bb\n",
    "/docs/bin/": None,
    "/utf8.txt": UTF8,
    "/binary.bin": ALL_BYTES,
    "/edit.html": b"<html>\n" + b"<p>first</p>\n" * 300,
    # Past TRAMP's 4096 bytes, compressed in both directions.
    "/big.html": b"".join(b"<p>paragraph %d</p>\n" % (i % 700) for i in range(60000)),
    "/over.txt": b"old contents, longer than the new ones\n",
    "/copy-src.txt": b"copy me\n",
    "/move-src.txt": b"move me\n",
    "/moved/": None,
    "/delete-me.txt": b"bye\n",
    "/old-tree/x.txt": b"x\n",
    "/old-tree/sub/y.txt": b"y\n",
    ODD: b"odd\n",
    "/odd names/rename me \u00fc.txt": b"r\n",
}
MTIME = 1700000000


def seed(api, base):
    for path, data in SEED.items():
        if data is None:
            mfs_rpc.mkdir(api, base + path)
        else:
            mfs_rpc.write(api, base + path, data)
    mfs_rpc.touch(api, base + "/index.html", MTIME)


@pytest.fixture(scope="module", params=sorted(EMACS))
def tramp_run(request, files_server, ipfs_daemon, tmp_path_factory):
    """Runs tests/e2e/tramp_files.el once in this Emacs version on a folder of its own."""
    version = request.param
    server = files_server
    api = ipfs_daemon.api
    base = f"{server.root_dir}/emacs{version}"
    seed(api, base)
    emacs = EmacsRun(version, "tramp_files.el", server,
                     tmp_path_factory.mktemp(f"tramp-files-{version}"),
                     MFS_TRAMP_BASE=f"/emacs{version}").run()
    yield {"version": version, "api": api, "base": base, "rows": emacs.rows, "run": emacs.process,
           "log": server.log_path}
    if request.session.testsfailed:
        emacs.keep_artifacts(f"tramp-files-{version}")


def held(run, path):
    return mfs_rpc.read(run["api"], run["base"] + path)


def missing(run, path):
    return mfs_rpc.stat(run["api"], run["base"] + path) is None


def decoded(value):
    return base64.b64decode(value)


def listing(run, folder):
    return mfs_rpc.ls(run["api"], run["base"] + folder)


def modes_text(entry_stat):
    kind = stat_modes.S_IFDIR if entry_stat["Type"] == "directory" else stat_modes.S_IFREG
    # Kubo leaves Mode out until one is set; the server then shows its defaults.
    mode = entry_stat.get("Mode", "0755" if kind == stat_modes.S_IFDIR else "0644")
    return stat_modes.filemode(kind | (int(mode, 8) & 0o7777))


def check_attributes(run, value, path, kind):
    daemon = mfs_rpc.stat(run["api"], run["base"] + path)
    assert value["type"] == kind
    assert value["modes"] == modes_text(daemon)
    if kind == "file":
        assert value["size"] == daemon["Size"]
    if "Mtime" in daemon:
        assert value["mtime"] == daemon["Mtime"]


def check_dired(run, value):
    lines = decoded(value).decode().splitlines()
    for name, entry in listing(run, "/docs").items():
        line = next((line for line in lines if line.endswith(" " + name)), None)
        assert line is not None, f"{name!r} missing from dired:\n" + "\n".join(lines)
        assert line.lstrip().startswith("d" if entry["Type"] == 1 else "-"), line
        if entry["Type"] == 0:
            assert f" {entry['Size']} " in line, line


def dot_listing(run, folder):
    return sorted([".", ".."] + list(listing(run, folder)))


# Each row: what the operation gave, checked against the store afterwards.
ROWS = {
    "file-directory-p folder": lambda run, v: v is True,
    "file-directory-p file": lambda run, v: v is False,
    "file-exists-p file": lambda run, v: v is True,
    "file-exists-p missing": lambda run, v: v is False,
    "file-readable-p": lambda run, v: v is True,
    "file-writable-p": lambda run, v: v is True,
    "file-writable-p new in folder": lambda run, v: v is True,
    "file-attributes file": lambda run, v: check_attributes(run, v, "/index.html", "file"),
    "file-attributes folder": lambda run, v: check_attributes(run, v, "/docs", "dir"),
    "find-file utf-8": lambda run, v: decoded(v) == UTF8 == held(run, "/utf8.txt"),
    "find-file binary": lambda run, v: decoded(v) == ALL_BYTES == held(run, "/binary.bin"),
    "save-buffer": lambda run, v: held(run, "/edit.html") ==
    SEED["/edit.html"] + b"<p>added line</p>\n",
    "save-buffer big": lambda run, v: held(run, "/big.html") ==
    SEED["/big.html"] + b"<p>added line</p>\n" and
    f"| env GZIP= gzip -d >/emacs{run['version']}/big.html)" in run["log"].read_text("latin-1"),
    "write-region new": lambda run, v: held(run, "/new.txt") == b"new file\n",
    "write-region overwrite": lambda run, v: held(run, "/over.txt") == b"replaced\n",
    "write-region binary": lambda run, v: held(run, "/binary-out.bin") == ALL_BYTES,
    "directory-files": lambda run, v: v == dot_listing(run, "/docs"),
    "completion": lambda run, v: v == sorted(
        name + ("/" if entry["Type"] == 1 else "")
        for name, entry in listing(run, "/docs").items() if name.startswith("b")),
    "dired": check_dired,
    "copy-file": lambda run, v: held(run, "/copy-dst.txt") == held(run, "/copy-src.txt") ==
    b"copy me\n",
    "rename-file into another folder": lambda run, v:
    missing(run, "/move-src.txt") and held(run, "/moved/move-dst.txt") == b"move me\n",
    "delete-file": lambda run, v: missing(run, "/delete-me.txt"),
    "make-directory with parents": lambda run, v:
    mfs_rpc.stat(run["api"], run["base"] + "/made/deep/er")["Type"] == "directory",
    "delete-directory recursive": lambda run, v: missing(run, "/old-tree"),
    "odd name find-file and save": lambda run, v: held(run, ODD) == "odd\nmore ÿ\n".encode(),
    "odd name write-region": lambda run, v:
    held(run, "/odd names/new 'ß' \"x\".txt") == b"fresh\n",
    "odd name rename-file": lambda run, v: missing(run, "/odd names/rename me \u00fc.txt") and
    held(run, "/odd names/renamed \u00e9.txt") == b"r\n",
    "odd name directory-files": lambda run, v: v == dot_listing(run, "/odd names"),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_tramp_file_operation(tramp_run, row):
    value = row_value(tramp_run, row)
    outcome = ROWS[row](tramp_run, value)
    assert outcome is None or outcome, f"{row}: Emacs gave {value!r}"
