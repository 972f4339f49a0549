"""The everyday utilities through a real session on the daemon, each command line compared with
what dash and the GNU tools of this machine print for it over a local folder of the same files:
the lines Emacs sends (dired's A and Q through `/bin/bash -c 'xargs -0 grep ...'`, M-x grep's
probes) and the ones people type."""
import subprocess

import pytest

import mfs_rpc
from test_file_mode import Sh

FILES = {
    "site/index.html": b"<h1>hello</h1>\n<p>Hello world 2026</p>\n",
    "site/notes.txt": b"alpha\nbeta\nhello again\n",
    "site/sub/deep.txt": b"gamma\nhello deep\n",
}


@pytest.fixture(scope="module")
def local_site(tmp_path_factory):
    folder = tmp_path_factory.mktemp("local-site")
    for name, data in FILES.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return folder / "site"


@pytest.fixture
def site_sh(files_server, ipfs_daemon):
    api, root = ipfs_daemon.api, files_server.root_dir
    if mfs_rpc.stat(api, root + "/site") is not None:
        mfs_rpc.call(api, "files/rm", arg=root + "/site", recursive="true")
    for name, data in FILES.items():
        mfs_rpc.write(api, f"{root}/{name}", data)
    shell = Sh(files_server)
    shell.run("cd /site")
    yield shell
    shell.close()


def real(folder, line):
    """What dash prints for the line in the folder, its errors in the same stream."""
    environment = {"LC_ALL": "C", "TZ": "UTC", "PWD": str(folder), "PATH": "/usr/bin:/bin"}
    done = subprocess.run(["/bin/dash", "-c", line], cwd=folder, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, env=environment, timeout=60)
    return done.stdout


@pytest.mark.parametrize("line", [
    # Emacs 28's xref (dired A, Q): file names on standard input, NUL-separated.
    "printf '%s\\0' notes.txt sub/deep.txt | /bin/bash -c 'xargs -0 grep -snHE -e \"hel+o\"'",
    "find sub -type f -print0 | xargs -0 grep --null -nH -e hello",
    "bash -c 'echo $1' name one; sh -c 'exit 4'; echo status=$?",
    "/bin/dash -c 'grep -c a notes.txt'",
    # M-x grep's probes and the highlighted form.
    "grep --null -ne beta /dev/null notes.txt; echo status=$?",
    "grep --color=always -nH -e hello notes.txt",
    "grep -e alpha -e gamma -r notes.txt sub",
    "grep -ie HELLO index.html",
    "wc -l notes.txt sub/deep.txt",
    "printf '%s\\n' notes.txt sub/deep.txt | xargs wc -l",
    # What people type.
    "grep -e alpha -e gamma -r . | sort",
    "find . -type f | sort | xargs wc -l | sort -n | tail -n 2",
    "cut -c1-5 index.html | tac | head -n 1; seq -s, 3 | tee out.txt; cat out.txt",
    "for f in sub/deep.txt notes.txt; do basename $f .txt; dirname $f; done | uniq -c",
    "cd sub && env | grep -e ^PWD= -e ^PATH= | cut -d= -f1 | sort; basename $PWD",
    "printf -- '%s=%*d|%.2f\\n' width 5 42 3.14159",
])
def test_lines_answer_as_dash_and_the_gnu_tools(site_sh, local_site, line):
    full = line + "; echo status=$?"
    assert site_sh.run(full) == real(local_site, full), line


def test_ls_on_the_terminal_prints_columns(site_sh, local_site, tmp_path):
    for index in range(30):
        (tmp_path / f"name-{index:02}.txt").write_bytes(b"")
    site_sh.run("rm -rf /many; mkdir /many && cd /many && touch " + " ".join(
        f"name-{index:02}.txt" for index in range(30)))
    assert site_sh.run("ls") == real(tmp_path, "ls -C")
    assert site_sh.run("ls -x -w 50") == real(tmp_path, "ls -x -w 50")
    assert site_sh.run("ls | head -n 2") == real(tmp_path, "ls | head -n 2")


def test_gzip_compresses_files_in_place_as_dired_z_does(site_sh, files_server, ipfs_daemon,
                                                         tmp_path):
    api, root = ipfs_daemon.api, files_server.root_dir
    local = tmp_path / "site"
    for name, data in FILES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(data)
    line = "gzip notes.txt sub/deep.txt; ls -1 . sub; gzip -dc notes.txt.gz"
    assert site_sh.run(line) == real(local, line)
    assert sorted(mfs_rpc.ls(api, root + "/site")) == ["index.html", "notes.txt.gz", "sub"]
    packed = mfs_rpc.read(api, root + "/site/sub/deep.txt.gz")
    assert subprocess.run(["gzip", "-dc"], input=packed, stdout=subprocess.PIPE,
                          check=True).stdout == FILES["site/sub/deep.txt"]
    line = "gunzip notes.txt.gz; cat notes.txt; ls -1"
    assert site_sh.run(line) == real(local, line)


def test_sed_in_place_edits_every_file_and_saves_it_whole(site_sh, files_server, ipfs_daemon,
                                                          tmp_path):
    api, root = ipfs_daemon.api, files_server.root_dir
    for name, data in FILES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(data)
    line = "sed -i 's/2026/2027/;s/hello/bye/' *.html notes.txt; cat index.html notes.txt"
    assert site_sh.run(line) == real(tmp_path / "site", line)
    for name in ("index.html", "notes.txt"):
        assert mfs_rpc.read(api, f"{root}/site/{name}") == (tmp_path / "site" / name).read_bytes()


def test_df_gives_the_figures_of_sftps_statvfs(site_sh, files_server):
    """OpenSSH's sftp shows statvfs's figures in KiB; df -k and df -h give the same."""
    done = subprocess.run(["sftp", "-F", str(files_server.ssh_config), "-b", "-", "mfs"],
                          input="df\n", capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    size, used, avail = done.stdout.splitlines()[-1].split()[:3]
    row = site_sh.run("df -k").decode().splitlines()[-1].split()
    assert row[1:4] == [size, used, avail]
    human = subprocess.run(["numfmt", "--to=iec", "--round=up", "--from-unit=1024", size, used,
                            avail], capture_output=True, text=True, check=True).stdout.split()
    assert site_sh.run("df -h /").decode().splitlines()[-1].split()[1:4] == human
    assert site_sh.run("df --block-size=1 --output=size,used,avail").decode().split()[3:] == [
        str(int(figure) * 1024) for figure in (size, used, avail)]


def test_tail_f_prints_what_the_file_grows_by_until_ctrl_c(site_sh, files_server, ipfs_daemon):
    api, root = ipfs_daemon.api, files_server.root_dir
    mfs_rpc.write(api, f"{root}/site/log.txt", b"first\n")
    site_sh.session.send(b"tail -f log.txt\n")
    assert site_sh.session.read_until(b"first\r\n").endswith(b"first\r\n")
    mfs_rpc.write(api, f"{root}/site/log.txt", b"first\nsecond line\n")
    assert site_sh.session.read_until(b"second line\r\n").endswith(b"second line\r\n")
    site_sh.session.send(b"\x03")
    assert site_sh.session.read_until(b"#$ ").endswith(b"#$ ")
    assert site_sh.run("echo after") == b"after\n"
