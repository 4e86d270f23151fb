"""Result codes of the C library: Windows system error codes, 0 for success.

The tables below are the package's own copies of include/velkor.h and of the
protocol table (the installed package can read neither): protocol-gen writes
them, and a test keeps them equal to what it writes now.
"""
from __future__ import annotations

import enum
from typing import Dict, Tuple

# velkor-generated: begin (protocol-gen writes this region from protocol/velkor_protocol.h)
# (code, name, sentence), in the header's order.
RESULT_TABLE: Tuple[Tuple[int, str, str], ...] = (
    (0, "ERROR_SUCCESS", "the operation completed successfully"),
    (2, "ERROR_FILE_NOT_FOUND", "the firmware file cannot be opened"),
    (5, "ERROR_ACCESS_DENIED", "the firmware file name or contents cannot be read"),
    (6, "ERROR_INVALID_HANDLE", "the handle is null, unreadable or no longer valid"),
    (8, "ERROR_NOT_ENOUGH_MEMORY", "the upload message does not fit in memory"),
    (13, "ERROR_INVALID_DATA", "the reply has an unexpected status word, or the HEX file an invalid data record"),
    (24, "ERROR_BAD_LENGTH", "a size or time-out is 0 or less, or a count is too large for one frame"),
    (30, "ERROR_READ_FAULT", "the reply could not be cut from the received bytes"),
    (58, "ERROR_BAD_NET_RESP", "the module answered \"_Err\"; its own code is the last-error value"),
    (487, "ERROR_INVALID_ADDRESS", "the address text is not one inet_addr accepts"),
    (998, "ERROR_NOACCESS", "the caller's memory cannot be read or written"),
    (1203, "ERROR_NO_NET_OR_BAD_PATH", "the connection cannot be established or the host name does not resolve"),
    (1222, "ERROR_NO_NETWORK", "no socket can be created"),
    (1413, "ERROR_INVALID_INDEX", "the line index is outside 0 to 47"),
    (1460, "ERROR_TIMEOUT", "no complete reply arrived within the time-out"),
    (2250, "ERROR_NOT_CONNECTED", "the connection has ended"),
)

# The module's sizes and the library's defaults, as velkor.h defines them
# (VKR_<name>).
HEADER_CONSTANTS: Dict[str, int] = {
    "BASE_PORT": 51936,  # module k listens on BASE_PORT + k
    "DEFAULT_TIMEOUT_MS": 2000,  # a new connection's reply time-out
    "PORT_INDEX_COUNT": 16,  # port indices 0 to 15
    "LINE_COUNT": 48,  # digital lines of one module
    "PORT_COUNT": 6,  # 8-line ports of one module
    "MAX_DATA_BYTES": 250,  # data bytes of one "WADO" or "WPDO" request
    "MAX_CONFIG_BYTES": 221,  # configuration bytes of one "ChIO" request
    "UPLOAD_TIMEOUT_FACTOR": 2,  # an upload waits this many time-outs
}

# The module's own error codes after "_Err": (code, name, meaning).
MODULE_CODES: Tuple[Tuple[int, str, str], ...] = (
    (1, "unknown_command", "unknown command code"),
    (2, "malformed", "malformed request"),
    (3, "out_of_range", "value out of range"),
    (4, "odd_mask_data", "odd number of mask and data bytes"),
    (32, "upload_sequence", "upload data without \"Upld\""),
    (33, "upload_count", "upload record count differs"),
    (34, "upload_checksum", "upload checksum mismatch"),
    (35, "upload_record", "upload record is not valid Intel HEX data"),
)
UNKNOWN_MODULE_CODE = "not a code this version knows"
ERROR_WORD = "_Err"  # the status word of a refusal

# Command codes by the table's names, and the data bytes of each read's reply.
COMMAND_CODES: Dict[str, str] = {
    "read_status": "RSta",
    "read_inputs": "RADI",
    "read_latched": "RAWL",
    "configure": "ChIO",
    "write_all": "WADO",
    "write_masked": "WPDO",
    "change_ip": "ChIP",
    "change_subnet": "ChSN",
    "change_gateway": "ChGW",
    "change_network": "ChNW",
    "upload_begin": "Upld",
    "upload_data": "UDat",
    "upload_end": "UFin",
}
READ_REPLY_BYTES: Dict[str, int] = {
    "RSta": 40,
    "RADI": 6,
    "RAWL": 12,
}
# velkor-generated: end


class ResultCode(enum.IntEnum):
    """A result code of the C library (the ``VKR_ERROR_*`` values of velkor.h)."""

    ERROR_SUCCESS = 0
    ERROR_FILE_NOT_FOUND = 2
    ERROR_ACCESS_DENIED = 5
    ERROR_INVALID_HANDLE = 6
    ERROR_NOT_ENOUGH_MEMORY = 8
    ERROR_INVALID_DATA = 13
    ERROR_BAD_LENGTH = 24
    ERROR_READ_FAULT = 30
    ERROR_BAD_NET_RESP = 58
    ERROR_INVALID_ADDRESS = 487
    ERROR_NOACCESS = 998
    ERROR_NO_NET_OR_BAD_PATH = 1203
    ERROR_NO_NETWORK = 1222
    ERROR_INVALID_INDEX = 1413
    ERROR_TIMEOUT = 1460
    ERROR_NOT_CONNECTED = 2250

    @property
    def sentence(self) -> str:
        """What the code means, as the C header's table says it."""
        return _SENTENCES[int(self)]


_SENTENCES: Dict[int, str] = {code: text for code, _, text in RESULT_TABLE}


def describe(code: int) -> Tuple[str, str]:
    """Return (name, sentence) for a result code; unknown codes are named UNKNOWN."""
    try:
        rc = ResultCode(code)
    except ValueError:
        return "UNKNOWN", "unknown result code"
    return rc.name, rc.sentence


def module_code(code: int) -> Tuple[str, str]:
    """Return (name, meaning) of a module's own error code (after "_Err").

    A code this package's table does not hold gives ("", "not a code this
    version knows").
    """
    return _MODULE_CODES.get(code, ("", UNKNOWN_MODULE_CODE))


_MODULE_CODES: Dict[int, Tuple[str, str]] = {code: (name, meaning) for code, name, meaning in MODULE_CODES}
