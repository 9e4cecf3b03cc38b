"""A bench without hardware: the virtual CAN bus and the simulated drives
of a build, in a settings world of their own.

    with tamsel.simulation.Bench() as bench:
        bench.start_canopen_drive(node=5)
        with tamsel.connect(bus="sim", node=5) as drive:
            ...

The bench makes private settings folders (the user's settings are never
touched), starts ``tamsel-canhub``, installs the tool's settings with
``tamsel-cli --install`` and selects the simulated CAN adapter; every
program it started is stopped when it closes, on every way out.
"""
from __future__ import annotations

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional

_SETTINGS = ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "TAMSEL_REGISTRY", "TAMSEL_WINDIR",
             "TAMSEL_CANHUB", "TAMSEL_SDO_TIMEOUT_MS")


def _end_with_parent() -> None:
    """In the child before it runs the program: it gets SIGTERM when the
    bench's process ends, however that ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def find_build() -> Path:
    """The build folder with bin/ and lib/: TAMSEL_BUILD, else the one this
    package was built in or installed with, else build/release or
    build/debug of the source tree."""
    candidates = []
    if os.environ.get("TAMSEL_BUILD"):
        candidates.append(Path(os.environ["TAMSEL_BUILD"]))
    here = Path(__file__).resolve().parent
    candidates.append(here.parent.parent)  # <build>/python/tamsel
    candidates.append(here.parents[3])  # <prefix>/lib/python3/dist-packages/tamsel
    source = here.parent.parent
    candidates += [source / "build" / "release", source / "build" / "debug"]
    for c in candidates:
        if (c / "bin" / "tamsel-cli").is_file():
            return c.resolve()
    raise RuntimeError("no build with bin/tamsel-cli found; set TAMSEL_BUILD")


class Program:
    """A program of the bench: its output in a file, its first line awaited."""

    def __init__(self, args: List[str], folder: Path, name: str) -> None:
        self.name = name
        self.out = folder / f"{name}.out"
        self.err = folder / f"{name}.err"
        self.control: Optional[Path] = None
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.process = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                            preexec_fn=_end_with_parent)

    @property
    def pid(self) -> int:
        return self.process.pid

    def first_line(self, timeout: float = 30.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.out.read_text(errors="replace")
            if "\n" in text:
                return text.split("\n", 1)[0]
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError(f"{self.name} did not start: {self.err.read_text(errors='replace')}")

    def tell(self, line: str) -> None:
        """Appends a run-time command to the program's control file (a drive
        started with one) and has it carried out at once."""
        if self.control is None:
            raise RuntimeError(f"{self.name} has no control file")
        with open(self.control, "a", encoding="utf-8") as f:
            f.write(line + "\n")
        self.process.send_signal(signal.SIGUSR1)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Bench:
    """Private settings, a virtual CAN bus and simulated drives."""

    def __init__(self, build: Optional[Path] = None, keep: bool = False) -> None:
        self.build = Path(build) if build else find_build()
        self.bin = self.build / "bin"
        self.keep = keep
        self.folder = Path(tempfile.mkdtemp(prefix="tamsel-bench-"))
        self.programs: List[Program] = []
        self._saved: Dict[str, Optional[str]] = {}
        self.hub_address = ""
        try:
            self._settings()
            self._start_hub()
            self._install()
        except BaseException:
            self.close()
            raise

    def _settings(self) -> None:
        for name in _SETTINGS:
            self._saved[name] = os.environ.get(name)
        config = self.folder / "config"
        (config / "tamsel").mkdir(parents=True)
        for name in ("state", "data"):
            (self.folder / name).mkdir()
        os.environ.update(
            XDG_CONFIG_HOME=str(config),
            XDG_STATE_HOME=str(self.folder / "state"),
            XDG_DATA_HOME=str(self.folder / "data"),
            TAMSEL_REGISTRY=str(config / "tamsel" / "registry.reg"),
            TAMSEL_WINDIR=str(config / "tamsel"),
            # The simulated drive on a loaded machine may answer later than a
            # real one.
            TAMSEL_SDO_TIMEOUT_MS=os.environ.get("TAMSEL_SDO_TIMEOUT_MS", "250"),
        )

    def _start_hub(self) -> None:
        hub = self.start("tamsel-canhub", ["--port", "0"])
        port = hub.first_line()
        if not port.isdigit():
            raise RuntimeError(f"the bus did not start: {port}")
        self.hub_address = f"127.0.0.1:{port}/can0"
        os.environ["TAMSEL_CANHUB"] = self.hub_address

    def _install(self) -> None:
        done = subprocess.run([str(self.bin / "tamsel-cli"), "--install"], capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise RuntimeError(f"tamsel-cli --install failed: {done.stdout}{done.stderr}")
        # The simulated PEAK adapter on the bench's bus, unless the
        # installation's profile names a driver already.
        ini = Path(os.environ["TAMSEL_WINDIR"]) / "DUZUVA.INI"
        if not re.search(r"(?im)^Driver=", ini.read_text(errors="replace") if ini.exists() else ""):
            library = self.build / "lib" / "tamsel" / "PCAN_USB.so"  # an installed tree
            if not library.exists():
                library = self.build / "lib" / "PCAN_USB.so"  # a build
            with open(ini, "a", encoding="utf-8") as f:
                f.write(f"[GTALSIM]\nDriver={library}\nBaudrate=1000\n")

    def start(self, program: str, args: List[str]) -> Program:
        """Starts a program of the build's bin/ (stopped with the bench)."""
        p = Program([str(self.bin / program)] + args, self.folder, f"{program}-{len(self.programs)}")
        self.programs.append(p)
        return p

    def start_canopen_drive(self, node: int = 5, extra: Optional[List[str]] = None) -> Program:
        """A simulated CANopen drive on the bench's bus, taking run-time
        commands (Program.tell); waits for its ready line."""
        control = self.folder / f"control-{node}.txt"
        control.write_text("")
        p = self.start("tamsel-simdrive", ["--canopen", "--node", str(node), "--hub", self.hub_address,
                                           "--store", str(self.folder / f"store-{node}.txt"),
                                           "--control", str(control)] + (extra or []))
        p.control = control
        line = p.first_line()
        if "ready" not in line:
            raise RuntimeError(f"the drive did not start: {line}")
        return p

    def start_profidrive_drive(self, baud: int = 115200, extra: Optional[List[str]] = None) -> str:
        """A simulated PROFIdrive drive on a pseudo-terminal; its device path."""
        p = self.start("tamsel-simdrive", ["--profidrive", "--pty", "--baud", str(baud),
                                           "--store", str(self.folder / "pd-store.txt")] + (extra or []))
        line = p.first_line()
        found = re.search(r"PROFIdrive drive on (\S+) at .*ready$", line)
        if not found:
            raise RuntimeError(f"the drive did not start: {line}")
        return found.group(1)

    def close(self) -> None:
        """Stops every program (drives first, then the bus) and puts the
        settings back."""
        for p in reversed(self.programs):
            p.stop()
        self.programs.clear()
        for name, value in self._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        self._saved.clear()
        if not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self) -> "Bench":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
