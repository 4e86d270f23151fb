"""pytest plugin (entry point ``pytest11``): a velkor-sim for a test suite.

With the package installed, a test only names the fixture::

    def test_line_5(velkor_sim):
        velkor_sim.set_input(5, True)
        with velkor_sim.connect(0) as m:
            assert m.read_inputs()[5]

``velkor_sim`` is one :class:`velkor.Simulator` (all sixteen modules, on a
free 127.x.y.z address) for the whole session, put back to its power-on
state before each test: outputs, inputs, latches, counters, network settings
and faults.

Command-line options: ``--velkor-sim-bind=ADDR`` fixes the address,
``--velkor-sim-modules=0-3`` picks the modules, ``--velkor-sim-option``
passes any other option to velkor-sim (for example
``--velkor-sim-option=--seed=7``); ``VELKOR_SIM`` or ``--velkor-sim=PATH``
picks the program.

A test that needs a simulator of its own gives the fixture parameters, the
arguments of :class:`velkor.Simulator` (``modules``, ``faults``,
``scenario``, ``host``, ``args``), either as a marker or indirectly::

    @pytest.mark.velkor_sim(modules="0-1", faults=["silent:module=1"])
    def test_silent(velkor_sim): ...

    @pytest.mark.parametrize("velkor_sim", [{"modules": [2]}], indirect=True)
    def test_module_2(velkor_sim): ...

That simulator starts for the test alone and stops after it.

``velkor_sim_factory`` starts simulators of the test's own, as many as it
needs, on addresses of its choosing, and stops them when the test ends::

    def test_two_sites(velkor_sim_factory):
        a = velkor_sim_factory(modules=16, host="127.0.3.1")
        b = velkor_sim_factory(modules=2, faults=["silent:module=1"])
"""
from __future__ import annotations

from typing import Any, Callable, Dict, Iterator, List

import pytest

from .simulator import Simulator

_PARAMETERS = ("modules", "faults", "scenario", "host", "args")


def pytest_addoption(parser: "pytest.Parser") -> None:
    group = parser.getgroup("velkor", "velkor-sim for the velkor_sim fixture")
    group.addoption("--velkor-sim", dest="velkor_sim_path", default=None, help="the velkor-sim program to run")
    group.addoption(
        "--velkor-sim-bind",
        dest="velkor_sim_bind",
        default=None,
        metavar="ADDR",
        help="the address velkor-sim listens on (default: a free 127.x.y.z)",
    )
    group.addoption(
        "--velkor-sim-modules",
        dest="velkor_sim_modules",
        default=None,
        metavar="LIST",
        help="the modules to simulate, e.g. 0-3,8 (default: all sixteen)",
    )
    group.addoption(
        "--velkor-sim-option",
        dest="velkor_sim_options",
        action="append",
        default=[],
        help="an option for velkor-sim (repeatable), e.g. --velkor-sim-option=--seed=7",
    )


def pytest_configure(config: "pytest.Config") -> None:
    config.addinivalue_line(
        "markers", "velkor_sim(**kwargs): a velkor-sim of the test's own, started with these Simulator arguments"
    )


def _start(config: "pytest.Config", overrides: Dict[str, Any]) -> Simulator:
    unknown = sorted(set(overrides) - set(_PARAMETERS))
    if unknown:
        raise pytest.UsageError(f"velkor_sim takes {', '.join(_PARAMETERS)}; not {', '.join(unknown)}")
    kwargs: Dict[str, Any] = {
        "host": config.getoption("velkor_sim_bind"),
        "modules": config.getoption("velkor_sim_modules"),
    }
    kwargs.update(overrides)
    args = list(config.getoption("velkor_sim_options")) + list(kwargs.pop("args", ()))
    return Simulator(executable=config.getoption("velkor_sim_path"), args=args, **kwargs)


@pytest.fixture(scope="session")
def velkor_sim_session(request: "pytest.FixtureRequest") -> Iterator[Simulator]:
    """The session's velkor-sim process, as it is (not reset between tests)."""
    sim = _start(request.config, {})
    try:
        yield sim
    finally:
        sim.stop()


@pytest.fixture
def velkor_sim(request: "pytest.FixtureRequest") -> Iterator[Simulator]:
    """The session's velkor-sim, reset to its power-on state for this test; or,
    with parameters (marker or indirect), a velkor-sim of the test's own."""
    overrides: Dict[str, Any] = {}
    marker = request.node.get_closest_marker("velkor_sim")
    if marker is not None:
        if marker.args:
            raise pytest.UsageError("velkor_sim marker: give the parameters by name, as modules=\"0-1\"")
        overrides.update(marker.kwargs)
    param = getattr(request, "param", None)
    if param is not None:
        if not isinstance(param, dict):
            raise pytest.UsageError(f"velkor_sim parameter: a dict of Simulator arguments, not {param!r}")
        overrides.update(param)
    if overrides:
        own = _start(request.config, overrides)
        try:
            yield own
        finally:
            own.stop()
        return
    session: Simulator = request.getfixturevalue("velkor_sim_session")
    if not session.running:
        raise RuntimeError(f"velkor-sim has ended: {' | '.join(session.output()[-5:])}")
    session.reset()
    yield session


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
