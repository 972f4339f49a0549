"""What the file mode's results are judged against: the reference's results, recorded against
OpenSSH's sshd (reference-VERSION.txt), and the tests expected to fail here
(expected-failures.txt).

A line of expected-failures.txt: the test's name, the Emacs versions it fails in (28, 30 or
28,30), its kind (by-design: it needs something the server does not have and will not; not-yet:
the server does not serve it yet; unsteady: it passes or fails here from run to run, so either
result is taken) and the reason. Lines starting with # are comments."""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
EXPECTED = HERE / "expected-failures.txt"
KINDS = ("by-design", "not-yet", "unsteady")
UNWRITTEN = "passes on OpenSSH, {result} here: reason not yet written"


def reference_path(version):
    return HERE / f"reference-{version}.txt"


def read_rows(path):
    """{test: (result, seconds)} from a results table."""
    rows = {}
    for line in path.read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            fields = line.split()
            rows[fields[0]] = (" ".join(fields[1:-1]), float(fields[-1]))
    return rows


def read_table(path):
    """{test: result} from a results table."""
    return {test: result for test, (result, _) in read_rows(path).items()}


def read_expected():
    """{(test, version): (kind, reason)}"""
    expected = {}
    if not EXPECTED.exists():
        return expected
    for number, line in enumerate(EXPECTED.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split(None, 3)
        if len(fields) < 4 or fields[2] not in KINDS:
            raise ValueError(f"{EXPECTED}:{number}: want TEST VERSIONS {'|'.join(KINDS)} REASON")
        for version in fields[1].split(","):
            expected[(fields[0], version)] = (fields[2], fields[3])
    return expected


def verdict(result, theirs, listed):
    """How one test's result reads beside OpenSSH's (`theirs`) and its expected-failure entry
    (`listed`, a (kind, reason) pair or None); whether it fails the run."""
    if theirs != "passed":
        if listed:
            return "listed, but not passed on OpenSSH", True
        return f"OpenSSH: {theirs}", theirs == "unknown"
    if listed and listed[0] == "unsteady":
        return f"unsteady ({result})", False
    if result == "passed":
        return ("listed, but passes", True) if listed else ("ok", False)
    return (f"expected ({listed[0]})", False) if listed else ("NOT LISTED", True)


def judge(version, results):
    """Each test's reference result and verdict, and the problems that fail the run."""
    reference = read_table(reference_path(version))
    expected = read_expected()
    judged, problems = {}, []
    for test, (result, _) in results.items():
        theirs = reference.get(test, "unknown")
        text, fails = verdict(result, theirs, expected.get((test, version)))
        if fails:
            problems.append(f"{test}: {result}; {text}")
        judged[test] = (theirs, text)
    return judged, problems


def entries(results, references, old):
    """The expected failures of a run: {(test, kind, reason): [versions]} for every test that
    passes on OpenSSH and not here, with the reason it had (or a note that it has none yet);
    entries of versions the run left out stay as they were."""
    found = {}
    for version, version_results in sorted(results.items()):
        for test, (result, _) in version_results.items():
            if references[version].get(test) == "passed" and result != "passed":
                kind, reason = old.get((test, version),
                                       ("not-yet", UNWRITTEN.format(result=result)))
                found.setdefault((test, kind, reason), []).append(version)
    for (test, version), (kind, reason) in sorted(old.items()):
        versions = found.setdefault((test, kind, reason), [])
        if (version not in results or kind == "unsteady") and version not in versions:
            versions.append(version)
        if not versions:
            del found[(test, kind, reason)]
    return found


def record(results):
    """Rewrites the list from this run's results, keeping its comment lines; by-design entries
    first."""
    references = {version: read_table(reference_path(version)) for version in results}
    found = entries(results, references, read_expected())
    lines = [line for line in EXPECTED.read_text().splitlines() if line.startswith("#")] \
        if EXPECTED.exists() else []
    for kind in KINDS:
        for (test, entry_kind, reason), versions in sorted(found.items()):
            if entry_kind == kind:
                lines.append(f"{test} {','.join(sorted(versions))} {kind} {reason}")
    EXPECTED.write_text("\n".join(lines) + "\n")
