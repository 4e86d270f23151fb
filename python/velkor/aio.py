"""velkor for asyncio: :func:`connect` and :class:`AsyncModule`.

>>> async with await velkor.aio.connect(host) as m:
...     inputs = await m.read_inputs()

Each AsyncModule makes its calls in order on a worker thread of its own, so
the event loop never waits for a module. Cancelling a coroutine that waits
for the module (``task.cancel()``, ``asyncio.wait_for``) is the stop button:
the connection is dropped at once and the next call opens a new one.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import threading
from typing import Any, Callable, Optional, Tuple, TypeVar, Union

from . import module as _module
from ._library import Library, PathLike
from .inputs import Inputs
from .module import Address, BytesLike, Module
from .status import Status

__all__ = ["connect", "AsyncModule"]

T = TypeVar("T")


class AsyncModule:
    """A :class:`velkor.Module` whose calls are coroutines. Make one with :func:`connect`."""

    def __init__(self, module: Module) -> None:
        self.module = module
        self._executor = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="velkor-aio")
        self._running: Optional[object] = None  # the call on the worker now
        self._lock = threading.Lock()

    async def _run(self, fn: Callable[..., T], *args: Any) -> T:
        token = object()

        def job() -> T:
            with self._lock:
                self._running = token
            try:
                return fn(*args)
            finally:
                with self._lock:
                    self._running = None

        loop = asyncio.get_running_loop()
        future = loop.run_in_executor(self._executor, job)
        try:
            return await future
        except asyncio.CancelledError:
            # Only this call is interrupted, not one queued before it.
            with self._lock:
                mine = self._running is token
            if mine:
                self.module._drop()
            raise

    # -- life cycle -------------------------------------------------------------

    @property
    def host(self) -> str:
        """The module's address or host name, as given to :func:`connect`."""
        return self.module.host

    @property
    def port_index(self) -> int:
        """The port index 0 to 15: TCP port :data:`velkor.BASE_PORT` + port_index."""
        return self.module.port_index

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called."""
        return self.module.closed

    async def close(self) -> None:
        """Close the connection; a call waiting on it ends at once with NotConnected."""
        self.module.close()
        await asyncio.get_running_loop().run_in_executor(None, functools.partial(self._executor.shutdown, wait=True))

    async def __aenter__(self) -> "AsyncModule":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<velkor.aio.AsyncModule {self.module!r}>"

    # -- the calls ----------------------------------------------------------------

    async def set_timeout(self, ms: int) -> None:
        def set_it() -> None:
            self.module.timeout_ms = ms

        await self._run(set_it)

    @property
    def timeout_ms(self) -> int:
        return self.module.timeout_ms

    async def status(self) -> Status:
        return await self._run(self.module.status)

    async def read_inputs(self) -> Inputs:
        return await self._run(self.module.read_inputs)

    async def read_latched(self, latch: Union[bool, int]) -> Inputs:
        return await self._run(self.module.read_latched, latch)

    async def write_line(self, line: int, on: Union[bool, int]) -> None:
        await self._run(self.module.write_line, line, on)

    async def write_all(self, data: BytesLike) -> int:
        return await self._run(self.module.write_all, data)

    async def write_masked(self, mask: BytesLike, data: BytesLike) -> Tuple[int, int]:
        return await self._run(self.module.write_masked, mask, data)

    async def configure(self, config: BytesLike, port_bits: Union[BytesLike, int]) -> int:
        return await self._run(self.module.configure, config, port_bits)

    async def set_network(
        self, ip: Optional[Address] = None, subnet: Optional[Address] = None, gateway: Optional[Address] = None
    ) -> None:
        await self._run(functools.partial(self.module.set_network, ip=ip, subnet=subnet, gateway=gateway))

    async def upload_firmware(self, path: PathLike) -> None:
        await self._run(self.module.upload_firmware, path)

    async def raw(self, request: BytesLike, capacity: int = _module.FRAME_MAX) -> bytes:
        return await self._run(self.module.raw, request, capacity)


# Each coroutine has its Module method's docstring, with a note that it is
# awaited: one text to keep up to date.
def _document() -> None:
    for name, member in list(vars(AsyncModule).items()):
        if name.startswith("_"):
            continue
        original = getattr(Module, name, None)
        if original is None or not getattr(original, "__doc__", None):
            continue
        if isinstance(member, property):
            if member.__doc__ is None:
                setattr(AsyncModule, name, property(member.fget, member.fset, member.fdel, original.__doc__))
        elif member.__doc__ is None:
            member.__doc__ = f"{original.__doc__}\n\n(A coroutine: ``await`` it. See :meth:`velkor.Module.{name}`.)"


_document()
AsyncModule.set_timeout.__doc__ = "Set the reply time-out in milliseconds, as ``Module.timeout_ms = ms`` does."


async def connect(
    host: str,
    port_index: int = 0,
    timeout_ms: Optional[int] = None,
    *,
    connect_timeout_ms: Optional[int] = None,
    library: Union[Library, PathLike, None] = None,
) -> AsyncModule:
    """:func:`velkor.connect` as a coroutine; the same arguments and exceptions."""
    call = functools.partial(
        _module.connect, host, port_index, timeout_ms, connect_timeout_ms=connect_timeout_ms, library=library
    )
    return AsyncModule(await asyncio.get_running_loop().run_in_executor(None, call))
