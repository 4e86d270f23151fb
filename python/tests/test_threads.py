"""Several modules driven from threads at once, one Module per thread."""
from __future__ import annotations

import random
import threading
from typing import List

from conftest import wait_until

import velkor


def test_threads_drive_their_own_modules() -> None:
    with velkor.Simulator(modules="0-7") as sim:
        failures: List[str] = []
        start = threading.Barrier(8)

        def drive(k: int) -> None:
            rng = random.Random(k)
            try:
                with sim.connect(k) as m:
                    m.configure(bytes([0xFF] * 6), 0x3F)
                    start.wait(timeout=30)
                    for _ in range(100):
                        data = bytes(rng.randrange(256) for _ in range(6))
                        m.write_all(data)
                        got = bytes(m.read_inputs())
                        if got != data:
                            failures.append(f"module {k}: wrote {data.hex()}, read {got.hex()}")
                            return
                        assert m.status().module_index == k
            except Exception as exc:  # reported below with the module's number
                failures.append(f"module {k}: {exc!r}")

        threads = [threading.Thread(target=drive, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads)
        assert failures == []
        assert all(sim.state(k)["requests"] == 1 + 3 * 100 for k in range(8))


def test_a_waiting_call_does_not_hold_the_interpreter() -> None:
    # One thread waits on a slow module; the main thread keeps working meanwhile.
    with velkor.Simulator(modules="0-1", faults=["delay:ms=3000,module=1"]) as sim:
        slow = sim.connect(1, timeout_ms=10000)
        fast = sim.connect(0)
        result: List[velkor.Status] = []
        waiter = threading.Thread(target=lambda: result.append(slow.status()))
        waiter.start()
        wait_until(lambda: sim.state(1)["requests"] == 1, "the slow request to arrive")
        for _ in range(20):
            assert len(fast.read_inputs()) == 48
        assert waiter.is_alive()  # still inside the C call, yet the reads above ran
        waiter.join(timeout=30)
        assert len(result[0].raw) == 40
        slow.close()
        fast.close()


def test_calls_on_one_shared_module_are_serialised() -> None:
    # Not the recommended use, but sharing must not mix up replies.
    with velkor.Simulator(modules="0") as sim, sim.connect(0) as m:
        sim.set_port(0, 0xA5)
        errors: List[str] = []

        def read() -> None:
            for _ in range(50):
                got = bytes(m.read_inputs())
                if got != bytes([0xA5, 0, 0, 0, 0, 0]):
                    errors.append(got.hex())

        threads = [threading.Thread(target=read) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert errors == []
