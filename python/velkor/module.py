"""A connection to one module: :func:`connect` and :class:`Module`."""
from __future__ import annotations

import ctypes
import ipaddress
import operator
import os
import queue
import re
import socket
import threading
import time
import warnings
from typing import Any, Callable, List, Optional, Tuple, Union

from ._codes import COMMAND_CODES, HEADER_CONSTANTS, ResultCode
from ._library import IS_WINDOWS, Library, PathLike, load_library
from ._checks import input_lines, input_write_note, reply_size_problem
from .errors import (
    ConnectFailed,
    InputLineWarning,
    InvalidAddress,
    InvalidFirmware,
    InvalidReply,
    ModuleError,
    NotConnected,
    error_for,
)
from .inputs import LINES, PORTS, Inputs
from .status import Status

__all__ = ["connect", "Module", "BASE_PORT", "DEFAULT_TIMEOUT_MS", "MAX_TIMEOUT_MS"]

BASE_PORT = HEADER_CONSTANTS["BASE_PORT"]  # module k listens on BASE_PORT + k
DEFAULT_TIMEOUT_MS = HEADER_CONSTANTS["DEFAULT_TIMEOUT_MS"]  # a new connection's reply time-out
PORT_INDEX_MAX = HEADER_CONSTANTS["PORT_INDEX_COUNT"] - 1
MAX_TIMEOUT_MS = 2**31 - 1
FRAME_MAX = 255  # content bytes of one frame
DATA_MAX = HEADER_CONSTANTS["MAX_DATA_BYTES"]  # data bytes of one write_all or write_masked request
CONFIG_MAX = HEADER_CONSTANTS["MAX_CONFIG_BYTES"]  # configuration bytes of one configure request
READ_CAPACITY = 250  # the most data bytes one read reply can carry
UPLOAD_TIMEOUT_FACTOR = HEADER_CONSTANTS["UPLOAD_TIMEOUT_FACTOR"]

BytesLike = Union[bytes, bytearray, memoryview]
Address = Union[str, ipaddress.IPv4Address]


def _int(name: str, value: Any, lo: int, hi: int) -> int:
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = operator.index(value)
    if not lo <= number <= hi:
        raise ValueError(f"{name} must be {lo} to {hi}, not {number}")
    return number


def _flag(name: str, value: Any) -> bool:
    if isinstance(value, bool):
        return value
    if isinstance(value, int) and value in (0, 1):
        return bool(value)
    raise TypeError(f"{name} must be True/False (or 1/0), not {value!r}")


def _bytes(name: str, value: Any, lo: int, hi: int) -> bytes:
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if not lo <= len(data) <= hi:
        raise ValueError(f"{name} must hold {lo} to {hi} bytes, not {len(data)}")
    return data


def _buffer(data: bytes) -> "ctypes.Array[ctypes.c_uint8]":
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data)


def _text(name: str, value: Any) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    try:
        data = value.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"{name} must be ASCII text: {value!r}") from None
    if not data or b"\0" in data:
        raise ValueError(f"{name} must be non-empty text without NUL: {value!r}")
    return data


# Four decimal numbers 0-255 without leading zeros. The library reads
# addresses the way inet_addr does, where "010.0.0.3" is octal (8.0.0.3) and
# "10.5" or "10.0.0.5 trailing" pass: only this one spelling goes to it.
_OCTET = r"(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])"
_DOTTED = re.compile(rf"{_OCTET}(?:\.{_OCTET}){{3}}")


def _address(name: str, value: Any) -> bytes:
    """Address text for the module: dotted decimal, checked before anything is sent."""
    if isinstance(value, ipaddress.IPv4Address):
        value = str(value)
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or IPv4Address, not {type(value).__name__}")
    # 255.255.255.255 is inet_addr's failure value: the library refuses it.
    if not _DOTTED.fullmatch(value) or value == "255.255.255.255":
        raise InvalidAddress(
            ResultCode.ERROR_INVALID_ADDRESS,
            f"set_network {name}={value!r}",
            "four decimal numbers 0-255 without leading zeros, not 255.255.255.255",
        )
    return value.encode("ascii")


