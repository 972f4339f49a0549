"""The rounds that the one-big-file cases share (sftp-put/get, scp-O-put/get): the client through
mfs-sshd --files, curl straight to the daemon (the goal's reference: at least 0.8 of curl's
throughput, and a peak RSS of mfs-sshd of at most RSS_GOAL_MIB) and the client through OpenSSH's
sshd onto a local disk, alternating, recorded as one case with the three throughputs and peaks.
"""
from tramp_edit_cases import PeakSampler

RSS_GOAL_MIB = 32


def measure_direction(bench, setup, direction, put, get, *, remote, case, what, client,
                      reference_name, reference_key):
    """One direction ("put" or "get") of a case whose client moves the file with
    `put(server, local, remote)` and `get(server, remote, local)`, each returning its seconds:
    mfs-sshd afresh (its VmHWM then is this direction's peak alone) with the file at `remote`,
    the reference with it on its local disk, curl straight to the daemon."""
    from run_bench import ROOT_DIR
    ours = setup.ours
    ours.stop()
    ours.start()
    back = setup.dir / "back.bin"
    on_disk = setup.dir / "disk" / "file.bin"
    if direction == "put":
        move, ours_ends, reference_ends = put, (setup.local, remote), (setup.local, on_disk)
        curl = ("files/write", ("-o", "/dev/null", "-F", f"file=@{setup.local}"), {})
    else:
        # The file to fetch is in place first, unmeasured. curl reads the very file the server
        # serves (the daemon reads files that different writers made at different speeds), and
        # once before the rounds, so that no side reads it first, colder than the others.
        put(ours, setup.local, remote)
        put(setup.ref, setup.local, on_disk)
        curl = ("files/read", ("-o", str(back)), {"path": ROOT_DIR + remote})
        setup.curl(curl[0], *curl[1], **curl[2])
        move, ours_ends, reference_ends = get, (remote, back), (on_disk, back)
    measure(bench, setup, case=case, what=f"{direction} of {setup.mib} MiB with {what}",
            client=client, ours=lambda: move(ours, *ours_ends),
            reference=lambda: move(setup.ref, *reference_ends),
            reference_name=reference_name, curl=curl, reference_key=reference_key)


def measure(bench, setup, *, case, what, client, ours, reference, reference_name, curl,
            reference_key):
    """`ours()` and `reference()` run one transfer each and return its seconds; `setup` holds
    the file (its size in `mib`), both servers and curl (sftp_cases.Setup). `reference_name`
    names OpenSSH's side in the notes ("sftp-server"), `reference_key` its figures in the JSON
    ("sftp_server"); `curl` is the daemon's command, curl's arguments and setup.curl's options."""
    from run_bench import status_kib
    ref_peaks, curl_peaks, ref_times = [], [], []

    def ref_once():
        with PeakSampler(setup.ref.process.pid) as sampler:
            elapsed = reference()
        ref_peaks.append(sampler.peak_kib / 1024)
        ref_times.append(elapsed)
        return elapsed

    def curl_once():
        elapsed, peak = setup.curl(curl[0], *curl[1], **curl[2])
        curl_peaks.append(peak)
        return elapsed

    rounds = bench.alternating(min(bench.args.rounds, 3), 1, ours, curl_once, ref_once)
    rss = status_kib(setup.ours.process.pid, "VmHWM") / 1024
    mib = setup.mib
    ours_s = sorted(v for r in rounds for v in r[0])[len(rounds) // 2]
    curl_s = sorted(v for r in rounds for v in r[1])[len(rounds) // 2]
    ref_s = sorted(ref_times)[len(ref_times) // 2]
    bench.record_rounds(
        case, f"{what}, beside curl {curl[0]}", "s", [(r[0], r[1]) for r in rounds],
        f"{client}; curl",
        f"MiB/s: mfs-sshd {mib / ours_s:.1f}, curl {mib / curl_s:.1f}, OpenSSH {reference_name} "
        f"to local disk {mib / ref_s:.1f}; peak RSS: mfs-sshd {rss:.1f} MiB (goal <= "
        f"{RSS_GOAL_MIB}), sshd+{reference_name} {max(ref_peaks):.1f} MiB, curl "
        f"{max(curl_peaks):.1f} MiB",
        {"rss_mib": rss, f"{reference_key}_seconds": ref_times,
         f"{reference_key}_rss_mib": max(ref_peaks), "curl_rss_mib": max(curl_peaks)})
    entry = bench.results[-1]
    entry["goal"] += f", RSS <= {RSS_GOAL_MIB} MiB"
    entry["met"] = bool(entry["met"]) and rss <= RSS_GOAL_MIB
