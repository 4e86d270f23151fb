"""The module's status block ("RSta"), decoded."""
from __future__ import annotations

import dataclasses
import struct
from typing import Tuple

__all__ = ["Status"]

STATUS_SIZE = 40  # bytes of a layout-1 block


def _dotted(b: bytes) -> str:
    return ".".join(str(x) for x in b)


@dataclasses.dataclass(frozen=True)
class Status:
    """What :meth:`Module.status` returns: the fields of a layout-1 status block.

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
        if len(raw) < STATUS_SIZE or raw[0] != 1:
            return cls(raw=raw, layout=raw[0] if raw else 0)
        uptime, requests, errors, uploads = struct.unpack_from("<4I", raw, 16)
        return cls(
            raw=raw,
            layout=raw[0],
            firmware=(raw[1], raw[2]),
            module_index=raw[3],
            ip=_dotted(raw[4:8]),
            subnet=_dotted(raw[8:12]),
            gateway=_dotted(raw[12:16]),
            uptime_s=uptime,
            requests=requests,
            error_replies=errors,
            uploads=uploads,
            connections=raw[32],
            directions=tuple(raw[33:39]),
            latch_enable=raw[39],
        )

    @property
    def known(self) -> bool:
        """True when the block's layout was understood (layout 1, 40 bytes)."""
        return self.layout == 1 and len(self.raw) >= STATUS_SIZE

    @property
    def firmware_version(self) -> str:
        return f"{self.firmware[0]}.{self.firmware[1]}"

    def __bytes__(self) -> bytes:
        return self.raw
