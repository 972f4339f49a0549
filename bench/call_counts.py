"""The daemon calls behind each step of a session, from the log of an mfs-sshd run with
MFS_SSHD_CALL_TIMES=1 (as scripts/bench runs it): every command line of a shell session
("command: ..." lines) and every file an SFTP client opened for writing, with the calls logged
after it up to the next step, their commands and their time. Sessions are told apart by their
"logged in" lines; the table covers the one chosen with --session (the first by default).

    /usr/bin/python3 bench/call_counts.py LOG [--session N] [--all]

Without --all, steps that made no call are left out. A files/read whose reader stopped before
curl saw the end of the answer is not logged, so reads may count low.
"""
import argparse
import re

STEP = re.compile(r'(command: "[^"]*" "(?P<line>.*)"|sftp: opened for writing "(?P<file>.*)")$')
CALL = re.compile(r"ipfs rpc timing: (?P<command>[^:]+): .* call (?P<ms>[0-9.]+) ms$")


def steps_of(lines, session):
    """[(step, [(command, ms)...])] of the chosen session."""
    steps, current, seen = [], None, 0
    for line in lines:
        if "logged in with key" in line:
            seen += 1
            continue
        if seen != session:
            continue
        if match := STEP.search(line):
            current = (match["line"] or "open " + match["file"], [])
            steps.append(current)
        elif (match := CALL.search(line)) and current is not None:
            current[1].append((match["command"], float(match["ms"])))
    return steps


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("log")
    parser.add_argument("--session", type=int, default=1)
    parser.add_argument("--all", action="store_true", help="also steps without calls")
    args = parser.parse_args()
    with open(args.log, errors="replace") as log_file:
        steps = steps_of(log_file.read().splitlines(), args.session)
    total_calls = total_ms = 0
    for step, calls in steps:
        if not calls and not args.all:
            continue
        counts = {}
        for command, _ in calls:
            counts[command] = counts.get(command, 0) + 1
        ms = sum(m for _, m in calls)
        total_calls += len(calls)
        total_ms += ms
        shown = ", ".join(f"{c} {n}" for c, n in counts.items())
        print(f"{len(calls):4d} {ms:8.2f} ms  {step[:90]}\n{'':17}{shown}")
    print(f"{total_calls:4d} {total_ms:8.2f} ms  in {len(steps)} steps")


if __name__ == "__main__":
    main()
