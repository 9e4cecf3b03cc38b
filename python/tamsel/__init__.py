"""Commission and test drives from Python.

The control of the tool, loaded as its hosts load it (install it once with
``tamsel-cli --install``), for scripts:

    import tamsel

    with tamsel.connect(bus="sim", node=5) as drive:
        print(drive[0x6083])          # read from the drive now
        drive[0x6083] = 25000         # write, checked against its type first
        drive.move_to(6000, timeout=60)

``tamsel.Control`` offers every automation and extension method of the
control by its name (``control.GetState()``) or through ``call`` by name
or dispatch id, and its events as callbacks (``on_event``) or as an
iterator (``events``). Failures raise ``tamsel.Error`` with the tool's
error number, its text and, for CANopen transfers, the SDO abort code.
"""
from __future__ import annotations

import atexit
import threading
import traceback
from typing import Any, Callable, Iterator, List, Optional, Tuple

from . import _tamsel
from ._tamsel import Error, Event, __version__

__all__ = ["Control", "Drive", "Error", "Event", "connect", "__version__"]


class Control(_tamsel.Control):
    """The control: every automation and extension method by its name.

    ``control.GetState()`` calls the method of that name; ``call(name or
    dispatch id, *args)`` does the same by name or id. Arguments are int,
    str, bool, float or bytes; results come back as int, str, bool or
    float (None for a method without a result). Closing the control (or
    leaving its ``with`` block) destroys it, and the directory's worker
    with it.
    """

    def __init__(self) -> None:
        super().__init__()
        self._lock = threading.Lock()
        self._callbacks: List[Tuple[Callable[[Event], Any], Optional[str]]] = []
        self._dispatcher: Optional[threading.Thread] = None

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_") or self.closed or not self.has(name):
            raise AttributeError(f"the control has no method {name!r}")

        def method(*args: Any) -> Any:
            return self.call(name, *args)

        method.__name__ = name
        method.__doc__ = f"The control's method {name}."
        return method

    def __dir__(self) -> List[str]:
        names = set(super().__dir__())
        if not self.closed:
            names.update(self.methods())
        return sorted(names)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events fired from now on, in order.

        Each step waits at most ``timeout`` seconds for the next event and
        ends the iteration when none came (None: waits until the control
        closes). The control's thread never waits for a reader.
        """
        return self._events(timeout)

    def on_event(self, callback: Callable[[Event], Any], name: Optional[str] = None) -> None:
        """Calls ``callback(event)`` for every event fired from now on (or only
        those named ``name``), in order, on a thread of the package's own."""
        with self._lock:
            self._callbacks.append((callback, name))
            if self._dispatcher is None:
                events = self._events(None)
                self._dispatcher = threading.Thread(
                    target=self._dispatch, args=(events,), name="tamsel-events", daemon=True
                )
                self._dispatcher.start()

    def _dispatch(self, events: Iterator[Event]) -> None:
        for event in events:
            with self._lock:
                callbacks = list(self._callbacks)
            for callback, name in callbacks:
                if name is None or name == event.name:
                    try:
                        callback(event)
                    except Exception:  # a callback's fault must not end the others
                        traceback.print_exc()

    def close(self) -> None:
        """Destroys the control; its event readers end, its callback thread is joined."""
        super().close()
        dispatcher = self._dispatcher
        if dispatcher is not None and dispatcher is not threading.current_thread():
            dispatcher.join()

    def __enter__(self) -> "Control":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


from ._drive import Drive, connect  # noqa: E402  (Drive needs Control)
from . import simulation  # noqa: E402

# Qt and the control live on a thread of the extension; it ends (every
# control destroyed first) when the interpreter does.
atexit.register(_tamsel._shutdown)
