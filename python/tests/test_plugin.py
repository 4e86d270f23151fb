"""The pytest plugin: a user's suite gets a reset velkor-sim from one fixture name."""
from __future__ import annotations

import re

import pytest

from conftest import SIM, SOURCE

pytest_plugins = ["pytester"]


@pytest.fixture(autouse=True)
def _package_on_path(monkeypatch: pytest.MonkeyPatch) -> None:
    # The suites run in a fresh interpreter, which finds the package from the source tree.
    monkeypatch.setenv("PYTHONPATH", str(SOURCE / "python"))

USER_SUITE = '''
import velkor

def test_first_changes_everything(velkor_sim):
    velkor_sim.fault("error:code=9,module=1")
    velkor_sim.set_input(5, True)
    with velkor_sim.connect(0) as m:
        m.configure(bytes([0xFF] * 6), 0x3F)
        m.write_all(b"\\x42")
        assert m.read_inputs().port(0) == 0x42

def test_second_sees_power_on_state(velkor_sim):
    assert velkor_sim.faults() == []
    state = velkor_sim.state(0)
    assert state["inputs"] == bytes(6) and state["outputs"] == bytes(6) and state["requests"] == 0
    with velkor_sim.connect(1) as m:
        assert m.read_inputs().high == ()

def test_same_process_for_the_session(velkor_sim, velkor_sim_session):
    assert velkor_sim is velkor_sim_session and len(velkor_sim.modules) == 16
'''


def test_fixture_is_one_simulator_reset_before_each_test(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(test_user=USER_SUITE)
    result = pytester.runpytest_subprocess("-p", "velkor.pytest_plugin", "-p", "no:cacheprovider")
    result.assert_outcomes(passed=3)


def test_options_reach_velkor_sim(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(
        test_user="def test_ports(velkor_sim):\n    assert velkor_sim.modules == (2, 3)\n"
    )
    result = pytester.runpytest_subprocess(
        "-p", "velkor.pytest_plugin", "-p", "no:cacheprovider", f"--velkor-sim={SIM}", "--velkor-sim-option=--ports=2-3"
    )
    result.assert_outcomes(passed=1)


def test_factory_starts_simulators_where_asked_and_stops_them(pytester: pytest.Pytester) -> None:
    # Two simulators of the test's own: a count of modules on a chosen
    # address, both stopped when the test ends (checked by the next test).
    pytester.makepyfile(
        test_user="""
import random, socket
started = []

def test_start(velkor_sim_factory):
    host = f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
    a = velkor_sim_factory(modules=3, host=host)
    b = velkor_sim_factory(modules=[5])
    assert (a.host, a.modules) == (host, (0, 1, 2))
    assert b.modules == (5,)
    started.extend([a, b])

def test_stopped():
    assert [s.running for s in started] == [False, False]
"""
    )
    result = pytester.runpytest_subprocess("-p", "velkor.pytest_plugin", "-p", "no:cacheprovider", f"--velkor-sim={SIM}")
    result.assert_outcomes(passed=2)


def test_the_entry_point_names_the_plugin() -> None:
    text = (SOURCE / "python" / "pyproject.toml").read_text()
    section = re.search(r"\[project\.entry-points\.pytest11\]\s*\n([^\[]*)", text)
    assert section and re.search(r'velkor\s*=\s*"velkor\.pytest_plugin"', section.group(1))
