"""Fixtures of the Modbus face's tests: velkor-sim, and the face in front of it.

ctest passes the programs by environment (VELKOR_SIM, VELKOR_MODBUS_HARNESS);
run by hand, the suite falls back to build/native in the source tree.
"""
from __future__ import annotations

import os
import pathlib
import random
import socket
import subprocess
import sys
import threading
import time
from typing import Callable, Iterator, List, Optional, Sequence, Tuple

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(SOURCE / "python"))

import velkor  # noqa: E402
from pymodbus.client import ModbusTcpClient  # noqa: E402


def _program(var: str, relative: str) -> str:
    path = os.environ.get(var) or str(SOURCE / "build" / "native" / relative)
    if not os.path.isfile(path):
        pytest.exit(f"{var} not set and {path} missing: build the native preset first", returncode=3)
    os.environ[var] = os.path.abspath(path)
    return os.environ[var]


SIM = _program("VELKOR_SIM", "bin/velkor-sim")
HARNESS = _program("VELKOR_MODBUS_HARNESS", "bin/velkor-modbus-harness")
POLL_MS = 100
START_TIMEOUT = 10.0


def wait_until(check: Callable[[], bool], what: str, timeout: float) -> None:
    """Poll a condition of another process until it holds, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(0.01)


class Face:
    """The Modbus TCP face serving modules of simulators, on a loopback address of its own."""

    def __init__(
        self,
        modules: Sequence[Tuple[velkor.Simulator, int]],
        *,
        units: Optional[Sequence[int]] = None,
        config_writes: bool = False,
        max_clients: Optional[int] = None,
        idle_timeout: Optional[int] = None,
        allowed: Sequence[str] = (),
    ) -> None:
        self.host = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
        self.port = 1502
        argv = [HARNESS, "--listen", f"{self.host}:{self.port}", "--poll", str(POLL_MS)]
        for i, (sim, index) in enumerate(modules):
            unit = f"@{units[i]}" if units else ""
            argv += ["--module", f"{sim.host}:{index}{unit}"]
        if config_writes:
            argv.append("--config-writes")
        if max_clients is not None:
            argv += ["--max-clients", str(max_clients)]
        if idle_timeout is not None:
            argv += ["--idle-timeout", str(idle_timeout)]
        for net in allowed:
            argv += ["--allow", net]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines: List[str] = []
        ready = threading.Event()

        def read() -> None:
            assert self.proc.stdout is not None
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if line.startswith("modbus listening on"):
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(START_TIMEOUT) or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("the Modbus face did not start: " + "\n".join(self.lines))

    def client(self, **kwargs) -> ModbusTcpClient:
        c = ModbusTcpClient(self.host, port=self.port, timeout=kwargs.pop("timeout", 5), retries=0, **kwargs)
        assert c.connect(), f"cannot connect to {self.host}:{self.port}"
        return c

    def raw(self, timeout: float = 5.0, source: Optional[str] = None) -> socket.socket:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((self.host, self.port))
        return s

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> str:
        """Stops it with SIGTERM; returns what it printed (its metrics come last)."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        return "\n".join(self.lines)

    def metric(self, text: str, name: str) -> float:
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        raise AssertionError(f"no metric {name} in:\n{text}")


@pytest.fixture
def sim() -> Iterator[velkor.Simulator]:
    with velkor.Simulator(modules="0-1") as s:
        yield s


@pytest.fixture
def start_face(sim: velkor.Simulator) -> Iterator[Callable[..., Face]]:
    """Starts faces over modules of `sim` (default: modules 0 and 1 as units 1 and 2)."""
    faces: List[Face] = []

    def start(modules: Optional[Sequence[Tuple[velkor.Simulator, int]]] = None, **kwargs) -> Face:
        face = Face(modules if modules is not None else [(sim, 0), (sim, 1)], **kwargs)
        faces.append(face)
        return face

    yield start
    for face in faces:
        face.stop()
        assert face.proc.returncode == 0, "\n".join(face.lines)


@pytest.fixture
def face(start_face: Callable[..., Face]) -> Face:
    return start_face()


@pytest.fixture
def writable(start_face: Callable[..., Face]) -> Face:
    return start_face(config_writes=True)
