"""The digital line levels a module reports."""
from __future__ import annotations

from typing import Iterator, List, Optional, Sequence, Tuple, Union, overload

from ._codes import HEADER_CONSTANTS

LINES = HEADER_CONSTANTS["LINE_COUNT"]  # six ports of eight lines
PORTS = HEADER_CONSTANTS["PORT_COUNT"]


class Inputs(Sequence[bool]):
    """Line levels: line ``i`` is bit ``i % 8`` of byte ``i // 8`` (48 lines from six bytes).

    Indexable and iterable as booleans, ``bytes(inputs)`` gives the raw bytes,
    :meth:`port` one port's byte and :attr:`high` the numbers of the lines that
    are set. After :meth:`Module.read_latched`, :attr:`latched` holds the
    latched changes the module reported with the levels.
    """

    __slots__ = ("_data", "latched")

    def __init__(self, data: Union[bytes, bytearray, memoryview], latched: Optional["Inputs"] = None) -> None:
        if isinstance(data, str) or not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"Inputs needs bytes, not {type(data).__name__}")
        self._data = bytes(data)
        self.latched = latched

    def __len__(self) -> int:
        return 8 * len(self._data)

    @overload
    def __getitem__(self, index: int) -> bool: ...

    @overload
    def __getitem__(self, index: slice) -> List[bool]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[bool, List[bool]]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        n = len(self)
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"line index must be an int, not {type(index).__name__}")
        if index < 0:
            index += n
        if not 0 <= index < n:
            raise IndexError(f"line {index} out of range (0 to {n - 1})")
        return bool(self._data[index >> 3] >> (index & 7) & 1)

    def __iter__(self) -> Iterator[bool]:
        for byte in self._data:
            for bit in range(8):
                yield bool(byte >> bit & 1)

    def __bytes__(self) -> bytes:
        return self._data

    def port(self, port: int) -> int:
        """The byte of one port (lines 8*port to 8*port+7)."""
        return self._data[port]

    @property
    def high(self) -> Tuple[int, ...]:
        """The numbers of the lines that are set."""
        return tuple(i for i, on in enumerate(self) if on)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Inputs):
            return self._data == other._data and self.latched == other.latched
        if isinstance(other, (bytes, bytearray)):
            return self._data == other
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._data)

    def _grid(self, title: str) -> List[str]:
        rows = [f"{title}  {self._data.hex(' ') or '(none)'}"]
        if self._data:
            rows.append("        " + " ".join(str(b) for b in range(8)))
        for p, byte in enumerate(self._data):
            first = 8 * p
            cells = " ".join("1" if byte >> b & 1 else "." for b in range(8))
            rows.append(f"  {first:2d}-{first + 7:<2d} {cells}")
        return rows

    def __repr__(self) -> str:
        rows = self._grid(f"<Inputs {len(self)} lines")
        if self.latched is not None:
            rows += self.latched._grid("latched")
        rows[-1] += ">"
        return "\n".join(rows)
