"""The suite's gate: which results fail the run, and what re-recording the list keeps."""
import pytest

import expectations

LISTED = ("not-yet", "dd is not served")


@pytest.mark.parametrize("result, theirs, listed, fails", [
    ("passed", "passed", None, False),
    ("failed", "passed", None, True),        # a new failure
    ("skipped", "passed", None, True),       # skipped here is not passed
    ("timeout", "passed", LISTED, False),    # an expected failure
    ("passed", "passed", LISTED, True),      # the list must shrink
    ("failed", "failed", None, False),       # OpenSSH fails it too
    ("failed", "failed", LISTED, True),      # a stale entry
    ("passed", "unknown", None, True),       # not in the reference: re-record it
    ("passed", "passed", ("unsteady", "timing"), False),  # either result is taken
    ("failed", "passed", ("unsteady", "timing"), False),
])
def test_verdict(result, theirs, listed, fails):
    assert expectations.verdict(result, theirs, listed)[1] is fails


def test_entries_keep_reasons_drop_passes_and_keep_versions_not_run():
    old = {("t09", "28"): LISTED, ("t09", "30"): LISTED, ("t28", "28"): ("by-design", "perl"),
           ("t40", "30"): ("not-yet", "temporary files"), ("t31", "28"): ("unsteady", "timing")}
    results = {"28": {"t09": ("failed", 1.0), "t28": ("passed", 1.0), "t41": ("skipped", 1.0),
                      "t50": ("failed", 1.0), "t31": ("passed", 1.0)}}
    references = {"28": {"t09": "passed", "t28": "passed", "t41": "passed", "t50": "failed",
                         "t31": "passed"}}
    found = expectations.entries(results, references, old)
    assert found == {
        ("t09", *LISTED): ["28", "30"],
        ("t40", "not-yet", "temporary files"): ["30"],
        ("t41", "not-yet", expectations.UNWRITTEN.format(result="skipped")): ["28"],
        ("t31", "unsteady", "timing"): ["28"],
    }
