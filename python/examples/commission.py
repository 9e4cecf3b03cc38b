#!/usr/bin/python3
"""The commissioning run of scripts/commission.sh, in Python.

Starts a virtual CAN bus and a simulated CANopen drive on it in a settings
world of its own, installs the tool's settings, connects (scan, choice of
the node, every value read), shows identity and parameters, writes one
value and reads it back from the drive, has the drive store it, prints a
readable result and stops everything it started, on every way out.

    /usr/bin/python3 python/examples/commission.py [--profidrive]

With --profidrive the drive is the simulated PROFIdrive drive on a
pseudo-terminal at 115200 bit/s: identity, parameters, a write read back,
the drive switched on and off by its control word.

Environment: TAMSEL_BUILD (the build folder; default build/release, else
build/debug), TAMSEL_NODE (node id of the drive, default 5); the package
is found on PYTHONPATH or in the build's python/ folder.
"""
import argparse
import os
import sys
from pathlib import Path

here = Path(__file__).resolve().parent
for build in (os.environ.get("TAMSEL_BUILD"), here.parents[1] / "build" / "release", here.parents[1] / "build" / "debug"):
    if build and (Path(build) / "python" / "tamsel").is_dir():
        sys.path.append(str(Path(build) / "python"))
        break

import tamsel  # noqa: E402
from tamsel.simulation import Bench  # noqa: E402


def row(label: str, value: object) -> None:
    print(f"   {label:<28} {value}")


def canopen(bench: Bench, node: int) -> bool:
    print(f"== starting the simulated drive (node {node})")
    ready = bench.start_canopen_drive(node).first_line()
    print(f"   {ready}")
    print("== connecting: scan, node, directory")
    with tamsel.connect(bus="sim", node=node) as drive:
        control = drive.control
        devices = [control.GetDevice(i) for i in range(control.GetNumberOfDevices())]
        print()
        print("== result")
        row("slaves found:", len(devices))
        row("chosen slave (node id):", drive.node)
        row("identity reported:", ", ".join(control.GetDeviceDiagnostics(node).split()))
        row("status when running:", control.GetStatusText().splitlines()[-1])
        row("objects read:", control.GetNumberOfParameters())
        row("device name (0x1008):", drive[0x1008])
        row("hardware version (0x1009):", drive[0x1009])
        row("vendor id (0x1018:1):", f"0x{drive[0x1018, 1]:08X}")
        row("revision (0x1018:3):", f"0x{drive[0x1018, 3]:08X}")
        row("serial number (0x1018:4):", f"0x{drive[0x1018, 4]:08X}")
        row("0x607F", f"{control.GetParamDescrAsString(0x607F, 1)} = {drive[0x607F]}")
        before = drive[0x6083]
        drive[0x6083] = 25000
        after = drive[0x6083]
        row("0x6083", f"{control.GetParamDescrAsString(0x6083, 1)}: {before} -> written 25000 -> read back {after}")
        drive.store()
        row("store (0x1010:1):", "stored")
        return after == 25000


def profidrive(bench: Bench) -> bool:
    print("== starting the simulated PROFIdrive drive on a pseudo-terminal")
    device = bench.start_profidrive_drive(115200)
    print(f"   {device}")
    print("== connecting")
    with tamsel.connect(serial=device, baud=115200) as drive:
        control = drive.control
        print()
        print("== result")
        row("state reached:", drive.state)
        row("parameters read:", control.GetNumberOfParameters())
        identity = drive[964]
        row(f"P964 {control.GetParamDescrAsString(964, 1)}:", f"{identity[0]} / firmware {identity[1]}")
        row(f"P965 {control.GetParamDescrAsString(965, 1)}:", f"0x{drive[965]:04x}")
        row(f"P922 {control.GetParamDescrAsString(922, 1)}:", drive[922])
        drive[204] = 2000
        after = drive[204]
        row(f"P204 {control.GetParamDescrAsString(204, 1)}:", f"written 2000 -> read back {after}")
        drive.enable()
        row("switched on:", drive.drive_state.strip())
        drive.disable()
        row("switched off:", drive.drive_state.strip())
        return after == 2000


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--profidrive", action="store_true", help="the simulated PROFIdrive drive on a serial link")
    options = parser.parse_args()
    node = int(os.environ.get("TAMSEL_NODE", "5"))
    label = "PROFIdrive" if options.profidrive else "CANopen"
    try:
        print("== starting the virtual CAN bus; installing the tool's settings")
        with Bench() as bench:
            print(f"   bus {bench.hub_address}; settings in {bench.folder}")
            ok = profidrive(bench) if options.profidrive else canopen(bench, node)
    except tamsel.Error as e:
        print(f"== commissioning ({label}): FAILED: {e.text}")
        return 1
    except KeyboardInterrupt:
        print("== commissioning: interrupted")
        return 130
    print(f"== commissioning ({label}): {'OK' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
