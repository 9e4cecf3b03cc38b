"""A drive session: one control, one bus, one drive in the running state."""
from __future__ import annotations

import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

from . import _tamsel
from ._tamsel import Error, Event

Address = Union[int, str, Tuple[int, int]]
Value = Union[int, float, bool, str, bytes]

# Types whose values the tool writes as hexadecimal bytes.
_BYTE_TYPES = {"OCTET_STRING", "UNICODE_STRING", "TIME_OF_DAY", "TIME_DIFFERENCE", "DOMAIN"}

# The drive states the control reports (OnNewDriveState, GetDriveState).
DRIVE_OPERATION_ENABLED = 2
DRIVE_TASK_DONE = 6
DRIVE_VELOCITY_MODE = 7
DRIVE_ERROR = 8
# The PROFIdrive state machine's report of the speed control mode running.
PROFIDRIVE_SPEED_CONTROL = 24


def _python_value(reading: Dict[str, Any]) -> Value:
    value = reading["value"]
    if reading.get("type") in _BYTE_TYPES and isinstance(value, str):
        return bytes.fromhex(value)
    return value


def _text(value: Value) -> str:
    """A value as the values library reads it from a command line."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (int, str)):
        return str(value)
    raise TypeError(f"a value is int, float, bool, str or bytes, not {type(value).__name__}")


class Drive:
    """A drive in the running state (16), reached through its own control.

    ``drive[0x6083]`` reads an object from the drive now, ``drive[0x6083] =
    25000`` writes it (checked against the object's type before anything is
    sent); keys are a number (a CANopen index or a PROFIdrive parameter
    number), an ``(index, subindex)`` pair or an address text as
    ``tamsel-cli`` takes it ("0x1018:4", "P930", "profile_acceleration").
    Every wait is bounded; a failure raises ``tamsel.Error``.
    """

    def __init__(self, control: "Control", info: Dict[str, Any]) -> None:
        self.control = control
        self.family: str = info.get("family", "")
        self.bus_interface: int = info.get("bus_interface", 0)
        self.node: Optional[int] = info.get("node")

    # ----- values -----

    def address(self, key: Address) -> str:
        """The address text of a key."""
        canopen = self.family == "CANopen"
        if isinstance(key, bool):
            raise TypeError("an address is a number, a pair or a text")
        if isinstance(key, int):
            return f"0x{key:04X}" if canopen else f"P{key}"
        if isinstance(key, tuple) and len(key) == 2:
            number, sub = key
            return f"0x{number:04X}:{sub}" if canopen else f"P{number}.{sub}"
        if isinstance(key, str):
            return key
        raise TypeError("an address is a number, a pair or a text")

    def readings(self, key: Address) -> List[Dict[str, Any]]:
        """Reads the elements an address names from the drive now: one dict each
        (address, object, subindex, name, subname, type, access, value)."""
        return self.control._read(self.address(key))

    def read(self, key: Address) -> Union[Value, Dict[int, Value]]:
        """The value of one element, or {subindex: value} of every element of an
        object that has several, read from the drive now."""
        readings = self.readings(key)
        if len(readings) == 1:
            return _python_value(readings[0])
        return {r.get("subindex", 0): _python_value(r) for r in readings}

    def write(self, key: Address, value: Value) -> Dict[str, Any]:
        """Writes one element and waits until the drive took it; the reading written."""
        return self.control._write(self.address(key), _text(value))

    def __getitem__(self, key: Address) -> Union[Value, Dict[int, Value]]:
        return self.read(key)

    def __setitem__(self, key: Address, value: Value) -> None:
        self.write(key, value)

    def dump(self) -> List[Dict[str, Any]]:
        """Every element the directory holds, in its order, as readings."""
        return self.control._dump()

    def load(self, path: str) -> Dict[str, Any]:
        """Loads a directory file (XML, DCF or the JSON of a dump) into the drive:
        a report with the elements written, skipped and refused."""
        return self.control._load(str(path))

    # ----- the drive -----

    @property
    def state(self) -> int:
        """The directory's state (16: running)."""
        return self.control.call("GetState")

    @property
    def position(self) -> float:
        """The drive's actual position."""
        return self.control.call("GetDrivePositionActualValue")

    @property
    def drive_state(self) -> str:
        """The drive's state as text."""
        return self.control.call("GetDriveStateAsString")

    def _await(self, events: Iterator[Event], fits: Callable[[Event], bool], timeout: float, what: str) -> Event:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            event = next(events, None)
            if event is None:
                continue
            if event.name == "OnNewDriveState" and event.args and event.args[0] == DRIVE_ERROR:
                raise _error(f"{what}: the drive reported an error ({self.drive_state.strip()})")
            if fits(event):
                return event
        raise _error(f"{what}: not done within {timeout:g} s ({self.drive_state.strip()})")

    def _events(self) -> Iterator[Event]:
        return self.control.events(timeout=0.1)

    def enable(self, timeout: float = 10.0) -> None:
        """Makes the drive ready for operation.

        A PROFIdrive drive is switched on and its operation enabled by its
        control word (P967), each step awaited by the state machine's
        report. A CANopen drive's control word is the master's process
        data, which enables the drive for each task itself: a pending fault
        is acknowledged.
        """
        if self.family == "CANopen":
            if self.control.call("GetDriveState") == DRIVE_ERROR:
                self.control.call("AcknowledgeDriveFault")
            return
        self._control_steps(((0x0406, 3), (0x0407, 4), (0x040F, 12)), timeout, "enable")

    def disable(self, timeout: float = 10.0) -> None:
        """Disables a PROFIdrive drive's operation and switches it off (ready to
        switch on); a CANopen drive is halted."""
        if self.family == "CANopen":
            self.halt()
            return
        self._control_steps(((0x0407, 4), (0x0406, 3)), timeout, "disable")

    def _control_steps(self, steps: Tuple[Tuple[int, int], ...], timeout: float, what: str) -> None:
        for word, info in steps:
            events = self._events()
            self.write(967, word)
            self._await(
                events,
                lambda e, info=info: e.name == "OnNewDriveStateMachineInfo" and e.args[0] == info,
                timeout,
                f"{what} (control word 0x{word:04X})",
            )

    def move_to(
        self,
        position: float,
        speed: int = 20,
        acceleration: int = 10,
        deceleration: int = 10,
        timeout: float = 60.0,
    ) -> float:
        """Moves to a position (speed and ramps in percent of the drive's limits)
        and waits until the traversing task is done; the position reached."""
        self.control.call("SetDriveSpeed", speed)
        self.control.call("SetDriveAcceleration", acceleration)
        self.control.call("SetDriveDeceleration", deceleration)
        self.control.call("SetDriveTargetPosition", float(position))
        events = self._events()
        self.control.call("StartDriveTraversingTask")
        self._await(
            events,
            lambda e: e.name == "OnNewDriveState" and e.args[0] == DRIVE_TASK_DONE,
            timeout,
            f"move to {position}",
        )
        return self.position

    def reference(self, position: int = 0, timeout: float = 30.0) -> float:
        """Runs the drive's referencing, setting its position to ``position``
        (in the drive's own increments); the position afterwards, in the
        unit the control shows."""
        events = self._events()
        before = self.position
        self.control.call("DriveDoReferencing", int(position))
        if self.family == "CANopen":
            # The CANopen drive takes the new position at once and reports
            # no state for it.
            deadline = time.monotonic() + timeout
            while self.position == before and self.position != float(position):
                if time.monotonic() > deadline:
                    raise _error(f"reference: the position stayed {before} for {timeout:g} s")
                time.sleep(0.02)
            return self.position
        self._await(
            events,
            lambda e: e.name == "OnNewDriveState" and e.args[0] == DRIVE_OPERATION_ENABLED,
            timeout,
            "reference",
        )
        return self.position

    def jog(self, seconds: float, direction: int = 0) -> float:
        """Jogs for a while (direction 0 forward, 1 backward), then stops; the
        position afterwards."""
        self.control.call("SetDriveJogging", 1, direction)
        try:
            time.sleep(max(seconds, 0.0))
        finally:
            self.control.call("SetDriveJogging", 0, direction)
        return self.position

    def velocity(self, percent: float, timeout: float = 30.0) -> None:
        """Runs the drive in velocity mode at a percentage of its maximum speed
        and waits until the state machine reports it running."""
        events = self._events()
        self.control.call("SetDrivePVTargetSpeed", float(percent))
        self.control.call("SetDrivePVTargetSpeed", -1.0)
        self._await(
            events,
            lambda e: (e.name == "OnNewDriveState" and e.args[0] == DRIVE_VELOCITY_MODE)
            or (e.name == "OnNewDriveStateMachineInfo" and e.args[0] == PROFIDRIVE_SPEED_CONTROL),
            timeout,
            f"velocity {percent}%",
        )

    def halt(self) -> None:
        """Stops the drive's motion."""
        self.control.call("HaltDrive")

    def reset_task(self) -> None:
        """Ends the drive's task (as the positioning page's reset)."""
        self.control.call("ResetDriveTask")

    def store(self) -> None:
        """Makes the drive keep its parameters across a power cycle."""
        self.control.answer("ok")
        result = self.control.call("StoreParameters")
        if result != 0:
            raise _error(f"storing the parameters failed ({result}): {self.control.call('GetStatusText')}", result)

    # ----- the session -----

    def close(self) -> None:
        """Ends the session: the control is destroyed, the directory's worker ends."""
        self.control.close()

    def __enter__(self) -> "Drive":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _error(text: str, number: Optional[int] = None) -> Error:
    error = Error(text)
    error.text = text
    error.number = number
    error.abort_code = None
    return error