def _firmware_path(path: Any) -> bytes:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a str or path, not {type(path).__name__}")
    text = os.fspath(path)
    if IS_WINDOWS:
        # The DLL takes an ANSI path and widens it itself.
        data = text if isinstance(text, bytes) else text.encode("mbcs")
    else:
        data = os.fsencode(text)
    if not data or b"\0" in data:
        raise ValueError(f"path must be non-empty and without NUL: {path!r}")
    return data


def _bad_hex_record(path: bytes) -> Optional[bytes]:
    """The first data record the library refuses, or None (read only after a 13)."""
    try:
        with open(path, "rb") as f:
            content = f.read()
    except OSError:
        return None
    hexdigits = set(b"0123456789ABCDEF")
    for line in content.replace(b"\n", b"\r").split(b"\r"):
        if len(line) >= 9 and line[7:9] == b"00":
            if line[:1] != b":" or not set(line[1:]) <= hexdigits:
                return line
    return None


def _wait(done: threading.Event, seconds: Optional[float]) -> bool:
    """Wait for ``done`` in short slices, so that Ctrl+C is seen at once on every system."""
    deadline = None if seconds is None else time.monotonic() + seconds
    while True:
        left = 0.05 if deadline is None else min(0.05, deadline - time.monotonic())
        if left <= 0:
            return done.is_set()
        if done.wait(left):
            return True


def _open(lib: Library, host: bytes, index: int, limit_ms: int, action: str) -> int:
    """VKR_Connect, given up after ``limit_ms`` (the library's own wait is the system's).

    The connect runs on a thread of its own; one given up on (time-out or
    Ctrl+C) closes its handle itself if it ever gets one.
    """
    lock = threading.Lock()
    done = threading.Event()
    outcome: List[Any] = []  # [handle, last error] once connected or failed
    abandoned = [False]

    def run() -> None:
        handle = lib.VKR_Connect(host, index)  # type: ignore[attr-defined]
        err = 0 if handle else lib.last_error()
        with lock:
            if abandoned[0]:
                if handle:
                    lib.VKR_Disconnect(handle)  # type: ignore[attr-defined]
                return
            outcome[:] = [handle, err]
        done.set()

    threading.Thread(target=run, name="velkor connect", daemon=True).start()

    def give_up() -> Optional[List[Any]]:
        with lock:
            if outcome:
                return outcome
            abandoned[0] = True
            return None

    try:
        _wait(done, limit_ms / 1000)
    except BaseException:
        got = give_up()
        if got and got[0]:
            lib.VKR_Disconnect(got[0])  # type: ignore[attr-defined]
        raise
    got = give_up()
    if got is None:
        raise ConnectFailed(ResultCode.ERROR_TIMEOUT, action, f"timed out: no connection within {limit_ms} ms")
    handle, err = got
    if not handle:
        if err == ResultCode.ERROR_NO_NET_OR_BAD_PATH:
            # The library has one code for both; a name that does not resolve is told apart here.
            if not _DOTTED.fullmatch(host.decode("ascii")) and not _resolves(host.decode("ascii")):
                raise ConnectFailed(err, action, f"no such host: cannot resolve {host.decode('ascii')!r}",
                                    reason="no such host")
            raise ConnectFailed(err, action, f"refused or unreachable: nothing answers on port {BASE_PORT + index}")
        raise error_for(err, action)
    return int(handle)


def _resolves(name: str) -> bool:
    try:
        return bool(socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM))
    except (OSError, UnicodeError):
        return False


