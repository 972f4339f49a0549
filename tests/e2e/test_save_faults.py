"""Saves over a daemon that fails, loses answers, or outlives a server killed mid-save, with the
faults injected by a proxy in front of the daemon: afterwards the old or the new content is whole
under the file's name (or, while the daemon keeps failing, under the name the error gives, until
the next look at the file once it answers), and the next start settles what a crash left.
Checked against the daemon's whole tree."""
import os
import signal

import paramiko
import pytest

import mfs_rpc
from conftest import DAEMON, PROMPT, WAIT, SshServer, open_shell
from fault_proxy import HOLD, LOSE_ANSWER, REFUSE, FaultProxy

OLD, NEW = b"OLD\n", b"NEW\n"

# js-ipfs cannot move a file over another: a save marks its staged copy ready (whole), removes the
# old file, then moves the new one in, and these faults strike in that window. Kubo's move
# replaces the file in one step, and the staged copy goes straight over it.
REMOVES_BEFORE_MOVING = pytest.mark.skipif(
    DAEMON == "kubo", reason="Kubo's move replaces a file in one step: no removal to fail")
REPLACES_IN_ONE_STEP = pytest.mark.skipif(
    DAEMON != "kubo", reason="js-ipfs's saves remove the old file first")


@pytest.fixture(scope="module")
def proxy(ipfs_daemon):
    proxy = FaultProxy(ipfs_daemon.api)
    yield proxy
    proxy.close()


@pytest.fixture(scope="module")
def faulty_server(tmp_path_factory, server_binary, proxy, ssh_keys):
    server = SshServer(server_binary, tmp_path_factory.mktemp("mfs-sshd-faults"), proxy.api,
                       ssh_keys)
    server.args.append("--files")
    yield server.start()
    server.stop()


@pytest.fixture
def site(faulty_server, ipfs_daemon):
    """The root folder holding index.html (OLD) alone; returns a reader of the whole tree."""
    api, root = ipfs_daemon.api, faulty_server.root_dir
    for name in mfs_rpc.ls(api, root):
        mfs_rpc.call(api, "files/rm", arg=root + "/" + name, recursive="true")
    mfs_rpc.write(api, root + "/index.html", OLD)
    return lambda: {path[len(root):]: mfs_rpc.read(api, path) for path in mfs_rpc.tree(api, root)}


def to_index(args):
    return args[-1].endswith("/index.html")


# A save returns True, or what the client was told of its failure.
def shell_save(server, name="index.html"):
    transport = server.transport()
    try:
        session = open_shell(transport)
        session.send(f"echo NEW > {name}; echo status=$?\n".encode())
        answer = session.read_until(PROMPT)
        return b"status=0" in answer or answer.decode(errors="replace")
    finally:
        transport.close()


def sftp_save(server):
    transport = server.transport()
    try:
        sftp = paramiko.SFTPClient.from_transport(transport)
        f = sftp.open("/index.html", "w")
        f.write(NEW)
        f.flush()
        f._closed = True  # paramiko's close drops the status: ask for it here
        try:
            sftp._request(paramiko.sftp.CMD_CLOSE, f.handle)
            return True
        except IOError as error:
            return str(error)
    finally:
        transport.close()


def restart(server):
    mark = server.mark()
    server.process.send_signal(signal.SIGKILL)
    server.process.wait(timeout=WAIT)
    server.start()
    return mark


FAULTS = {
    # The daemon removed the old file, then refused the move: the server moves it in again.
    "move refused once": ("files/mv", REFUSE, 1, True),
    "answer to the move lost": ("files/mv", LOSE_ANSWER, 1, True),
    "answer to the removal lost": ("files/rm", LOSE_ANSWER, 1, True),
    # Refused again: the new content stays under the ready name until the next start.
    "move refused twice": ("files/mv", REFUSE, 2, False),
}


