#!/usr/bin/python3
"""Records the frames on a bus of tamsel-canhub through python-can's
socketcand interface, as Debian ships it. Run with /usr/bin/python3.

Prints "ready" once joined, then one line per frame:
"ID RTR DLC HEX" (identifier in hex, RTR 0 or 1, data bytes in hex),
until --seconds have passed or it is terminated."""
import argparse
import logging
import signal
import sys
import time

import can
import can.interfaces.socketcand.socketcand as socketcand_module

# The interface as Debian ships it parses data frames only; remote frames
# ("< rtr ID SEC.USEC DLC >") are taken here as well, so that the guarding
# requests show.
_parse_data_frame = socketcand_module.convert_ascii_message_to_can_message


def _parse_frame(ascii_msg):
    if ascii_msg.startswith("< rtr ") and ascii_msg.endswith(" >"):
        parts = ascii_msg[6:-2].split(" ")
        return can.Message(timestamp=float(parts[1]), arbitration_id=int(parts[0], 16),
                           is_remote_frame=True, dlc=int(parts[2]) if len(parts) > 2 else 0)
    return _parse_data_frame(ascii_msg)


socketcand_module.convert_ascii_message_to_can_message = _parse_frame


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--channel", default="can0")
    p.add_argument("--seconds", type=float, default=120.0)
    args = p.parse_args()
    logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    bus = can.Bus(interface="socketcand", host=args.host, port=args.port, channel=args.channel)
    print("ready", flush=True)
    end = time.monotonic() + args.seconds
    try:
        while not stop and time.monotonic() < end:
            msg = bus.recv(0.2)
            if msg is None:
                continue
            data = bytes(msg.data).hex() if not msg.is_remote_frame else ""
            print(f"{msg.arbitration_id:03X} {int(msg.is_remote_frame)} {msg.dlc} {data}", flush=True)
    finally:
        bus.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
