"""Shared fixtures: the native library and velkor-sim from the native build.

ctest passes both by environment (VELKOR_LIBRARY, VELKOR_SIM); run by hand,
the suite falls back to build/native in the source tree.
"""
from __future__ import annotations

import os
import pathlib
import sys
import time
from typing import Callable, Iterator

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "python"))

import velkor  # noqa: E402

try:
    from hypothesis import settings

    # No example database in the source tree; the simulator is fast but not free.
    settings.register_profile("velkor", database=None, deadline=None, max_examples=40)
    settings.load_profile("velkor")
except ImportError:  # the property tests say so themselves
    pass


def _native(var: str, relative: str) -> str:
    path = os.environ.get(var) or str(SOURCE / "build" / "native" / relative)
    if not os.path.isfile(path):
        pytest.exit(f"{var} not set and {path} missing: build the native preset first", returncode=3)
    path = os.path.abspath(path)  # the same file from every working directory
    os.environ[var] = path
    return path


LIBRARY = _native("VELKOR_LIBRARY", "lib/libvelkor.so")
SIM = _native("VELKOR_SIM", "bin/velkor-sim")
HEADER = SOURCE / "include" / "velkor.h"


@pytest.fixture
def sim() -> Iterator[velkor.Simulator]:
    """A fresh simulator with modules 0-3 on its own loopback address."""
    with velkor.Simulator(modules="0-3") as s:
        yield s


@pytest.fixture
def module(sim: velkor.Simulator) -> Iterator[velkor.Module]:
    with sim.connect(0) as m:
        yield m


def wait_until(check: Callable[[], bool], what: str, timeout: float = 10.0) -> None:
    """Poll a condition of another process until it holds, within a generous bound."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)
