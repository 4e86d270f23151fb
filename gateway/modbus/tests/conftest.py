"""Fixtures of the Modbus face's tests: velkor-sim, and velkor-gateway in front of it.

ctest passes the programs by environment (VELKOR_SIM, VELKOR_GATEWAY); run by
hand, the suite falls back to build/native in the source tree. The gateway's
broker is a port where nothing listens: the Modbus face does not need one.
"""
from __future__ import annotations

import os
import pathlib
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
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
GATEWAY = _program("VELKOR_GATEWAY", "bin/velkor-gateway")
POLL_MS = 100
TIMEOUT_MS = 1000  # the modules' reply time-out in the gateway
START_TIMEOUT = 10.0


def wait_until(check: Callable[[], bool], what: str, timeout: float) -> None:
    """Poll a condition of another process until it holds, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(0.01)


def gateway_config(host: str, modules: Sequence[Tuple[velkor.Simulator, int]], *, units=None,
                   config_writes: bool = False, modbus_extra: str = "", outputs: str = "") -> str:
    text = [
        "site: mbtest",
        "mqtt: {host: 127.0.0.1, port: 1}   # nothing listens: the Modbus face needs no broker",
        "discovery: false",
        f"poll: {POLL_MS}ms",
        f"timeout: {TIMEOUT_MS}ms",
        f"http: {host}:9108",
        "modbus:",
        f"  listen: {host}:1502",
    ]
    text += [f"  {line}" for line in modbus_extra.splitlines() if line]
    text.append("modules:")
    for i, (sim, index) in enumerate(modules):
        entry = f"  - {{name: m{i}, host: {sim.host}, port_index: {index}, configure: false"
        if units:
            entry += f", modbus_unit: {units[i]}"
        if config_writes:
            entry += ", modbus_config_writes: true"
        text.append(entry + "}")
    return "\n".join(text) + "\n"


class Face:
    """velkor-gateway with its Modbus face on a loopback address of its own, serving modules of simulators."""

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
        extra = []
        if max_clients is not None:
            extra.append(f"max_clients: {max_clients}")
        if idle_timeout is not None:
            extra.append(f"idle_timeout: {idle_timeout}s")
        if allowed:
            extra.append("allowed_clients: [" + ", ".join(allowed) + "]")
        self.dir = tempfile.TemporaryDirectory(prefix="velkor-modbus-")
        self.config = os.path.join(self.dir.name, "gateway.yaml")
        with open(self.config, "w") as f:
            f.write(gateway_config(self.host, modules, units=units, config_writes=config_writes,
                                   modbus_extra="\n".join(extra)))
        self.units = list(units) if units else list(range(1, len(modules) + 1))
        self.proc = subprocess.Popen([GATEWAY, self.config], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.lines: List[str] = []
        ready = threading.Event()

        def read() -> None:
            assert self.proc.stdout is not None
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))
                if "modbus listening on" in line:
                    ready.set()
            ready.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not ready.wait(START_TIMEOUT) or self.proc.poll() is not None:
            self.stop()
            raise AssertionError("the gateway's Modbus face did not start:\n" + "\n".join(self.lines))
        # every module online: its first good read is in
        c = self.client()
        for unit in self.units:
            wait_until(lambda: not c.read_discrete_inputs(0, 1, slave=unit).isError(),
                       f"unit {unit} online", START_TIMEOUT)
        c.close()

    def metrics(self) -> str:
        with urllib.request.urlopen(f"http://{self.host}:9108/metrics", timeout=10) as r:
            return r.read().decode()

    @staticmethod
    def metric(text: str, name: str) -> float:
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        raise AssertionError(f"no metric {name} in:\n{text}")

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
        """Stops it with SIGTERM; returns what it logged."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.dir.cleanup()
        return "\n".join(self.lines)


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
