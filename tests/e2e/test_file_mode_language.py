"""The file mode's shell language through a real session: each command line runs at the session's
prompt in a folder of its own and through dash (/bin/sh) in a temporary folder, and the two must
print the same and leave the same files (read back through the daemon's RPC API)."""
import os
import subprocess
import tempfile

from test_file_mode import Sh, files_server, mfs_names, mfs_read, rpc  # noqa: F401

CASES = [
    # A redirection's file keeps what the command wrote, whatever its status, and is made even
    # when nothing is written.
    "{ echo partial; false; } > f; echo $?; echo one > g; { echo two >> g; false; }; : > empty",
    "echo a > a; grep nomatch a > hits; echo $?",
    "set -- a 'b c'; echo $# \"$2\"; a=1 b=$a; echo $b",
    "IFS=:; v=a:b::c; for i in $v; do echo \"[$i]\"; done; IFS=''; for i in \"x y\"; do echo $i; done",
    "unset v; for i in ${v:-\"a b\"}; do echo \"[$i]\"; done",
    "v=dir/file.tar.gz; echo ${v%.*} ${v%%.*} ${v#*/} ${v##*.} ${#v} $((3*(4+1)))",
    "for w in x.txt y; do case $w in *.txt) echo text;; *) echo other;; esac; done",
    "exec 3> fd3; echo to3 >&3; exec 3>&-; { echo out; echo err >&2; } 3>&1 1>&2 2>&3 2> swapped",
    "{ echo a; exit 3; } > job & wait $!; echo status $?",
    "f() { local x=in; echo $x; }; x=out; f; echo $x",
]


def dash(script):
    with tempfile.TemporaryDirectory() as folder:
        result = subprocess.run(["/bin/sh", "-c", script], cwd=folder, capture_output=True,
                                env={"PATH": "/usr/bin:/bin", "HOME": "/home/vorlan"}, check=False)
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                files[name] = file.read()
        return result.stdout + result.stderr, files


def test_command_lines_run_as_dash_runs_them(files_server):  # noqa: F811
    sh = Sh(files_server)
    api, root = files_server.api, files_server.root_dir
    try:
        for number, line in enumerate(CASES):
            folder = f"/language-{number}"
            assert sh.run(f"mkdir {folder} && cd {folder}") == b""
            printed = sh.run(line)
            want, files = dash(line)
            assert printed == want, line
            assert sorted(mfs_names(api, root + folder)) == sorted(files), line
            for name, content in files.items():
                assert mfs_read(api, f"{root}{folder}/{name}") == content, (line, name)
        # Nothing the job did ended the session.
        assert sh.run("echo still here") == b"still here\n"
    finally:
        sh.close()
        for number in range(len(CASES)):
            rpc(api, "files/rm", arg=f"{root}/language-{number}", recursive="true")