def connect(
    bus: Optional[str] = None,
    node: Optional[int] = None,
    *,
    serial: Optional[str] = None,
    baud: Optional[int] = None,
    card: bool = False,
    profibus: Optional[int] = None,
    bitrate: Optional[int] = None,
    eds: Optional[str] = None,
    scan_timeout: float = 60.0,
    startup_timeout: float = 180.0,
    transfer_timeout: float = 15.0,
) -> Drive:
    """Starts a session with one drive: a new control, the bus started, the
    node found by a scan and chosen, the directory read (state 16).

    bus: a CAN adapter as ``tamsel-cli --can`` takes it ("sim",
    "socketcan:can0", "socketcand:HOST:PORT/BUS", an adapter library);
    card=True: the CANopen master card; serial (with baud): a PROFIdrive
    drive on a serial device; profibus=2 or 3: a PROFIdrive slave on
    PROFIBUS. None of them: the bus the settings remember. node: the node
    id (or PROFIBUS address); eds: the CANopen data sheet (else found by
    the device's name). Time-outs in seconds.
    """
    from . import Control

    options = _tamsel.LinkOptions()
    options.can = bus or ""
    options.card = card
    options.serial = serial or ""
    options.baud = baud or 0
    options.profibus = profibus or 0
    options.node = node
    options.bitrate = bitrate
    options.eds = str(eds) if eds else ""
    options.scan_ms = int(scan_timeout * 1000)
    options.startup_ms = int(startup_timeout * 1000)
    options.transfer_ms = int(transfer_timeout * 1000)
    control = Control()
    try:
        control._link(options)
        return Drive(control, control._link_info())
    except BaseException:
        control.close()
        raise
