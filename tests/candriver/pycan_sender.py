#!/usr/bin/python3
"""Independent sender on the virtual CAN bus for the client interface tests:
python-can's socketcand interface, as Debian ships it (/usr/bin/python3).

Sends the frames given as ID:DATA (hexadecimal; an X after the identifier
marks an extended frame), prints "sent", then waits for one frame and prints
"got ID DATA" for it (hexadecimal, without the mark) (or "none" after the time-out).
"""
import argparse
import sys

import can


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--channel", default="can0")
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("frames", nargs="*")
    args = ap.parse_args()
    bus = can.Bus(interface="socketcand", host=args.host, port=args.port, channel=args.channel)
    try:
        for text in args.frames:
            ident, _, data = text.partition(":")
            extended = ident.upper().endswith("X")
            ident = int(ident.rstrip("xX"), 16)
            bus.send(can.Message(arbitration_id=ident, is_extended_id=extended, data=bytes.fromhex(data)))
        print("sent", flush=True)
        msg = bus.recv(args.timeout)
        if msg is None:
            print("none", flush=True)
        else:
            # python-can's socketcand interface does not tell standard from
            # extended frames on receipt: the identifier alone is printed.
            print("got %X %s" % (msg.arbitration_id, msg.data.hex()), flush=True)
    finally:
        bus.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
