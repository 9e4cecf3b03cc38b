"""The drive operations of a session on both families' simulated drives:
each waits for the drive's report, with a bound."""
from __future__ import annotations

import pytest

import tamsel
from conftest import NODE

# family, target of the move, the reference's increments and the position
# the control then shows (the PROFIdrive drive counts 10000 increments a
# millimetre).
MOTION = [
    ("CANopen", 3000.0, 100, 100.0),
    ("PROFIdrive", 10.0, 50000, 5.0),
]


def session(bench, family):
    if family == "CANopen":
        bench.start_canopen_drive(NODE)
        return tamsel.connect(bus="sim", node=NODE)
    return tamsel.connect(serial=bench.start_profidrive_drive(), baud=115200)


@pytest.mark.parametrize("family,target,increments,referenced", MOTION)
def test_drive_operations(bench, family, target, increments, referenced):
    with session(bench, family) as drive:
        assert drive.family == family
        drive.enable()
        start = drive.position
        reached = drive.move_to(target, speed=20, timeout=60)
        # Done means there, within a tenth of the way.
        assert abs(reached - target) <= abs(target - start) / 10
        assert drive.reference(increments, timeout=30) == referenced
        jogged = drive.jog(0.4)
        assert jogged != referenced
        drive.reset_task()
        drive.velocity(20, timeout=30)
        drive.reset_task()
