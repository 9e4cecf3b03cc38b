#!/usr/bin/python3
"""Independent peer on the virtual CAN bus: python-can's socketcand
interface, as Debian ships it. Run with /usr/bin/python3.

Joins the bus, announces itself with frame 0x7FE, receives COUNT frames of
the first pattern and checks each in order, then sends COUNT frames of the
second pattern in bursts. Prints one summary line and exits 0 only when
nothing was lost or wrong.

With --receive-only it stops after receiving. The summary counts the
interface's complaints about data outside a message ("baddata"), which a
server that writes anything after the last message of a read provokes.

With --joins N it only joins and leaves the bus N times (while others keep
the bus busy) and counts the joins that failed.
"""
import argparse
import logging
import sys
import time

import can

HELLO_ID = 0x7FE


def pattern(i, seed):
    """Frame i of a pattern: dlc 0 to 8, every fourth extended."""
    dlc = i % 9
    extended = i % 4 == 3
    ident = (0x1000000 | i) if extended else (i % 0x7F0)
    data = bytes(((i * seed + k + seed) & 0xFF) for k in range(dlc))
    return ident, extended, data


class Complaints(logging.Handler):
    """Counts the interface's warnings about data outside any message."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.bad_data = 0

    def emit(self, record):
        if record.getMessage().startswith("Bad data"):
            self.bad_data += 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--channel", default="can0")
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("--burst", type=int, default=200)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--joins", type=int, default=0)
    ap.add_argument("--receive-only", action="store_true")
    args = ap.parse_args()

    if args.joins:
        failed = 0
        heard = 0
        for _ in range(args.joins):
            try:
                bus = can.Bus(interface="socketcand", host=args.host, port=args.port,
                              channel=args.channel)
                if bus.recv(args.timeout) is not None:
                    heard += 1
                bus.shutdown()
            except Exception as exc:  # the handshake failed
                failed += 1
                print(f"join failed: {exc}", file=sys.stderr)
        print(f"joins={args.joins} failed={failed} heard={heard}")
        sys.stdout.flush()
        return 0 if failed == 0 else 1

    complaints = Complaints()
    log = logging.getLogger("can.interfaces.socketcand.socketcand")
    log.addHandler(complaints)
    log.propagate = False

    bus = can.Bus(interface="socketcand", host=args.host, port=args.port, channel=args.channel)
    bus.send(can.Message(arbitration_id=HELLO_ID, is_extended_id=False, data=b""))

    received = bad = 0
    first_bad = None
    while received < args.count:
        msg = bus.recv(args.timeout)
        if msg is None:
            break
        ident, _, data = pattern(received, 7)
        if msg.arbitration_id != ident or bytes(msg.data) != data or msg.dlc != len(data):
            bad += 1
            if first_bad is None:
                first_bad = (received, hex(msg.arbitration_id), bytes(msg.data).hex())
        received += 1
    lost = args.count - received

    sent = 0
    if args.receive_only:
        bus.shutdown()
        print(f"received={received} lost={lost} bad={bad} baddata={complaints.bad_data} first_bad={first_bad}")
        sys.stdout.flush()
        return 0 if lost == 0 and bad == 0 else 1

    for start in range(0, args.count, args.burst):
        for i in range(start, min(start + args.burst, args.count)):
            ident, extended, data = pattern(i, 13)
            bus.send(can.Message(arbitration_id=ident, is_extended_id=extended, data=data))
            sent += 1
    bus.shutdown()

    print(f"received={received} lost={lost} bad={bad} sent={sent} baddata={complaints.bad_data} "
          f"first_bad={first_bad}")
    sys.stdout.flush()
    return 0 if lost == 0 and bad == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
