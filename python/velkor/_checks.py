"""What the package judges itself: the size of read replies, and writes to input lines.

The library hands read data on unjudged. Every read reply of a module has a
fixed size; one of another size answers another request (a repeated or a late
reply), and from then on each reply on the connection belongs to the request
before it. :class:`Module` (and so ``velkor.aio``) checks every read with
:func:`reply_size_problem` before decoding it, and drops such a connection.
"""
from __future__ import annotations

from typing import Optional, Sequence, Tuple

from ._codes import READ_REPLY_BYTES

# The data bytes of the reply to each read command, by its code.
READ_SIZES = READ_REPLY_BYTES

OUT_OF_STEP = "the reply is not the one to this request"


def reply_size_problem(command: str, size: int) -> Optional[str]:
    """None when ``size`` is that of the reply to ``command``, else what is wrong."""
    want = READ_SIZES[command]
    if size == want:
        return None
    unit = "byte" if size == 1 else "bytes"
    return (
        f'the reply to "{command}" holds {size} {unit}, not {want}: '
        "it answers another request (the connection is out of step)"
    )


def input_lines(directions: Sequence[int], mask: bytes) -> Tuple[int, ...]:
    """The lines set in ``mask`` whose direction bit is clear (inputs), ascending."""
    return tuple(
        8 * p + b
        for p, (m, d) in enumerate(zip(mask, directions))
        for b in range(8)
        if m >> b & 1 and not d >> b & 1
    )


def input_write_note(lines: Sequence[int]) -> str:
    """What a write to these input lines did ("" for none)."""
    if not lines:
        return ""
    if len(lines) == 1:
        return f"line {lines[0]} is an input: its output register is set, the line stays as the outside world drives it"
    names = ", ".join(str(n) for n in lines[:-1]) + f" and {lines[-1]}"
    return (
        f"lines {names} are inputs: their output registers are set, "
        "the lines stay as the outside world drives them"
    )
