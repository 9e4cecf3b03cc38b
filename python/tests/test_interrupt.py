"""Ctrl-C during a session: the wait in the control ends, the session
closes, and no thread or process of it is left."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).with_name("interrupted_run.py")


def gone(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.parametrize("stage", ["read", "events"])
def test_ctrl_c_leaves_nothing_behind(stage, tmp_path):
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        child = subprocess.Popen([sys.executable, str(SCRIPT), stage], stdout=sink, stderr=subprocess.STDOUT,
                                 cwd=tmp_path)
    try:
        deadline = time.monotonic() + 120
        while "waiting" not in out.read_text() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "waiting" in out.read_text(), out.read_text()
        # Into the wait: the drive took its command by then or soon after;
        # either way the interrupt must end the session.
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        # The waits in the control are bounded by 600 s; the interrupt ends
        # them long before.
        status = child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    text = out.read_text()
    assert status == 130, text
    assert "interrupted, threads left: 0" in text, text
    pids = [int(p) for p in text.split("pids", 1)[1].split("\n", 1)[0].split()]
    assert len(pids) == 2 and all(gone(p) for p in pids), text