@REMOVES_BEFORE_MOVING
@pytest.mark.parametrize("save", [shell_save, sftp_save], ids=lambda s: s.__name__)
@pytest.mark.parametrize("fault", FAULTS, ids=str)
def test_a_failing_daemon_never_loses_both_versions(faulty_server, proxy, site, save, fault):
    command, mode, times, saved = FAULTS[fault]
    rule = proxy.fail(command, mode, times, to_index)
    mark = faulty_server.mark()
    told = save(faulty_server)
    assert (told is True) == saved, told
    assert rule.hits.acquire(timeout=0), "the fault was not met"
    if saved:
        assert site() == {"/index.html": NEW}
        return
    [(kept, content)] = site().items()
    assert content == NEW and kept.startswith("/.index.html.saved-"), kept
    assert f"kept as {kept}" in told and "injected fault" in told, told  # where, and why
    faulty_server.wait_for_log(r"^save: the new content of \"/index.html\" is kept as "
                               + r"\"" + kept.replace(".", r"\.") + r"\"", mark)
    mark = restart(faulty_server)
    faulty_server.wait_for_log(r"took its place", mark)
    assert site() == {"/index.html": NEW}


# The staged copy's one move over the file: refused, the old file stands; done with its answer
# lost, the new one does.
REPLACING_MOVE = {"refused": (REFUSE, OLD), "answer lost": (LOSE_ANSWER, NEW)}


@REPLACES_IN_ONE_STEP
@pytest.mark.parametrize("save", [shell_save, sftp_save], ids=lambda s: s.__name__)
@pytest.mark.parametrize("fault", REPLACING_MOVE, ids=str)
def test_a_failing_replacing_move_leaves_one_whole_file(faulty_server, proxy, site, save, fault):
    mode, survivor = REPLACING_MOVE[fault]
    rule = proxy.fail("files/mv", mode, 1, to_index)
    assert (save(faulty_server) is True) == (survivor == NEW)
    assert rule.hits.acquire(timeout=0), "the fault was not met"
    assert site() == {"/index.html": survivor}


def to_fresh(args):
    return args[-1].endswith("/fresh.txt")


def to_fresh_or_its_ready_name(args):
    return to_fresh(args) or "/.fresh.txt.saved-" in args[-1]


# A new file whose every move in is refused: nothing stands at its name, so the staged copy is the
# only one. It is kept under its ready name, whose copy the next start puts in place; should the
# daemon refuse that rename too, under its staging name, which the start leaves alone, for that
# copy may as well be the part of a file that a crash cut off.
KEPT_NEW_FILE = [
    pytest.param(to_fresh, 2, ".saved-", r"took its place", id="move refused twice"),
    pytest.param(to_fresh_or_its_ready_name, 3, ".saving-", r"kept the staging leftover",
                 id="marking refused too", marks=REPLACES_IN_ONE_STEP),
]


@pytest.mark.parametrize("match, times, tag, said", KEPT_NEW_FILE)
def test_a_new_file_whose_moves_fail_is_kept_under_the_name_the_error_gives(
        faulty_server, proxy, site, match, times, tag, said):
    rule = proxy.fail("files/mv", REFUSE, times, match)
    mark = faulty_server.mark()
    told = shell_save(faulty_server, "fresh.txt")
    for _ in range(times):
        assert rule.hits.acquire(timeout=0), "the faults were not all met"
    [kept] = [name for name in site() if name != "/index.html"]
    assert kept.startswith("/.fresh.txt" + tag), kept
    assert site() == {"/index.html": OLD, kept: NEW}
    assert f"kept as {kept}" in told and "injected fault" in told, told
    faulty_server.wait_for_log(r"^save: the new content of \"/fresh.txt\" is kept as \""
                               + kept.replace(".", r"\.") + r"\"", mark)
    mark = restart(faulty_server)
    faulty_server.wait_for_log(said, mark)
    assert site() == {"/index.html": OLD, ("/fresh.txt" if tag == ".saved-" else kept): NEW}


# Where a kill -9 strikes: on Kubo, while the staged copy moves over the old file; on js-ipfs,
# before the staged copy is marked whole, before the old file is removed, and between the removal
# and the move.
CRASHES = [
    pytest.param(to_index, OLD, "removed the staging", id="while moving the copy over the file",
                 marks=REPLACES_IN_ONE_STEP),
    pytest.param(lambda a: ".saved-" in a[-1], OLD, "removed the staging",
                 id="while marking the staged copy", marks=REMOVES_BEFORE_MOVING),
    pytest.param(lambda a: a[-1].endswith("/index.html"), OLD, "removed the staging",
                 id="before removing the old file", marks=REMOVES_BEFORE_MOVING),
    pytest.param(to_index, NEW, "took its place", id="between removal and move",
                 marks=REMOVES_BEFORE_MOVING),
]


