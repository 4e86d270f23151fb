"""The module's status block ("RSta"), decoded."""
from __future__ import annotations

import dataclasses
import struct
from typing import Any, Dict, Tuple

__all__ = ["Status"]

# velkor-generated: begin (protocol-gen writes this region from protocol/velkor_protocol.h)
STATUS_SIZE = 40  # bytes of a layout-1 block
STATUS_LAYOUT = 1
# (offset, size, name, label, kind)
STATUS_FIELDS: Tuple[Tuple[int, int, str, str, str], ...] = (
    (0, 1, "layout", "layout version", "number"),
    (1, 2, "firmware", "firmware", "version"),
    (3, 1, "module_index", "module index", "number"),
    (4, 4, "ip", "IP address", "address"),
    (8, 4, "subnet", "subnet mask", "address"),
    (12, 4, "gateway", "gateway", "address"),
    (16, 4, "uptime_s", "uptime", "seconds"),
    (20, 4, "requests", "requests received", "number"),
    (24, 4, "error_replies", "\"_Err\" replies", "number"),
    (28, 4, "uploads", "uploads accepted", "number"),
    (32, 1, "connections", "connections open", "saturated"),
    (33, 6, "directions", "directions", "port_bytes"),
    (39, 1, "latch_enable", "latch enable", "port_bits"),
)
# velkor-generated: end


def _dotted(b: bytes) -> str:
    return ".".join(str(x) for x in b)


# How each kind of field reads.
_READERS = {
    "number": lambda b: int.from_bytes(b, "little"),
    "seconds": lambda b: int.from_bytes(b, "little"),
    "saturated": lambda b: b[0],
    "version": lambda b: (b[0], b[1]),
    "address": _dotted,
    "port_bytes": tuple,
    "port_bits": lambda b: b[0],
}


@dataclasses.dataclass(frozen=True)
class Status:
    """What :meth:`Module.status` returns: the fields of a layout-1 status block.

    The attributes after ``raw`` are the protocol table's field names.

    ``raw`` keeps the bytes as the module sent them (``bytes(status)`` gives
    them too); a block of another layout or length has only ``raw`` and
    ``layout`` filled in.
    """

    raw: bytes
    layout: int
    firmware: Tuple[int, int] = (0, 0)  # (major, minor)
    module_index: int = 0
    ip: str = ""
    subnet: str = ""
    gateway: str = ""
    uptime_s: int = 0
    requests: int = 0
    error_replies: int = 0
    uploads: int = 0
    connections: int = 0  # 255: 255 or more
    directions: Tuple[int, ...] = ()  # one byte per port; bit set: an output line
    latch_enable: int = 0  # bit p: port p latches changes

    @classmethod
    def from_bytes(cls, raw: bytes) -> "Status":
        raw = bytes(raw)
        if len(raw) < STATUS_SIZE or raw[0] != STATUS_LAYOUT:
            return cls(raw=raw, layout=raw[0] if raw else 0)
        fields: Dict[str, Any] = {}
        for offset, size, name, _label, kind in STATUS_FIELDS:
            b = raw[offset:offset + size]
            fields[name] = _READERS[kind](b)
        return cls(raw=raw, **fields)

    @property
    def known(self) -> bool:
        """True when the block's layout was understood (layout 1, 40 bytes)."""
        return self.layout == STATUS_LAYOUT and len(self.raw) >= STATUS_SIZE

    @property
    def firmware_version(self) -> str:
        return f"{self.firmware[0]}.{self.firmware[1]}"

    def __bytes__(self) -> bytes:
        return self.raw
