"""velkor-sim as a child process, for tests and examples without hardware."""
from __future__ import annotations

import collections
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import weakref
from typing import Any, Deque, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from ._library import PACKAGE_NATIVE_DIR, PathLike, checkout_build
from .errors import SimulatorError
from .inputs import LINES, PORTS
from .module import BASE_PORT, PORT_INDEX_MAX, Module, _flag, _int, connect

__all__ = ["Simulator", "find_simulator"]

SIM_FILE = "velkor-sim.exe" if sys.platform == "win32" else "velkor-sim"

_READY = re.compile(r"^listening on (\S+) ports (\S+)(?: control (\S+):(\d+))?\s*$")
_BIND_FAILED = 1  # velkor-sim's exit status when a port cannot be bound
_BYTE_FIELDS = ("direction", "outputs", "inputs", "levels", "latched")


def find_simulator(path: Optional[PathLike] = None) -> str:
    """The velkor-sim executable: ``path``, else ``VELKOR_SIM``, else the package's copy,
    else the source checkout's native build, else PATH."""
    if path is not None:
        places = [("argument", os.fspath(path))]
    elif os.environ.get("VELKOR_SIM"):
        places = [("VELKOR_SIM", os.environ["VELKOR_SIM"])]
    else:
        places = [("package copy", os.path.join(PACKAGE_NATIVE_DIR, SIM_FILE))]
        built = checkout_build("bin", SIM_FILE)
        if built is not None:
            places.append(("this checkout's build", built))
        places.append(("PATH", shutil.which(SIM_FILE)))
    tried = []
    for label, candidate in places:
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
        tried.append(f"  {label}: {candidate or 'not found'}")
    raise SimulatorError("cannot find velkor-sim; looked at:\n" + "\n".join(tried) + "\nPass its path or set VELKOR_SIM.")


def _parse_ports(text: str) -> Tuple[int, ...]:
    modules: List[int] = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        lo = int(first)
        hi = int(last) if last else lo
        modules.extend(p - BASE_PORT for p in range(lo, hi + 1))
    return tuple(modules)


class _Output:
    """velkor-sim's output lines, filled by a reader thread that must not hold the Simulator."""

    def __init__(self) -> None:
        self.lines: Deque[str] = collections.deque(maxlen=10000)
        self.cond = threading.Condition()
        self.eof = False

    def read(self, proc: "subprocess.Popen[str]") -> None:
        assert proc.stdout is not None
        for line in proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()


def _stop(proc: "subprocess.Popen[str]", session: List[Any], reader: threading.Thread) -> None:
    # session: the control connection and its file, closed once
    for item in reversed(session):
        if item is not None:
            try:
                item.close()
            except OSError:
                pass
    session[:] = [None, None]
    if proc.poll() is None:
        proc.terminate()  # SIGTERM: velkor-sim closes its listeners and exits 0
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    reader.join(timeout=5)
    if proc.stdout is not None:
        proc.stdout.close()