@pytest.mark.parametrize("match, survivor, said", CRASHES)
def test_a_crash_at_any_step_leaves_one_whole_file_and_the_start_clears_the_rest(
        faulty_server, proxy, site, request, match, survivor, said):
    crash = request.node.callspec.id
    command = "files/rm" if crash == "before removing the old file" else "files/mv"
    rule = proxy.fail(command, HOLD, 1, match)
    transport = faulty_server.transport()
    session = open_shell(transport)
    session.send(b"echo NEW > index.html\n")
    assert rule.hits.acquire(timeout=WAIT), "the save never reached the held call"
    mark = restart(faulty_server)
    transport.close()
    faulty_server.wait_for_log(said, mark)
    assert site() == {"/index.html": survivor}


def test_an_abandoned_sftp_create_keeps_what_another_session_saved(faulty_server, site):
    transport = faulty_server.transport()
    sftp = paramiko.SFTPClient.from_transport(transport)
    # Held open, never closed: a handle that Python drops is closed on its way out, and that
    # close would then save its empty file over the shell's, as any later save wins.
    held = sftp.open("/new.txt", "w")  # noqa: F841 - kept for its handle
    staged = {name: data for name, data in site().items() if ".saving-" not in name}
    assert staged == {"/index.html": OLD, "/new.txt": b""}
    session = open_shell(transport)  # a shell session beside it saves real content there
    session.send(b"echo real > new.txt\n")
    session.read_until(PROMPT)
    mark = faulty_server.mark()
    transport.close()
    faulty_server.wait_for_log(r"^sftp session ended$", mark)
    assert site() == {"/index.html": OLD, "/new.txt": b"real\n"}


def shell_cat(server):
    transport = server.transport()
    try:
        session = open_shell(transport)
        session.send(b"cat index.html\n")
        return NEW.strip() + b"\r\n" in session.read_until(PROMPT)
    finally:
        transport.close()


def sftp_look(look):
    def looked(server):
        transport = server.transport()
        try:
            return look(paramiko.SFTPClient.from_transport(transport))
        finally:
            transport.close()
    looked.__name__ = look.__name__
    return looked


def sftp_stat(sftp):
    return sftp.stat("/index.html").st_size == len(NEW)


def sftp_listdir(sftp):
    return sftp.listdir("/") == ["index.html"]


# A save whose moves the daemon refused once the old file was gone keeps the new content under its
# ready name; the next look at the file or its folder puts it back, without a restart.
@REMOVES_BEFORE_MOVING
@pytest.mark.parametrize("look", [shell_cat, sftp_look(sftp_stat), sftp_look(sftp_listdir)],
                         ids=lambda look: look.__name__)
def test_a_name_left_absent_comes_back_at_the_next_look(faulty_server, proxy, site, look):
    rule = proxy.fail("files/mv", REFUSE, 2, to_index)
    told = sftp_save(faulty_server)
    assert "kept as" in told, told
    assert rule.hits.acquire(timeout=0), "the fault was not met"
    assert look(faulty_server)
    assert site() == {"/index.html": NEW}


def test_a_leftover_the_daemon_would_not_remove_goes_at_the_next_listing(faulty_server, proxy,
                                                                           site):
    rule = proxy.fail("files/rm", REFUSE, 1, lambda args: ".saving-" in args[-1])
    transport = faulty_server.transport()
    sftp = paramiko.SFTPClient.from_transport(transport)
    held = sftp.open("/index.html", "r+")
    held.write(b"never closed")
    held.flush()
    mark = faulty_server.mark()
    transport.close()  # the client vanishes: its staged copy is dropped, but the daemon refuses
    faulty_server.wait_for_log(r"^sftp session ended$", mark)
    # The dropped copy's removal may come after the session's last line: wait for the refusal.
    assert rule.hits.acquire(timeout=WAIT), "the fault was not met"
    [leftover] = [name for name in site() if ".saving-" in name]
    transport = faulty_server.transport()
    try:
        assert paramiko.SFTPClient.from_transport(transport).listdir("/") == ["index.html"]
    finally:
        transport.close()
    assert site() == {"/index.html": OLD}, leftover