class _Worker:
    """A thread of a Module's own that makes its library calls for the main thread.

    The main thread then waits on an event, so Ctrl+C (KeyboardInterrupt)
    comes at once instead of after the call's time-out.
    """

    def __init__(self) -> None:
        self._jobs: "queue.SimpleQueue[Any]" = queue.SimpleQueue()
        self._thread = threading.Thread(target=self._serve, name="velkor call", daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while True:
            job = self._jobs.get()
            if job is None:
                return
            job()

    def run(self, fn: Callable[[], Any], interrupt: Callable[[], None]) -> Any:
        done = threading.Event()
        result: List[Any] = []

        def job() -> None:
            try:
                result.append((True, fn()))
            except BaseException as exc:  # handed to the caller
                result.append((False, exc))
            done.set()

        self._jobs.put(job)
        try:
            _wait(done, None)
        except BaseException:
            # Ctrl+C: end the call now, and wait the moment it takes to leave.
            interrupt()
            done.wait()
            raise
        ok, value = result[0]
        if not ok:
            raise value
        return value

    def stop(self) -> None:
        self._jobs.put(None)


class Module:
    """An open connection to one module. Make one with :func:`connect`.

    A context manager: ``with velkor.connect(host) as m:`` closes it on exit.
    Calls on one Module are serialised; give each thread its own Module to
    drive several modules at once (every call releases the GIL while it waits).

    - After a time-out (:class:`ModuleTimeout`) or a reply that is not the
      one to the request (:class:`InvalidReply`, a read reply of the wrong
      size among them) the Module drops its connection and opens a new one
      on its next call, so that a late or repeated reply is never taken as
      another call's answer (a failed reconnect raises).
    - A write to lines configured as inputs is sent, and warns with
      :class:`InputLineWarning`. The directions come from the status block:
      read once per connection before the first write, and kept up to date
      by :meth:`status` and :meth:`configure`.
    - :meth:`close` from another thread is a stop button: a call waiting for
      the module ends at once with :class:`NotConnected`.
    - Ctrl+C during a call raises :class:`KeyboardInterrupt` at once; the
      connection is dropped and the next call opens a new one.
    - A Module belongs to the process that opened it: a forked child never
      uses or closes it (its calls raise :class:`NotConnected`).
    """

    def __init__(
        self,
        library: Library,
        handle: int,
        host: str,
        port_index: int,
        connect_timeout_ms: Optional[int] = None,
    ) -> None:
        self._lib = library
        self._handle: Optional[int] = handle
        self._pid = os.getpid()
        self._calls = threading.Lock()  # one call at a time
        self._state = threading.Lock()  # _handle, _closed, _stale; never held over a wait
        self._closed = False
        self._stale = False  # the connection was dropped: open a new one before the next call
        # The line directions as this connection last saw them: None until
        # read, () when the status block does not tell.
        self._directions: Optional[Tuple[int, ...]] = None
        self._worker: Optional[_Worker] = None
        self._timeout_ms = DEFAULT_TIMEOUT_MS
        self._connect_timeout_ms = connect_timeout_ms
        self.host = host
        self.port_index = port_index

    # -- life cycle ---------------------------------------------------------

    @property
    def port(self) -> int:
        """The module's TCP port, BASE_PORT + port_index."""
        return BASE_PORT + self.port_index

    @property
    def closed(self) -> bool:
        return self._closed

    def _ours(self) -> bool:
        return os.getpid() == self._pid

    def close(self) -> None:
        """Close the connection. Closing again does nothing.

        Safe from any thread: a call waiting for the module on another thread
        ends at once with :class:`NotConnected`. In a forked child it only
        forgets the connection, which belongs to the parent.
        """
        with self._state:
            handle, self._handle = self._handle, None
            self._closed = True
            worker, self._worker = self._worker, None
        if handle is not None and self._ours():
            self._lib.VKR_Disconnect(handle)  # type: ignore[attr-defined]
        if worker is not None and self._ours():
            worker.stop()

    def _drop(self) -> None:
        """End the connection now (a waiting call returns at once); the next call opens a new one."""
        with self._state:
            handle, self._handle = self._handle, None
            self._directions = None  # read anew on the next connection
            if not self._closed:
                self._stale = True
        if handle is not None and self._ours():
            self._lib.VKR_Disconnect(handle)  # type: ignore[attr-defined]

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if not hasattr(self, "_pid") or not self._ours():
            return  # in a forked child: the parent's connection, never closed here
        if self._handle is None:
            worker = self._worker
            if worker is not None:  # dropped after a time-out and never reopened
                worker.stop()
            return
        try:
            warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        except Exception:  # interpreter shutting down
            pass
        self.close()

    def __repr__(self) -> str:
        with self._state:
            if self._closed:
                state = "closed"
            elif self._handle is None:
                state = "reconnecting"  # dropped after a time-out: the next call connects anew
            elif getattr(self, "_ended", False):
                state = "not connected"  # the module ended the connection: calls raise NotConnected
            else:
                state = "open"
        return f"<velkor.Module {self.host} port {self.port} {state}>"

    def _handle_for(self, action: str) -> int:
        """The handle for the next call, reconnecting after a dropped connection."""
        if not self._ours():
            raise NotConnected(
                ResultCode.ERROR_NOT_CONNECTED, action, f"the connection belongs to process {self._pid}, not this one"
            )
        with self._state:
            if self._closed:
                raise ValueError(f"{action}: the module connection is closed")
            if self._handle is not None:
                return self._handle
        limit = self._connect_timeout_ms or self._timeout_ms
        handle = _open(self._lib, self.host.encode("ascii"), self.port_index, limit, f"{action}: reconnect")
        try:
            if self._timeout_ms != DEFAULT_TIMEOUT_MS:
                rc = self._lib.VKR_SetTimeout(handle, self._timeout_ms)  # type: ignore[attr-defined]
                if rc:
                    raise error_for(rc, f"{action}: reconnect")
        except BaseException:
            self._lib.VKR_Disconnect(handle)  # type: ignore[attr-defined]
            raise
        with self._state:
            if not self._closed:
                self._handle, self._stale = handle, False
                return handle
        self._lib.VKR_Disconnect(handle)  # type: ignore[attr-defined]
        raise NotConnected(ResultCode.ERROR_NOT_CONNECTED, action, "closed while reconnecting")

    def _on_worker(self, fn: Callable[[], Any], interrupt: Callable[[], None]) -> Any:
        """Run fn here, or on the worker when this is the main thread (where Ctrl+C arrives)."""
        if threading.current_thread() is not threading.main_thread():
            return fn()
        with self._state:
            if self._worker is None:
                self._worker = _Worker()
            worker = self._worker
        return worker.run(fn, interrupt)

    def _call(
        self, action: str, fn: Callable[..., int], *args: Any, check: Optional[Callable[[], Optional[str]]] = None
    ) -> None:
        """One library call; ``check`` judges a successful call's reply (None: taken)."""
        with self._calls:
            handle = self._handle_for(action)

            def call() -> Tuple[int, int]:
                rc = fn(handle, *args)
                # The module's own code travels in the last-error value; read
                # it on the calling thread before anything else can change it.
                return rc, (self._lib.last_error() if rc == ResultCode.ERROR_BAD_NET_RESP else 0)

            rc, module_code = self._on_worker(call, self._drop)
            if not rc:
                problem = check() if check is not None else None
                if problem is None:
                    return
                # The reply answers another request: the next one's reply
                # would be this one's. Start afresh.
                self._drop()
                raise InvalidReply(ResultCode.ERROR_INVALID_DATA, action, sentence=problem)
            if self._closed and rc in (ResultCode.ERROR_NOT_CONNECTED, ResultCode.ERROR_INVALID_HANDLE):
                raise NotConnected(ResultCode.ERROR_NOT_CONNECTED, action, "closed while the call waited")
            if rc in (ResultCode.ERROR_TIMEOUT, ResultCode.ERROR_INVALID_DATA, ResultCode.ERROR_READ_FAULT):
                # A late reply would be taken by the next call, and a reply
                # that does not fit may be one: start afresh.
                self._drop()
            if rc == ResultCode.ERROR_NOT_CONNECTED:
                self._ended = True
            raise error_for(rc, action, module_code)

    # -- settings -------------------------------------------------------------

    @property
    def timeout_ms(self) -> int:
        """Reply time-out in milliseconds (2000 for a new connection; the upload waits twice as long)."""
        return self._timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: int) -> None:
        ms = _int("timeout_ms", value, 1, MAX_TIMEOUT_MS)
        self._call("set timeout_ms", self._lib.VKR_SetTimeout, ms)  # type: ignore[attr-defined]
        self._timeout_ms = ms

    # -- reads ----------------------------------------------------------------

    def _read(self, action: str, command: str, fn: Callable[..., int], *extra: Any) -> bytes:
        """A read's data bytes, refused (InvalidReply) unless they are as many as ``command`` gets."""
        buf = (ctypes.c_uint8 * READ_CAPACITY)()
        n = ctypes.c_int32(READ_CAPACITY)
        self._call(action, fn, ctypes.byref(n), buf, *extra, check=lambda: reply_size_problem(command, n.value))
        return bytes(buf[: n.value])

    def _status(self, action: str) -> Status:
        status = Status.from_bytes(self._read(action, COMMAND_CODES["read_status"], self._lib.VKR_GetStatus))  # type: ignore[attr-defined]
        self._directions = status.directions if status.known else ()
        return status

    def status(self) -> Status:
        """The module's status block ("RSta"), decoded; ``.raw`` keeps the bytes."""
        return self._status("status")

    def read_inputs(self) -> Inputs:
        """The levels of the 48 lines ("RADI")."""
        return Inputs(self._read("read_inputs", COMMAND_CODES["read_inputs"], self._lib.VKR_DIO_ReadAll))  # type: ignore[attr-defined]

    def read_latched(self, latch: Union[bool, int]) -> Inputs:
        """The levels with the changes latched since the last clearing read ("RAWL").

        ``latch`` (True, or a nonzero byte) tells the module to clear the
        latched changes after reporting them; False (0) keeps them. The result's
        :attr:`Inputs.latched` holds the latched bits.
        """
        if isinstance(latch, bool):
            byte = int(latch)
        else:
            byte = _int("latch", latch, 0, 255)
        data = self._read("read_latched", COMMAND_CODES["read_latched"], self._lib.VKR_CSA_ReadAllWithLatch, byte)  # type: ignore[attr-defined]
        return Inputs(data[:PORTS], Inputs(data[PORTS:]))

    # -- outputs and configuration --------------------------------------------

    def _directions_for(self, action: str) -> Tuple[int, ...]:
        """The line directions, read from the status block when this connection has not yet."""
        if self._directions is None:
            try:
                self._status(f"{action} (reading the line directions)")
            except ModuleError:  # the module does not tell: no notes until the next connection
                self._directions = ()
        return self._directions or ()

    @staticmethod
    def _warn_inputs(directions: Tuple[int, ...], mask: bytes) -> None:
        lines = input_lines(directions, mask)
        if lines:
            warnings.warn(InputLineWarning(input_write_note(lines), lines), stacklevel=3)

    def write_line(self, line: int, on: Union[bool, int]) -> None:
        """Set (``on`` True) or clear one output line, 0 to 47.

        A line configured as an input keeps the level the outside world
        drives; the write sets its output register and warns
        (:class:`InputLineWarning`).
        """
        index = _int("line", line, 0, LINES - 1)
        value = _flag("on", on)
        directions = self._directions_for("write_line")
        self._call("write_line", self._lib.VKR_DIO_Write1, index, int(value))  # type: ignore[attr-defined]
        mask = bytearray(PORTS)
        mask[index >> 3] = 1 << (index & 7)
        self._warn_inputs(directions, bytes(mask))

    def write_all(self, data: BytesLike) -> int:
        """Write the output bytes of ports 0 to len(data)-1 (1 to 250 bytes); returns the module's count.

        Warns (:class:`InputLineWarning`) when a bit set in ``data`` belongs
        to a line configured as an input.
        """
        payload = _bytes("data", data, 1, DATA_MAX)
        directions = self._directions_for("write_all")
        n = ctypes.c_int32(len(payload))
        self._call("write_all", self._lib.VKR_DIO_WriteAll, ctypes.byref(n), _buffer(payload))  # type: ignore[attr-defined]
        self._warn_inputs(directions, payload)
        return n.value

    def write_masked(self, mask: BytesLike, data: BytesLike) -> Tuple[int, int]:
        """Change only the output bits set in ``mask`` to those of ``data``.

        As many bytes of each, at least one, together at most 250. Returns
        the two counts the module reported (both the same byte of its
        reply). Warns (:class:`InputLineWarning`) when the mask names lines
        configured as inputs.
        """
        m = _bytes("mask", mask, 1, DATA_MAX)
        d = _bytes("data", data, 1, DATA_MAX)
        if len(m) != len(d):
            # The module sees one run of bytes and splits it in halves.
            raise ValueError(f"mask and data must hold as many bytes each, not {len(m)} and {len(d)}")
        if len(m) + len(d) > DATA_MAX:
            raise ValueError(f"mask and data must hold at most {DATA_MAX} bytes together, not {len(m) + len(d)}")
        directions = self._directions_for("write_masked")
        nm = ctypes.c_int32(len(m))
        nd = ctypes.c_int32(len(d))
        self._call(
            "write_masked",
            self._lib.VKR_DIO_WriteMasked,  # type: ignore[attr-defined]
            ctypes.byref(nm),
            _buffer(m),
            ctypes.byref(nd),
            _buffer(d),
        )
        self._warn_inputs(directions, m)
        return nm.value, nd.value

    def configure(self, config: BytesLike, port_bits: Union[BytesLike, int]) -> int:
        """Set the line configuration ("ChIO"); returns the module's count.

        ``config`` holds 1 to 221 bytes (on Velkor modules: one direction byte
        per port, bit set for an output). ``port_bits`` holds one bit per
        configuration byte (on Velkor modules: latch enable per port), as
        ceil(len(config)/8) bytes or as an int.
        """
        cfg = _bytes("config", config, 1, CONFIG_MAX)
        width = (len(cfg) + 7) // 8
        if isinstance(port_bits, (bytes, bytearray, memoryview)):
            bits = _bytes("port_bits", port_bits, width, width)
        else:
            bits = _int("port_bits", port_bits, 0, 2 ** (8 * width) - 1).to_bytes(width, "little")
        n = ctypes.c_int32(len(cfg))
        self._call("configure", self._lib.VKR_DIO_Configure, ctypes.byref(n), _buffer(cfg), _buffer(bits))  # type: ignore[attr-defined]
        known = self._directions
        if len(cfg) >= PORTS:
            self._directions = tuple(cfg[:PORTS])
        elif known:
            self._directions = tuple(cfg) + known[len(cfg) :]
        return n.value

    # -- network settings -----------------------------------------------------

    def set_network(
        self, ip: Optional[Address] = None, subnet: Optional[Address] = None, gateway: Optional[Address] = None
    ) -> None:
        """Change the module's IP address, subnet mask and/or gateway (dotted IPv4 text).

        All three together go in one request, which the module takes whole or
        not at all; one or two go one request each, in that order. Every text
        is checked before anything is sent. The connection stays on the old
        address: connect anew to reach the module at a new one.
        """
        given = {k: v for k, v in (("ip", ip), ("subnet", subnet), ("gateway", gateway)) if v is not None}
        if not given:
            raise ValueError("set_network needs ip, subnet or gateway")
        texts = {k: _address(k, v) for k, v in given.items()}
        lib = self._lib
        if len(texts) == 3:
            self._call("set_network", lib.VKR_ChangeNetworking, texts["ip"], texts["subnet"], texts["gateway"])  # type: ignore[attr-defined]
            return
        single = {"ip": lib.VKR_ChangeDeviceIP, "subnet": lib.VKR_ChangeSubnet, "gateway": lib.VKR_ChangeGateway}  # type: ignore[attr-defined]
        for key, text in texts.items():
            self._call(f"set_network {key}", single[key], text)

    # -- firmware and raw frames ----------------------------------------------

    def upload_firmware(self, path: PathLike) -> None:
        """Send an Intel HEX file's data records to the module as one upload.

        Waits for the module's answer for twice :attr:`timeout_ms`. Raises
        :class:`FirmwareNotFound` when the file cannot be opened and
        :class:`InvalidFirmware` when a data record is not ':' followed by
        upper-case hex digits (nothing is sent in either case).
        """
        name = _firmware_path(path)
        try:
            self._call("upload_firmware", self._lib.VKR_UploadFirmwareFile, name)  # type: ignore[attr-defined]
        except InvalidReply as exc:
            bad = _bad_hex_record(name) if exc.code == ResultCode.ERROR_INVALID_DATA else None
            if bad is None:
                raise
            shown = bad[:40].decode("latin-1") + ("..." if len(bad) > 40 else "")
            raise InvalidFirmware(
                exc.code, "upload_firmware", f"record {shown!r} is not ':' followed by upper-case hex digits"
            ) from None

    def raw(self, request: BytesLike, capacity: int = FRAME_MAX) -> bytes:
        """Send ``request`` (command code and payload, at most 255 bytes) as one frame.

        Returns the next reply frame's content, status word included, unjudged
        (an "_Err" reply is returned, not raised), cut to ``capacity`` bytes.
        """
        data = _bytes("request", request, 1, FRAME_MAX)  # an empty frame gets no reply
        cap = _int("capacity", capacity, 1, FRAME_MAX)
        n_in = ctypes.c_int32(len(data))
        out = (ctypes.c_uint8 * cap)()
        n_out = ctypes.c_int32(cap)
        self._call(
            "raw",
            self._lib.VKR_DEB_StrToStr,  # type: ignore[attr-defined]
            ctypes.byref(n_in),
            _buffer(data),
            ctypes.byref(n_out),
            out,
        )
        return bytes(out[: n_out.value])


