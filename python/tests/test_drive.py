"""Drive sessions against the simulated drives: the commissioning runs,
failures with their codes, dump and load, sessions one after another."""
from __future__ import annotations

import json
import time

import pytest

import tamsel
from conftest import EDS, NODE, threads, threads_down_to


def test_canopen_commissioning(canopen):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        assert (drive.family, drive.bus_interface, drive.node, drive.state) == ("CANopen", 7, NODE, 16)
        assert drive[0x1008] == "VPD-480"
        identity = drive.read("0x1018")
        assert identity[1] == drive[(0x1018, 1)] and identity[4] == drive["identity_object:4"]
        assert drive.read("profile_acceleration") == 50000
        before = drive[0x6083]
        drive[0x6083] = 25000
        # Read back from the drive, not from what the directory holds.
        assert drive.readings(0x6083)[0]["value"] == 25000 != before
        assert drive.control.GetParamValue(0x6083, 0) == 25000
        drive.store()


def test_profidrive_commissioning(bench):
    device = bench.start_profidrive_drive()
    with tamsel.connect(serial=device, baud=115200) as drive:
        assert (drive.family, drive.bus_interface, drive.state) == ("PROFIdrive", 9, 16)
        assert isinstance(drive[964], dict) and len(drive[964]) >= 2
        drive[204] = 2000
        assert drive.read("P204") == 2000
        drive.enable()
        assert "operation" in drive.drive_state.lower()
        drive.disable()


# Values the type check refuses before anything is sent: no abort code.
BAD_WRITES = [
    (0x6083, "fast", "no"),
    (0x6083, -1, "negative"),
    (0x1018, 1, "several elements"),
    ((0x1018, 1), 7, "read-only"),
    ("no_such_object", 1, "no_such_object"),
]


@pytest.mark.parametrize("address,value,why", BAD_WRITES)
def test_values_checked_before_sending(canopen, address, value, why):
    with tamsel.connect(bus="sim", node=NODE, eds=EDS) as drive:
        before = drive[0x6083]
        with pytest.raises(tamsel.Error) as raised:
            drive[address] = value
        assert why in raised.value.text
        assert raised.value.abort_code is None
        assert drive[0x6083] == before


# The drive refuses the transfer: the error carries the drive's abort code.
ABORTS = [0x06010002, 0x06090030, 0x08000022]


def until_refused(drive, refused: bool, timeout: float = 20.0) -> None:
    """Waits until the drive took a run-time command (it tells no one): its
    reads of 0x6083 fail, or succeed again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            drive.read(0x6083)
            if not refused:
                return
        except tamsel.Error:
            if refused:
                return
        time.sleep(0.05)
    pytest.fail("the drive did not take the command")


@pytest.mark.parametrize("code", ABORTS)
def test_sdo_abort_raises_error_with_its_code(canopen, code):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        canopen.drive.tell(f"abort 0x6083=0x{code:08X}")
        until_refused(drive, True)
        for act in (lambda: drive.write(0x6083, 100), lambda: drive.read(0x6083)):
            with pytest.raises(tamsel.Error) as raised:
                act()
            assert raised.value.abort_code == code
            assert f"0x{code:08X}" in raised.value.text
            assert raised.value.number not in (None, 0)
        canopen.drive.tell("abort off")
        until_refused(drive, False)
        drive[0x6083] = 100
        assert drive[0x6083] == 100


def test_dump_and_load_round_trip(canopen, tmp_path):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        dump = drive.dump()
        by_address = {r["address"]: r for r in dump}
        assert by_address["0x6083"]["value"] == 50000
        assert by_address["0x1008"]["value"] == "VPD-480"
        changed = [dict(r, value=12345) if r["address"] == "0x6083" else r for r in dump]
        path = tmp_path / "dump.json"
        path.write_text(json.dumps({"values": changed}))
        report = drive.load(path)
        written = {r["address"]: r["value"] for r in report["written"]}
        assert written["0x6083"] == 12345
        assert not report["refused"]
        assert any(s["address"].startswith("0x1018") for s in report["skipped"])
        assert drive[0x6083] == 12345


def test_load_refuses_a_file_with_bad_values(canopen, tmp_path):
    with tamsel.connect(bus="sim", node=NODE) as drive:
        path = tmp_path / "bad.json"
        path.write_text(json.dumps({"values": [{"address": "0x6083", "object": 0x6083, "subindex": 0,
                                                "value": "fast"}]}))
        with pytest.raises(tamsel.Error, match="nothing was sent"):
            drive.load(path)
        assert drive[0x6083] == 50000


def test_a_node_that_does_not_answer(canopen):
    with tamsel.connect(bus="sim", node=NODE):
        pass
    baseline = threads()
    with pytest.raises(tamsel.Error, match="node 9 did not answer the scan .found: 5."):
        tamsel.connect(bus="sim", node=9)
    assert threads_down_to(baseline) == baseline


def test_sessions_one_after_the_other(canopen):
    after = []
    for value in (1111, 2222, 3333):
        with tamsel.connect(bus="sim", node=NODE) as drive:
            assert drive.state == 16
            drive[0x6083] = value
            assert drive[0x6083] == value
        assert drive.control.closed
        after.append(threads_down_to(after[0]) if after else threads())
    # Each session's threads (the directory's worker among them) ended
    # with it; what the first one started for the process (the Qt thread,
    # the control library's CANopen master) serves the next ones.
    assert after[0] == after[1] == after[2]


def test_closing_ends_a_call_in_progress(canopen):
    # Reads wait for a drive that went silent, one after the other; another
    # thread closes the control meanwhile (its close is delivered inside a
    # read's wait): the read in progress ends, the reader is told the
    # control is closed, nothing is used after it was destroyed.
    import threading

    drive = tamsel.connect(bus="sim", node=NODE, transfer_timeout=600)
    canopen.drive.tell("silent on")
    until_refused(drive, True)
    outcome = []

    def read():
        while True:
            try:
                drive.read(0x6083)
            except tamsel.Error as e:
                if "closed" in e.text:
                    outcome.append(e)
                    return

    reader = threading.Thread(target=read)
    reader.start()
    drive.close()
    reader.join(120)
    assert not reader.is_alive()
    assert outcome and "closed" in outcome[0].text