class Simulator:
    """Runs ``velkor-sim`` on a free loopback address until :meth:`stop`.

    >>> with velkor.Simulator(modules="0-1") as sim:
    ...     with sim.connect(0) as m:
    ...         sim.set_input(5, True)
    ...         m.read_inputs()[5]
    True

    ``modules`` picks the simulated modules (``"0-3,8"``, a list of indices, or
    a count: ``4`` is modules 0 to 3; default: all sixteen, or the scenario's). ``faults`` are fault specs as on
    velkor-sim's command line (``"silent:module=1"``); ``scenario`` a JSON
    scenario file. ``host`` fixes the listening address (default: a random
    127.x.y.z, chosen again when its ports are taken). ``executable`` is the
    velkor-sim to run (see :func:`find_simulator`); ``args`` extra options.

    The process ends on :meth:`stop`, on leaving the ``with`` block, when the
    object is garbage-collected and at interpreter exit.
    """

    def __init__(
        self,
        modules: Union[str, int, Iterable[int], None] = None,
        *,
        faults: Sequence[str] = (),
        scenario: Optional[PathLike] = None,
        host: Optional[str] = None,
        executable: Optional[PathLike] = None,
        args: Sequence[str] = (),
        start_timeout: float = 10.0,
    ) -> None:
        self.executable = find_simulator(executable)
        options: List[str] = ["--control-port", "0", "--no-stdin"]
        if modules is not None:
            if isinstance(modules, str):
                options += ["--ports", modules]
            elif isinstance(modules, int) and not isinstance(modules, bool):
                count = _int("modules", modules, 1, PORT_INDEX_MAX + 1)
                options += ["--ports", f"0-{count - 1}"]
            else:
                listed = [_int("module", k, 0, PORT_INDEX_MAX) for k in modules]
                if not listed:
                    raise ValueError("modules must name at least one module")
                options += ["--ports", ",".join(map(str, listed))]
        for spec in faults:
            options += ["--fault", str(spec)]
        if scenario is not None:
            options += ["--scenario", os.fspath(scenario)]
        options += [str(a) for a in args]

        self._lock = threading.Lock()
        attempts = 1 if host is not None else 20
        failure = ""
        for _ in range(attempts):
            bind = host or f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
            status, failure = self._start([self.executable, "--bind", bind] + options, start_timeout)
            if status is None:
                return
            if status != _BIND_FAILED:
                break
        raise SimulatorError(f"velkor-sim did not start: {failure}")

    def _start(self, argv: List[str], timeout: float) -> Tuple[Optional[int], str]:
        """Start the process; None when it is ready, else its exit status and its output."""
        out = _Output()
        # A process group of its own: Ctrl+C in the terminal interrupts the
        # script (KeyboardInterrupt), not the simulator under it, which ends
        # with the Simulator object or at interpreter exit.
        group: Dict[str, Any] = (
            {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP}  # type: ignore[attr-defined]
            if sys.platform == "win32"
            else {"start_new_session": True}
        )
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            encoding="utf-8",
            errors="replace",
            **group,
        )
        reader = threading.Thread(target=out.read, args=(proc,), name="velkor-sim output", daemon=True)
        reader.start()
        session: List[Any] = [None, None]
        self._proc = proc
        self._out = out
        self._reader = reader
        self._session = session
        # Ends the process at garbage collection and at interpreter exit too.
        self._finalizer = weakref.finalize(self, _stop, proc, session, reader)

        deadline = time.monotonic() + timeout
        ready = None
        with out.cond:
            while ready is None:
                ready = next((m for m in map(_READY.match, out.lines) if m), None)
                if ready or out.eof:
                    break
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                out.cond.wait(left)
            output = " | ".join(out.lines)
        if ready is None:
            self._finalizer()
            status = proc.returncode if proc.returncode is not None else -1
            return status, output or f"no ready line within {timeout} s"
        self.host = ready.group(1)
        self.modules: Tuple[int, ...] = _parse_ports(ready.group(2))
        self.control_address = (ready.group(3).strip("[]"), int(ready.group(4)))
        session[0] = socket.create_connection(self.control_address, timeout=10)
        session[1] = self._control = session[0].makefile("rw", encoding="utf-8", newline="\n")
        return None, ""

    # -- life cycle -------------------------------------------------------------

    @property
    def pid(self) -> int:
        return self._proc.pid

    @property
    def running(self) -> bool:
        return self._proc.poll() is None

    def stop(self) -> None:
        """End the process (SIGTERM, then kill after 5 s). Stopping again does nothing."""
        self._finalizer()

    close = stop

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        state = "running" if self.running else "stopped"
        return f"<velkor.Simulator {self.host} modules {','.join(map(str, self.modules))} {state}>"

    def output(self) -> List[str]:
        """velkor-sim's output lines so far (the ready line, logs with ``args=["-v"]``)."""
        with self._out.cond:
            return list(self._out.lines)

    # -- modules ----------------------------------------------------------------

    def port(self, module: int = 0) -> int:
        """The TCP port of a module: BASE_PORT + module."""
        return BASE_PORT + _int("module", module, 0, PORT_INDEX_MAX)

    def connect(self, port_index: int = 0, timeout_ms: Optional[int] = None, **kwargs: Any) -> Module:
        """:func:`velkor.connect` to one of the simulated modules."""
        return connect(self.host, port_index, timeout_ms, **kwargs)

    # -- control lines ----------------------------------------------------------

    def control(self, line: str, lines: int = 1) -> List[str]:
        """Send one control line; returns the answer (``lines`` lines).

        Raises :class:`SimulatorError` with velkor-sim's reason when it refuses the line.
        """
        if not isinstance(line, str):
            raise TypeError(f"control line must be a str, not {type(line).__name__}")
        if "\n" in line or "\r" in line:
            raise ValueError("one control line at a time, without line breaks")
        with self._lock:
            if self._session[0] is None:
                raise SimulatorError("the simulator has stopped")
            self._control.write(line + "\n")
            self._control.flush()
            answer = [self._control.readline().rstrip("\n")]
            if answer[0] == "":
                raise SimulatorError(f"velkor-sim closed the control session after {line!r}")
            # The refused line as the caller wrote it: request() adds the "json " prefix.
            shown = line[5:] if line.startswith("json ") else line
            if answer[0].startswith("error:"):
                raise SimulatorError(f"velkor-sim refused {shown!r}: {answer[0][6:].strip()}")
            if answer[0].startswith('{"error":') or answer[0].startswith('{"ok":false'):
                raise SimulatorError(f"velkor-sim refused {shown!r}: {json.loads(answer[0])['error']}")
            answer += [self._control.readline().rstrip("\n") for _ in range(lines - 1)]
            return answer

    @staticmethod
    def _module_suffix(module: Optional[int]) -> str:
        return "" if module is None else f" module {_int('module', module, 0, PORT_INDEX_MAX)}"

    def set_input(self, line: int, on: Union[bool, int], module: Optional[int] = None) -> None:
        """Set one line (0-47) of the input pattern, of one module or of all."""
        value = int(_flag("on", on))
        self.control(f"set input {_int('line', line, 0, LINES - 1)} {value}{self._module_suffix(module)}")

    def set_port(self, port: int, value: int, module: Optional[int] = None) -> None:
        """Set a whole port (0-5) of the input pattern to a byte."""
        self.control(f"set port {_int('port', port, 0, PORTS - 1)} {_int('value', value, 0, 255)}{self._module_suffix(module)}")

    def pattern(self, kind: str, period_ms: Optional[int] = None, module: Optional[int] = None) -> None:
        """Animate the inputs: ``"walk"``, ``"count"``, ``"toggle"``, or ``"static"`` to stop."""
        if kind not in ("static", "walk", "count", "toggle"):
            raise ValueError(f"pattern must be static, walk, count or toggle, not {kind!r}")
        period = "" if period_ms is None else f" {_int('period_ms', period_ms, 1, 3600000)}"
        self.control(f"pattern {kind}{period}{self._module_suffix(module)}")

    def request(self, line: str) -> Dict[str, Any]:
        """Send one control line and return velkor-sim's JSON answer (``{"ok": True, ...}``).

        Raises :class:`SimulatorError` with velkor-sim's reason when it refuses the line.
        """
        answer = json.loads(self.control(f"json {line}")[0])
        return answer  # type: ignore[no-any-return]

    def fault(self, spec: str) -> int:
        """Add a fault, e.g. ``"delay:ms=300"``, ``"silent:module=1"``, ``"error:code=77"``; returns its id."""
        if not isinstance(spec, str) or not spec or any(c.isspace() for c in spec):
            raise ValueError(f"a fault spec is one word such as 'delay:ms=300,module=1', not {spec!r}")
        kind, comma, rest = spec.partition(",")
        if comma and ":" not in kind and "=" not in kind:
            raise ValueError(
                f"fault {spec!r}: a ':' follows the kind, then key=value options split by ','; "
                f"did you mean {kind + ':' + rest!r}?"
            )
        return int(self.request(f"fault {spec}")["fault"]["id"])

    def faults(self, module: Optional[int] = None) -> List[str]:
        """The faults in force (those that reach ``module``, when given), as specs."""
        return [f["spec"] for f in self.request(f"faults{self._module_suffix(module)}")["faults"]]

    def remove_fault(self, fault_id: int) -> None:
        """Remove one fault by the id :meth:`fault` returned."""
        self.control(f"faults remove {_int('fault_id', fault_id, 1, 2**63 - 1)}")

    def clear_faults(self, module: Optional[int] = None) -> None:
        """Remove every fault, or only those limited to ``module``."""
        self.control(f"faults clear{self._module_suffix(module)}")

    def reset(self, module: Optional[int] = None) -> None:
        """Put every module (or one) back to its power-on state, faults included.

        Outputs, inputs, latches, directions, counters and network settings
        return to what they were at start; open connections stay open.
        """
        self.control(f"reset{self._module_suffix(module)}")

    def show(self, module: Optional[int] = None) -> List[str]:
        """velkor-sim's one-line summary of each module (or of one)."""
        count = 1 if module is not None else len(self.modules)
        return self.control(f"show{self._module_suffix(module)}", count)

    def state(self, module: int = 0) -> Dict[str, Any]:
        """One module's state, from velkor-sim's JSON answer to ``show``.

        ``direction``, ``outputs``, ``inputs`` (the input pattern), ``levels``
        (what the module reports) and ``latched`` as six bytes;
        ``latch_enable``, ``period_ms``, ``requests``, ``errors``, ``uploads``,
        ``connections``, ``module`` and ``port`` as ints; ``pattern``, ``ip``,
        ``subnet`` and ``gateway`` as text.
        """
        shown = self.request(f"show{self._module_suffix(module)}")["modules"][0]
        return {key: bytes(value) if key in _BYTE_FIELDS else value for key, value in shown.items()}
