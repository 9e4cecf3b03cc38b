"""The control's events in Python: in the order fired, to every reader,
and never holding up the control."""
from __future__ import annotations

import threading
import time

import tamsel
from conftest import NODE

ITEM = "OnItemStateChanged"


def consecutive(events) -> bool:
    return all(b.sequence == a.sequence + 1 for a, b in zip(events, events[1:]))


def until(events, fits, count: int = 1, bound: float = 60.0):
    """The events a reader gets up to the count-th that fits (at most bound
    seconds)."""
    deadline = time.monotonic() + bound
    out = []
    while time.monotonic() < deadline:
        event = next(events, None)
        if event is None:
            continue
        out.append(event)
        if fits(event):
            count -= 1
            if count == 0:
                return out
    raise AssertionError(f"not heard within {bound} s: {out[-5:]}")


def written(event) -> bool:
    return event.name == ITEM and event.args == (0x6083, 0)


def read_back(event) -> bool:
    return event.name == ITEM and event.args == (0x6083, 2)


def test_events_in_order_to_every_reader(canopen):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        heard = []
        drive.control.on_event(heard.append)
        mine = drive.control.events(timeout=0.2)
        drive[0x6083] = 30000
        assert drive[0x6083] == 30000
        seen = until(mine, read_back)
        assert seen and consecutive(seen)
        items = [tuple(e.args) for e in seen if e.name == ITEM and e.args[0] == 0x6083]
        # Written (state 0), then read back (state 2), in this order.
        assert (0x6083, 0) in items and (0x6083, 2) in items
        assert items.index((0x6083, 0)) < items.index((0x6083, 2))
        # The callback heard the same events in the same order.
        deadline = time.monotonic() + 60
        while (not heard or heard[-1].sequence < seen[-1].sequence) and time.monotonic() < deadline:
            time.sleep(0.01)
        by_sequence = {e.sequence: (e.name, e.args) for e in heard}
        assert [(e.name, e.args) for e in seen] == [by_sequence[e.sequence] for e in seen]
        assert consecutive(heard)


def test_a_slow_reader_never_holds_up_the_control(canopen):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        release = threading.Event()
        heard = []

        def stuck(event):
            # The first event stops the callback thread until released.
            release.wait(120)
            heard.append(event)

        drive.control.on_event(stuck)
        # Transfers wait for the control's events: they go on while the
        # callback thread is stuck.
        for value in (1000, 2000, 3000):
            drive[0x6083] = value
            assert drive[0x6083] == value
        assert not heard
        release.set()
        mine = drive.control.events(timeout=0.2)
        drive[0x6083] = 4000
        last = until(mine, written)[-1].sequence
        drive.close()
        # Closing joined the callback thread after it had everything.
        assert heard and consecutive(heard) and heard[-1].sequence >= last


def test_readers_on_several_threads(canopen):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        results = {}
        ready = threading.Barrier(4)

        def read(name):
            events = drive.control.events(timeout=0.2)
            ready.wait(30)
            results[name] = until(events, written, count=2)

        readers = [threading.Thread(target=read, args=(n,)) for n in range(3)]
        for r in readers:
            r.start()
        ready.wait(30)
        for value in (5000, 6000):
            drive[0x6083] = value
        for r in readers:
            r.join(60)
        assert len(results) == 3
        for events in results.values():
            assert events and consecutive(events)
        # Every reader saw the writes' events in the same order.
        firsts = {tuple((e.sequence, e.name) for e in ev if e.name == ITEM and e.args == (0x6083, 0))
                  for ev in results.values()}
        assert len(firsts) == 1 and len(next(iter(firsts))) == 2
