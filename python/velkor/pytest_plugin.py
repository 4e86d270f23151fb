"""pytest plugin (entry point ``pytest11``): a velkor-sim for a test suite.

With the package installed, a test only names the fixture::

    def test_line_5(velkor_sim):
        velkor_sim.set_input(5, True)
        with velkor_sim.connect(0) as m:
            assert m.read_inputs()[5]

``velkor_sim`` is one :class:`velkor.Simulator` (all sixteen modules, on a
free 127.x.y.z address) for the whole session, put back to its power-on
state before each test: outputs, inputs, latches, counters, network settings
and faults. ``velkor_sim_factory`` starts simulators of the test's own, on an address
of its choosing, and stops them when the test ends::

    def test_two_sites(velkor_sim_factory):
        a = velkor_sim_factory(modules=16, host="127.0.3.1")
        b = velkor_sim_factory(modules=2, faults=["silent:module=1"])

``--velkor-sim-option`` passes options to velkor-sim (for
example ``--velkor-sim-option=--ports=0-3``); ``VELKOR_SIM`` or
``--velkor-sim=PATH`` picks the program.
"""
from __future__ import annotations

from typing import Any, Callable, Iterator, List

import pytest

from .simulator import Simulator


def pytest_addoption(parser: "pytest.Parser") -> None:
    group = parser.getgroup("velkor", "velkor-sim for the velkor_sim fixture")
    group.addoption("--velkor-sim", dest="velkor_sim_path", default=None, help="the velkor-sim program to run")
    group.addoption(
        "--velkor-sim-option",
        dest="velkor_sim_options",
        action="append",
        default=[],
        help="an option for velkor-sim (repeatable), e.g. --velkor-sim-option=--ports=0-3",
    )


@pytest.fixture(scope="session")
def velkor_sim_session(request: "pytest.FixtureRequest") -> Iterator[Simulator]:
    """The session's velkor-sim process, as it is (not reset between tests)."""
    config = request.config
    sim = Simulator(executable=config.getoption("velkor_sim_path"), args=config.getoption("velkor_sim_options"))
    try:
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def velkor_sim(velkor_sim_session: Simulator) -> Simulator:
    """The session's velkor-sim, reset to its power-on state for this test."""
    if not velkor_sim_session.running:
        raise RuntimeError(f"velkor-sim has ended: {' | '.join(velkor_sim_session.output()[-5:])}")
    velkor_sim_session.reset()
    return velkor_sim_session


@pytest.fixture
def velkor_sim_factory(request: "pytest.FixtureRequest") -> Iterator[Callable[..., Simulator]]:
    """Starts :class:`velkor.Simulator` instances for this test (same arguments:
    ``modules`` as a count, a list or ``"0-3"``, ``host``, ``faults``...);
    every one is stopped when the test ends."""
    started: List[Simulator] = []
    path = request.config.getoption("velkor_sim_path")

    def start(**kwargs: Any) -> Simulator:
        kwargs.setdefault("executable", path)
        sim = Simulator(**kwargs)
        started.append(sim)
        return sim

    try:
        yield start
    finally:
        for sim in reversed(started):
            sim.stop()
