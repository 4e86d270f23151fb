"""No silent wrong answers and a stop button: reconnect after a time-out,
close() and Ctrl+C during a call, fork, the connect bound, and asyncio."""
from __future__ import annotations

import asyncio
import multiprocessing
import os
import signal
import socket
import sys
import threading
import time

import pytest

from conftest import wait_until

import velkor
import velkor.aio
from velkor import ResultCode


def test_a_late_reply_is_never_taken_as_the_next_calls_answer(sim) -> None:
    # The inputs reply to the first call comes late; the status call after
    # the time-out must get a status block, not those inputs.
    sim.set_port(0, 0xAA, module=1)
    fault = sim.fault("delay:ms=1500,command=RADI,module=1")
    with sim.connect(1, timeout_ms=300) as m:
        with pytest.raises(velkor.ModuleTimeout):
            m.read_inputs()
        sim.remove_fault(fault)
        status = m.status()
        assert status.known and status.module_index == 1, status.raw.hex()
        assert bytes(m.read_inputs()) == bytes([0xAA, 0, 0, 0, 0, 0])
        # One new connection replaced the old one (which the simulator may
        # still be closing).
        wait_until(lambda: sim.state(1)["connections"] == 1, "the old connection to close")
        assert m.timeout_ms == 300


def test_reconnecting_that_fails_raises(sim) -> None:
    sim.fault("silent:module=2")
    with sim.connect(2, timeout_ms=200) as m:
        with pytest.raises(velkor.ModuleTimeout):
            m.read_inputs()
        sim.stop()  # nothing listens any more
        with pytest.raises(velkor.ConnectFailed, match="reconnect"):
            m.read_inputs()
    assert m.closed


def _in_thread_after(delay_event: threading.Event, action) -> threading.Thread:
    def run() -> None:
        delay_event.wait(30)
        action()

    t = threading.Thread(target=run)
    t.start()
    return t


def _module_that_answers_in_an_hour(sim):
    """Module 1 takes requests (and counts them) at once and answers an hour
    later; `arrived` is set once the first request reached it."""
    sim.fault("delay:ms=3600000,module=1")
    m = sim.connect(1, timeout_ms=60000)
    arrived = threading.Event()
    watcher = threading.Thread(
        target=lambda: (wait_until(lambda: sim.state(1)["requests"] == 1, "the request"), arrived.set())
    )
    watcher.start()
    return m, arrived, watcher


def test_close_from_another_thread_stops_a_waiting_call(sim) -> None:
    m, arrived, watcher = _module_that_answers_in_an_hour(sim)
    closer = _in_thread_after(arrived, m.close)
    start = time.monotonic()
    with pytest.raises(velkor.NotConnected, match="closed while the call waited"):
        m.read_inputs()
    # Well before the minute-long time-out: the close did not wait for the call.
    assert time.monotonic() - start < 30
    closer.join()
    watcher.join()
    assert m.closed
    with pytest.raises(ValueError, match="closed"):
        m.status()


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to the own process")
def test_ctrl_c_during_a_call_comes_at_once_and_leaves_the_module_usable(sim) -> None:
    assert threading.current_thread() is threading.main_thread()
    m, arrived, watcher = _module_that_answers_in_an_hour(sim)
    interrupter = _in_thread_after(arrived, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        m.read_inputs()
    assert time.monotonic() - start < 30  # not after the minute-long time-out
    interrupter.join()
    watcher.join()
    # The interrupted connection is gone; the next call opens a new one.
    assert not m.closed
    sim.clear_faults()
    assert m.status().module_index == 1
    m.close()


def _child_that_only_exits(m: velkor.Module) -> None:
    # What garbage collection runs when the child's copy goes at its exit.
    m.__del__()


def _child_that_tries(m: velkor.Module, out) -> None:
    try:
        m.read_inputs()
        out.put("used the parent's connection")
    except velkor.NotConnected as exc:
        out.put(f"refused: {exc}")
    m.close()  # forgets it, leaves the parent's alone


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_never_closes_or_uses_the_parents_connection(sim, module) -> None:
    ctx = multiprocessing.get_context("fork")
    for _ in range(3):
        p = ctx.Process(target=_child_that_only_exits, args=(module,))
        p.start()
        p.join(30)
        assert p.exitcode == 0
        assert len(module.read_inputs()) == 48
    out = ctx.Queue()
    p = ctx.Process(target=_child_that_tries, args=(module, out))
    p.start()
    answer = out.get(timeout=30)
    p.join(30)
    assert answer.startswith("refused: ") and f"process {os.getpid()}" in answer, answer
    assert not module.closed
    assert module.status().module_index == 0
    assert sim.state(0)["connections"] == 1


def test_connect_is_bounded() -> None:
    # A listener whose backlog is full: the next connect is never answered.
    host = f"127.93.{os.getpid() % 250}.{threading.get_ident() % 250 + 1}"
    listener = socket.socket()
    try:
        listener.bind((host, velkor.BASE_PORT))
    except OSError:
        pytest.skip(f"{host}:{velkor.BASE_PORT} is taken")
    listener.listen(0)
    fillers = []
    try:
        for _ in range(4):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((host, velkor.BASE_PORT))
            fillers.append(s)
        start = time.monotonic()
        with pytest.raises(velkor.ConnectFailed) as info:
            velkor.connect(host, 0, connect_timeout_ms=300)
        assert info.value.code == ResultCode.ERROR_TIMEOUT and "within 300 ms" in str(info.value)
        assert time.monotonic() - start < 60  # far below the system's own connect wait
        with pytest.raises(ValueError):
            velkor.connect(host, 0, connect_timeout_ms=0)
    finally:
        for s in fillers:
            s.close()
        listener.close()


def test_async_module_runs_the_calls_and_cancelling_is_the_stop_button(sim) -> None:
    async def main() -> None:
        async with await velkor.aio.connect(sim.host, 0) as m:
            assert (await m.configure(bytes([0xFF] * 6), 0x3F)) == 6
            await m.write_line(3, True)
            results = await asyncio.gather(m.read_inputs(), m.status(), m.write_all(b"\x81"))
            assert results[0].high == (3,) and results[1].module_index == 0 and results[2] == 1
            await m.set_timeout(60000)
            sim.fault("delay:ms=3600000,module=0")
            task = asyncio.ensure_future(m.read_inputs())
            while sim.state(0)["requests"] < 6:
                await asyncio.sleep(0.01)
            task.cancel()
            start = time.monotonic()
            with pytest.raises(asyncio.CancelledError):
                await task
            sim.clear_faults()
            # The dropped call's connection is replaced by the next call.
            assert bytes(await m.read_inputs()) == bytes([0x81, 0, 0, 0, 0, 0])
            assert time.monotonic() - start < 30
        assert m.closed

    asyncio.run(main())
