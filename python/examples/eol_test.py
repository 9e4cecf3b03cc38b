#!/usr/bin/python3
"""An end-of-line test of a CANopen drive, written as a JUnit report.

Each check is one test case; the report (JUnit XML, written with Python's
standard library) is what a CI server or a line's quality system reads.

    /usr/bin/python3 python/examples/eol_test.py --junit report.xml [--node 5] [--bus sim]
    /usr/bin/python3 python/examples/eol_test.py --simulate --junit report.xml

--simulate runs the test against the simulated drive of a build (its own
bus and settings, stopped afterwards). The exit code is 0 when every check
passed, 1 when one failed.
"""
import argparse
import os
import sys
import time
import traceback
import xml.etree.ElementTree as ET
from contextlib import ExitStack
from pathlib import Path
from typing import Callable, List, Optional, Tuple

here = Path(__file__).resolve().parent
for build in (os.environ.get("TAMSEL_BUILD"), here.parents[1] / "build" / "release", here.parents[1] / "build" / "debug"):
    if build and (Path(build) / "python" / "tamsel").is_dir():
        sys.path.append(str(Path(build) / "python"))
        break

import tamsel  # noqa: E402

# What the drive of this line must be (the name can be given).
EXPECTED_VENDOR = 0x00000A3C
expected_name = "VPD-480"


class Check:
    def __init__(self, name: str, run: Callable[[tamsel.Drive], Optional[str]]) -> None:
        self.name = name
        self.run = run


def checks() -> List[Check]:
    def identity(d: tamsel.Drive) -> None:
        assert d[0x1008] == expected_name, f"device name {d[0x1008]!r}, not {expected_name!r}"
        assert d[0x1018, 1] == EXPECTED_VENDOR, f"vendor id 0x{d[0x1018, 1]:08X}"

    def write_read_back(d: tamsel.Drive) -> None:
        for value in (1000, 25000, 50000):
            d[0x6083] = value
            assert d[0x6083] == value, f"0x6083 read back {d[0x6083]} after writing {value}"

    def limits(d: tamsel.Drive) -> None:
        assert 0 < d[0x607F] <= 100000, f"max profile velocity {d[0x607F]}"

    def move(d: tamsel.Drive) -> None:
        reached = d.move_to(6000, timeout=60)
        assert abs(reached - 6000) < 1, f"position {reached} after a move to 6000"

    def store(d: tamsel.Drive) -> None:
        d.store()

    return [Check("identity", identity), Check("write and read back", write_read_back),
            Check("limits", limits), Check("move", move), Check("store", store)]


def run(drive: tamsel.Drive) -> List[Tuple[str, float, Optional[Tuple[str, str, str]]]]:
    """(name, seconds, failure) per check; failure is (kind, message, details)."""
    results = []
    for check in checks():
        start = time.monotonic()
        failure = None
        try:
            check.run(drive)
        except AssertionError as e:
            failure = ("failure", str(e), traceback.format_exc())
        except tamsel.Error as e:
            failure = ("error", e.text, traceback.format_exc())
        results.append((check.name, time.monotonic() - start, failure))
    return results


def report(path: Path, suite: str, results) -> None:
    root = ET.Element("testsuites")
    failures = sum(1 for _, _, f in results if f and f[0] == "failure")
    errors = sum(1 for _, _, f in results if f and f[0] == "error")
    total = sum(t for _, t, _ in results)
    element = ET.SubElement(root, "testsuite", name=suite, tests=str(len(results)), failures=str(failures),
                            errors=str(errors), time=f"{total:.3f}",
                            timestamp=time.strftime("%Y-%m-%dT%H:%M:%S"))
    for name, seconds, failure in results:
        case = ET.SubElement(element, "testcase", name=name, classname=suite, time=f"{seconds:.3f}")
        if failure:
            kind, message, details = failure
            ET.SubElement(case, kind, message=message, type=kind).text = details
    ET.indent(root)
    ET.ElementTree(root).write(path, encoding="utf-8", xml_declaration=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--junit", required=True, type=Path, help="the JUnit report to write")
    parser.add_argument("--bus", default="sim", help="the CAN adapter (as tamsel-cli --can takes it)")
    parser.add_argument("--node", type=int, default=5)
    parser.add_argument("--name", default=expected_name, help=f"the expected device name (default {expected_name})")
    parser.add_argument("--simulate", action="store_true", help="against the simulated drive of a build")
    options = parser.parse_args()
    globals()["expected_name"] = options.name
    with ExitStack() as stack:
        if options.simulate:
            from tamsel.simulation import Bench

            bench = stack.enter_context(Bench())
            bench.start_canopen_drive(options.node)
        start = time.monotonic()
        try:
            drive = stack.enter_context(tamsel.connect(bus=options.bus, node=options.node))
        except tamsel.Error as e:
            # A drive that cannot be reached fails the test as a whole.
            results = [("connect", time.monotonic() - start, ("error", e.text, traceback.format_exc()))]
        else:
            results = run(drive)
    report(options.junit, f"end-of-line node {options.node}", results)
    for name, seconds, failure in results:
        print(f"{'FAIL' if failure else 'ok  '} {name} ({seconds:.2f} s){': ' + failure[1] if failure else ''}")
    return 1 if any(f for _, _, f in results) else 0


if __name__ == "__main__":
    sys.exit(main())
