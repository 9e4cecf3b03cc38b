"""The examples in python/examples run as a user runs them."""
from __future__ import annotations

import csv
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from conftest import NODE, SOURCE
from tamsel.simulation import Bench

EXAMPLES = SOURCE / "python" / "examples"


def run(args, cwd: Path, timeout: float = 300) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable] + [str(a) for a in args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("option,lines", [
    ([], ["0x6083", "written 25000 -> read back 25000", "store (0x1010:1):            stored",
          "== commissioning (CANopen): OK"]),
    (["--profidrive"], ["written 2000 -> read back 2000", "switched on:                 SC1: Operation enabled.",
                        "== commissioning (PROFIdrive): OK"]),
])
def test_commission(option, lines, tmp_path):
    done = run([EXAMPLES / "commission.py"] + option, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    for line in lines:
        assert line in done.stdout, done.stdout


def junit(path: Path):
    """The report checked by xmllint against the JUnit form, then read."""
    if shutil.which("xmllint") is None and os.environ.get("CI"):
        pytest.fail("xmllint is missing")
    checked = subprocess.run(["xmllint", "--noout", "--schema", str(Path(__file__).with_name("junit.xsd")),
                              str(path)], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stderr
    suite = ET.parse(path).getroot().find("testsuite")
    return suite, {c.get("name"): c for c in suite.findall("testcase")}


def test_end_of_line_report_passes(tmp_path):
    report = tmp_path / "eol.xml"
    done = run([EXAMPLES / "eol_test.py", "--simulate", "--junit", report], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    suite, cases = junit(report)
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("5", "0", "0")
    assert list(cases) == ["identity", "write and read back", "limits", "move", "store"]
    assert all(not list(c) for c in cases.values())


# A drive that is not what the line expects, or that cannot be read: the
# report names the check that failed and why.
EOL_FAULTS = [
    (["--name", "VPD-481"], [], "identity", "failure", "'VPD-480', not 'VPD-481'", 5),
    ([], ["--abort", "0x6083=0x06010002"], "connect", "error", "0x06010002", 1),
]


@pytest.mark.parametrize("option,knob,case,kind,message,tests", EOL_FAULTS)
def test_end_of_line_report_names_the_failure(option, knob, case, kind, message, tests, tmp_path):
    with Bench() as bench:
        bench.start_canopen_drive(NODE, knob)
        report = tmp_path / "eol.xml"
        done = run([EXAMPLES / "eol_test.py", "--node", NODE, "--junit", report] + option, tmp_path)
    assert done.returncode == 1, done.stdout + done.stderr
    suite, cases = junit(report)
    assert suite.get("tests") == str(tests)
    assert suite.get("failures" if kind == "failure" else "errors") == "1"
    problem = cases[case].find(kind)
    assert problem is not None and message in problem.get("message"), ET.tostring(suite, encoding="unicode")
    assert all(not list(c) for name, c in cases.items() if name != case)


def test_logger_writes_three_objects(tmp_path):
    out = tmp_path / "log.csv"
    done = run([EXAMPLES / "logger.py", "--simulate", "--seconds", "2", "--period", "0.1", "--out", out], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = list(csv.reader(out.open()))
    assert rows[0] == ["time_s", "0x6064", "0x606C", "0x6041"]
    times = [float(r[0]) for r in rows[1:]]
    assert len(times) >= 2 and times == sorted(times) and times[-1] < 2 + 1
    for r in rows[1:]:
        assert len(r) == 4 and all(v.lstrip("-").isdigit() for v in r[1:])
    # The drive moved while it was logged: the position changed.
    assert len({r[1] for r in rows[1:]}) > 1
