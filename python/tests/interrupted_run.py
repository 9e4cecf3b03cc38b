"""A session that Ctrl-C ends (run by test_interrupt.py): a drive that
went silent keeps reads waiting in the control until SIGINT comes.
Prints the pids of the programs it started and, once interrupted, the
threads left beyond those it had before the session."""
import os
import sys
import time

import tamsel
from tamsel.simulation import Bench


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


stage = sys.argv[1] if len(sys.argv) > 1 else "read"
bench = Bench()
try:
    drive_program = bench.start_canopen_drive(5)
    # What lives as long as the process: the package's Qt thread, and the
    # control library's CANopen master with its port's watcher (the
    # master is process-wide, as hosts share it). A first session starts
    # them.
    with tamsel.connect(bus="sim", node=5):
        pass
    baseline = threads()

    print("pids", *[p.pid for p in bench.programs], flush=True)
    try:
        if stage == "events":
            # Waiting for an event that never comes.
            with tamsel.connect(bus="sim", node=5) as drive:
                drive.control.on_event(lambda event: None)
                print("waiting", flush=True)
                for event in drive.control.events(timeout=None):
                    pass
        else:
            with tamsel.connect(bus="sim", node=5, transfer_timeout=600) as drive:
                drive_program.tell("silent on")
                print("waiting", flush=True)
                while True:
                    try:
                        drive.read(0x6083)
                    except tamsel.Error:
                        pass  # the silent drive's time-out; ask again
    except KeyboardInterrupt:
        # A thread that was told to end may need a moment to be gone from
        # the kernel's list on a loaded machine; one that stays is left.
        deadline = time.monotonic() + 10
        while threads() > baseline and time.monotonic() < deadline:
            time.sleep(0.05)
        print("interrupted, threads left:", threads() - baseline, flush=True)
        if threads() != baseline:
            for task in sorted(os.listdir("/proc/self/task")):
                with open(f"/proc/self/task/{task}/comm") as comm, open(f"/proc/self/task/{task}/wchan") as wchan:
                    print("thread", task, comm.read().strip(), wchan.read().strip(), flush=True)
        raise SystemExit(130)
finally:
    bench.close()
