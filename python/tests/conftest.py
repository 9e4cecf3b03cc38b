"""Fixtures of the package's tests: a bench of the build's own programs
(a virtual CAN bus, simulated drives, private settings) per test."""
from __future__ import annotations

import os
import sys
import time
from pathlib import Path
from typing import Iterator

import pytest

import tamsel
from tamsel.simulation import Bench

NODE = 5
SOURCE = Path(os.environ.get("TAMSEL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EDS = SOURCE / "sim" / "devices" / "eds" / "VPD-480.eds"


def threads() -> int:
    """The threads of this process, as the kernel counts them."""
    return len(os.listdir("/proc/self/task"))


def threads_down_to(count: int, bound: float = 10.0) -> int:
    """The threads once no more than count are left (a thread told to end
    may need a moment to be gone on a loaded machine), at most bound
    seconds later."""
    deadline = time.monotonic() + bound
    while threads() > count and time.monotonic() < deadline:
        time.sleep(0.05)
    return threads()


@pytest.fixture
def bench() -> Iterator[Bench]:
    with Bench() as b:
        yield b


@pytest.fixture
def canopen(bench: Bench) -> Iterator[Bench]:
    """A bench with the simulated CANopen drive at node 5 (bench.drive)."""
    bench.drive = bench.start_canopen_drive(NODE)
    yield bench
