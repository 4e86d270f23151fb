"""Exceptions raised by the velkor package.

Every failure the C library reports becomes a :class:`VelkorError` carrying the
result code. The subclasses also derive from the built-in exception that fits,
so ``except TimeoutError`` or ``except ConnectionError`` catch them as well.
"""
from __future__ import annotations

from typing import Dict, Optional, Tuple, Type

from ._codes import ERROR_WORD
from ._codes import module_code as _module_code
from ._codes import ResultCode, describe

__all__ = [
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
    "error_for",
]


class VelkorError(Exception):
    """A call into the library failed with result code :attr:`code`.

    ``str()`` gives the code's name and meaning, plus what was being done.
    """

    code: int
    name: str
    sentence: str

    def __init__(self, code: int, action: str = "", detail: str = "", sentence: Optional[str] = None) -> None:
        name, meaning = describe(code)
        self.code = int(code)
        self.name = name
        # What went wrong, when the code's own meaning does not say it.
        self.sentence = meaning if sentence is None else sentence
        self.action = action
        self._detail = detail
        self._sentence = sentence
        text = f"{name} ({code}): {self.sentence}"
        if detail:
            text = f"{text} ({detail})"
        if action:
            text = f"{action}: {text}"
        # One argument only: OSError-derived subclasses would otherwise read
        # the arguments as (errno, strerror).
        super().__init__(text)

    def __reduce__(self):  # type: ignore[override]
        # Rebuild from the code, not from the formatted text (pickle, multiprocessing).
        return (type(self), (self.code, self.action, self._detail, self._sentence))

    @property
    def result(self) -> Optional[ResultCode]:
        """The code as a :class:`ResultCode`, or None when it is not in the table."""
        try:
            return ResultCode(self.code)
        except ValueError:
            return None


class ModuleTimeout(VelkorError, TimeoutError):
    """No complete reply arrived within the time-out (1460); the connection is still up."""


class NotConnected(VelkorError, ConnectionError):
    """The connection to the module has ended (2250). Connect anew."""


class ConnectFailed(VelkorError, ConnectionError):
    """The connection could not be made (1203), or no socket could be created (1222).

    :attr:`reason` says which way it failed: ``"refused or unreachable"``,
    ``"no such host"``, ``"timed out"`` (within ``connect_timeout_ms``; code
    1460), or ``"no socket"``.
    """

    reason: str

    def __init__(self, code: int, action: str = "", detail: str = "", reason: str = "") -> None:
        if not reason:
            reason = {
                ResultCode.ERROR_TIMEOUT: "timed out",
                ResultCode.ERROR_NO_NETWORK: "no socket",
            }.get(int(code), "refused or unreachable")
        self.reason = reason
        super().__init__(code, action, detail)

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.code, self.action, self._detail, self.reason))


class ModuleError(VelkorError):
    """The module refused the request ("_Err", 58); :attr:`module_code` is its own code.

    :attr:`module_name` and :attr:`meaning` say what the code is
    ("out_of_range", "value out of range"); for a code this version does not
    know, the name is empty and the meaning "not a code this version knows".
    (:attr:`name` stays the result code's name, ERROR_BAD_NET_RESP, as for
    every :class:`VelkorError`.)
    """

    module_code: int
    module_name: str
    meaning: str

    def __init__(self, code: int, action: str = "", module_code: int = 0) -> None:
        self.module_code = int(module_code)
        module_name, meaning = _module_code(self.module_code)
        self.module_name, self.meaning = module_name, meaning
        # In Python the module's code is an attribute of the exception, not a
        # last-error value.
        super().__init__(code, action, sentence=f'the module refused the request with "{ERROR_WORD}", '
                                                f'module code {self.module_code} ({meaning})')

    def __reduce__(self):  # type: ignore[override]
        return (type(self), (self.code, self.action, self.module_code))


class InvalidReply(VelkorError):
    """The module's reply was not what the command expects (13) or could not be cut (30).

    Also raised for a read reply of the wrong size: one that answers another
    request. The Module then drops the connection, which was out of step, and
    connects anew on its next call.
    """


class InvalidAddress(VelkorError, ValueError):
    """An address text is not a dotted IPv4 address (487). Nothing was sent."""


class FirmwareNotFound(VelkorError, FileNotFoundError):
    """The firmware file cannot be opened (2). Nothing was sent."""


class InvalidFirmware(VelkorError, ValueError):
    """A data record of the firmware file is not valid Intel HEX (13). Nothing was sent."""


class LibraryNotFound(OSError):
    """The native library (libvelkor.so or VELKOR.dll) could not be loaded."""


class SimulatorError(RuntimeError):
    """velkor-sim could not be started, or refused a control line."""


class InputLineWarning(UserWarning):
    """A write set the output register of lines configured as inputs.

    The module takes such a write, but the lines stay as the outside world
    drives them. :attr:`lines` names them.
    """

    def __init__(self, message: str, lines: Tuple[int, ...] = ()) -> None:
        super().__init__(message)
        self.lines = tuple(lines)


_BY_CODE: Dict[int, Type[VelkorError]] = {
    ResultCode.ERROR_TIMEOUT: ModuleTimeout,
    ResultCode.ERROR_NOT_CONNECTED: NotConnected,
    ResultCode.ERROR_NO_NET_OR_BAD_PATH: ConnectFailed,
    ResultCode.ERROR_NO_NETWORK: ConnectFailed,
    ResultCode.ERROR_INVALID_DATA: InvalidReply,
    ResultCode.ERROR_READ_FAULT: InvalidReply,
    ResultCode.ERROR_INVALID_ADDRESS: InvalidAddress,
    ResultCode.ERROR_FILE_NOT_FOUND: FirmwareNotFound,
}


def error_for(code: int, action: str = "", module_code: int = 0) -> VelkorError:
    """The exception for a nonzero result code (58 needs the module's own code)."""
    if code == ResultCode.ERROR_BAD_NET_RESP:
        return ModuleError(code, action, module_code)
    return _BY_CODE.get(code, VelkorError)(code, action)
