"""velkor: drive Velkor network digital I/O modules from Python.

>>> import velkor
>>> with velkor.connect("192.168.1.50") as m:
...     m.write_line(3, True)
...     print(m.read_inputs())

A thin layer over the C library (libvelkor.so, VELKOR.dll) through ctypes:
every call maps to one library function, failures raise :class:`VelkorError`
subclasses, and :class:`Simulator` runs velkor-sim for tests without hardware
(the pytest plugin's ``velkor_sim`` fixture gives a test one). ``velkor.aio``
has the same calls as coroutines.
"""
from __future__ import annotations

from ._codes import RESULT_TABLE, ResultCode
from ._library import Library, load_library
from .errors import (
    ConnectFailed,
    FirmwareNotFound,
    InputLineWarning,
    InvalidAddress,
    InvalidFirmware,
    InvalidReply,
    LibraryNotFound,
    ModuleError,
    ModuleTimeout,
    NotConnected,
    SimulatorError,
    VelkorError,
)
from .inputs import LINES, Inputs
from .module import BASE_PORT, DEFAULT_TIMEOUT_MS, Module, connect
from .simulator import Simulator, find_simulator
from .status import Status

__version__ = "1.0.0"

__all__ = [
    "connect",
    "Module",
    "Inputs",
    "Status",
    "Simulator",
    "find_simulator",
    "load_library",
    "Library",
    "ResultCode",
    "RESULT_TABLE",
    "VelkorError",
    "ModuleTimeout",
    "NotConnected",
    "ConnectFailed",
    "ModuleError",
    "InvalidReply",
    "InvalidAddress",
    "FirmwareNotFound",
    "InvalidFirmware",
    "LibraryNotFound",
    "SimulatorError",
    "InputLineWarning",
    "BASE_PORT",
    "DEFAULT_TIMEOUT_MS",
    "LINES",
]