def _refuse_port_in_host(host: str) -> None:
    """``"host:PORT"``: the port goes in ``port_index``, as the CLI says."""
    name, colon, port = host.rpartition(":")
    if not colon or not port.isdigit() or not name or ":" in name:
        return
    number = int(port[:9])
    if BASE_PORT <= number < BASE_PORT + PORT_INDEX_MAX + 1:
        hint = f"here port_index={number - BASE_PORT}"
    else:
        hint = f"the module ports are {BASE_PORT} to {BASE_PORT + PORT_INDEX_MAX}"
    raise ValueError(
        f"host {host!r} holds a port: give the address alone and the port as "
        f"port_index N for port {BASE_PORT} + N ({hint}): connect({name!r}, port_index=...)"
    )


def connect(
    host: str,
    port_index: int = 0,
    timeout_ms: Optional[int] = None,
    *,
    connect_timeout_ms: Optional[int] = None,
    library: Union[Library, PathLike, None] = None,
) -> Module:
    """Open a connection to the module at ``host`` (dotted IPv4 or host name).

    ``port_index`` 0 to 15 picks TCP port BASE_PORT + port_index. ``timeout_ms``
    sets the reply time-out (default 2000). ``connect_timeout_ms`` bounds the
    connect itself (default: the reply time-out), also when the Module
    reconnects. ``library`` is a :class:`Library` or the path of the native
    library to use; see :func:`load_library`. Raises :class:`ConnectFailed`
    when the connection cannot be made in time.
    """
    name = _text("host", host)
    _refuse_port_in_host(host)
    index = _int("port_index", port_index, 0, PORT_INDEX_MAX)
    ms = None if timeout_ms is None else _int("timeout_ms", timeout_ms, 1, MAX_TIMEOUT_MS)
    limit = None if connect_timeout_ms is None else _int("connect_timeout_ms", connect_timeout_ms, 1, MAX_TIMEOUT_MS)
    lib = library if isinstance(library, Library) else load_library(library)
    action = f"connect to {host} port {BASE_PORT + index}"
    handle = _open(lib, name, index, limit or ms or DEFAULT_TIMEOUT_MS, action)
    module = Module(lib, handle, host, index, limit)
    if ms is not None:
        try:
            module.timeout_ms = ms
        except BaseException:
            module.close()
            raise
    return module
