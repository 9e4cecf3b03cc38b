#!/usr/bin/python3
"""A data logger: three objects of a drive as CSV, read from the drive at
a fixed period for a while (ten seconds unless told otherwise).

    /usr/bin/python3 python/examples/logger.py --out log.csv [--seconds 10] [--period 0.2]
        [--bus sim] [--node 5] [--simulate] [OBJECT ...]

The objects default to the actual position (0x6064), the actual velocity
(0x606C) and the status word (0x6041). --simulate logs the simulated drive
of a build (its own bus and settings, stopped afterwards) while it moves.
"""
import argparse
import csv
import os
import sys
import threading
import time
from contextlib import ExitStack
from pathlib import Path

here = Path(__file__).resolve().parent
for build in (os.environ.get("TAMSEL_BUILD"), here.parents[1] / "build" / "release", here.parents[1] / "build" / "debug"):
    if build and (Path(build) / "python" / "tamsel").is_dir():
        sys.path.append(str(Path(build) / "python"))
        break

import tamsel  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("objects", nargs="*", default=["0x6064", "0x606C", "0x6041"])
    parser.add_argument("--out", required=True, type=Path, help="the CSV file to write")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to log (default 10)")
    parser.add_argument("--period", type=float, default=0.2, help="seconds between two rows (default 0.2)")
    parser.add_argument("--bus", default="sim")
    parser.add_argument("--node", type=int, default=5)
    parser.add_argument("--simulate", action="store_true", help="log the simulated drive while it moves")
    options = parser.parse_args()
    rows = 0
    with ExitStack() as stack:
        if options.simulate:
            from tamsel.simulation import Bench

            stack.enter_context(Bench()).start_canopen_drive(options.node)
        drive = stack.enter_context(tamsel.connect(bus=options.bus, node=options.node))
        if options.simulate:
            # Something to see: the drive moves while it is logged.
            mover = threading.Thread(target=lambda: drive.move_to(20000, speed=5, timeout=120), daemon=True)
            mover.start()
        with open(options.out, "w", newline="", encoding="utf-8") as f:
            out = csv.writer(f)
            out.writerow(["time_s"] + options.objects)
            start = time.monotonic()
            next_row = start
            while time.monotonic() - start < options.seconds:
                values = [drive[o] for o in options.objects]
                out.writerow([f"{time.monotonic() - start:.3f}"] + values)
                rows += 1
                next_row += options.period
                time.sleep(max(0.0, next_row - time.monotonic()))
        if options.simulate:
            drive.halt()
            mover.join(130)
    print(f"{rows} rows of {', '.join(options.objects)} in {options.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
