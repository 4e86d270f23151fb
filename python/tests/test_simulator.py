"""velkor.Simulator: start, control lines, finding velkor-sim, and ending the process."""
from __future__ import annotations

import gc
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SIM, SOURCE, wait_until

import velkor
from velkor import _library, simulator


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_two_simulators_side_by_side() -> None:
    with velkor.Simulator(modules=[0, 3]) as a, velkor.Simulator(modules="0") as b:
        assert a.host != b.host and a.host.startswith("127.")
        assert a.modules == (0, 3) and b.modules == (0,)
        a.set_input(1, True, module=3)
        with a.connect(3) as m3, b.connect(0) as other:
            assert m3.read_inputs().high == (1,)
            assert other.read_inputs().high == ()
        assert a.port(3) == 51939


def test_control_lines(sim) -> None:
    sim.fault("delay:ms=5,module=1")
    sim.fault("zeros:count=2")
    listed = sim.faults()
    assert len(listed) == 2 and listed[0].startswith("delay:ms=5") and "module=1" in listed[0]
    assert listed[1].startswith("zeros:count=2")
    sim.clear_faults()
    assert sim.faults() == []
    assert len(sim.show()) == 4 and sim.show(2)[0].startswith("module 2 ")
    with pytest.raises(velkor.SimulatorError, match="bogus"):
        sim.control("bogus")
    with pytest.raises(velkor.SimulatorError, match="refused"):
        sim.fault("nonsense:x=1")
    with pytest.raises(ValueError):
        sim.control("faults\nfaults clear")
    with pytest.raises(ValueError):
        sim.set_input(48, True)
    with pytest.raises(ValueError):
        sim.pattern("dance")
    sim.set_port(2, 0x0F, module=1)
    assert sim.state(1)["inputs"] == bytes([0, 0, 0x0F, 0, 0, 0])
    assert sim.state(0)["inputs"] == bytes(6)


def test_state_is_the_simulators_own_values(sim, module) -> None:
    module.configure(bytes([0x0F, 0, 0, 0, 0, 0]), port_bits=0x3E)
    module.write_all(b"\x05")
    sim.set_input(4, True)
    state = sim.state(0)
    assert state == {
        "module": 0,
        "port": 51936,
        "direction": bytes([0x0F, 0, 0, 0, 0, 0]),
        "outputs": bytes([0x05, 0, 0, 0, 0, 0]),
        "inputs": bytes([0x10, 0, 0, 0, 0, 0]),
        "levels": bytes([0x15, 0, 0, 0, 0, 0]),
        "latched": bytes([0, 0, 0, 0, 0, 0]),  # port 0 does not latch (0x3E)
        "latch_enable": 0x3E,
        "pattern": "static",
        "period_ms": 0,
        "ip": "192.168.1.100",
        "subnet": "255.255.255.0",
        "gateway": "192.168.1.1",
        "requests": 2,
        "errors": 0,
        "uploads": 0,
        "connections": 1,
    }


def test_fault_ids_per_module_clearing_and_reset(sim, module) -> None:
    a = sim.fault("error:code=7,module=1")
    b = sim.fault("delay:ms=1,module=0")
    c = sim.fault("stale:command=RSta")
    assert (a, b, c) == (1, 2, 3)
    assert sim.faults(module=1) == ["error:code=7,module=1", "stale:command=RSta"]
    sim.clear_faults(module=1)
    assert sim.faults() == ["delay:ms=1,jitter=0,module=0", "stale:command=RSta"]
    sim.remove_fault(c)
    assert sim.faults() == ["delay:ms=1,jitter=0,module=0"]
    with pytest.raises(velkor.SimulatorError, match="no fault #3"):
        sim.remove_fault(c)
    with pytest.raises(ValueError):
        sim.fault("delay:ms=1 module 0")

    module.configure(bytes([0xFF] * 6), 0x3F)
    module.write_all(b"\x81")
    module.set_network(ip="10.0.0.9")
    sim.set_input(47, True, module=0)
    sim.set_input(1, True, module=1)
    sim.reset(module=0)
    state = sim.state(0)
    assert (state["outputs"], state["direction"], state["inputs"], state["requests"]) == (bytes(6),) * 3 + (0,)
    assert state["ip"] == "192.168.1.100" and state["connections"] == 1
    assert sim.state(1)["inputs"] == bytes([2, 0, 0, 0, 0, 0])  # module 1 untouched
    assert sim.faults() == []  # module 0's fault went with it
    assert module.read_inputs().high == ()  # the open connection goes on
    sim.fault("silent:module=1")
    sim.reset()
    assert sim.faults() == [] and sim.state(1)["inputs"] == bytes(6)


def test_pattern_animates_the_inputs(sim, module) -> None:
    sim.pattern("walk", 20, module=0)
    first = module.read_inputs()
    wait_until(lambda: module.read_inputs() != first, "the walking line to move")
    sim.pattern("static", module=0)
    assert len(module.read_inputs().high) == 1


def test_scenario_file() -> None:
    scenario = SOURCE / "sim" / "scenarios" / "side-by-side.json"
    with velkor.Simulator(scenario=scenario) as sim:
        assert sim.modules == (0, 1)
        with sim.connect(0) as m:
            assert bytes(m.read_inputs()) == bytes([0, 255, 0, 0, 0, 16])


@pytest.mark.skipif(sys.platform == "win32", reason="POSIX process groups")
def test_ctrl_c_in_the_terminal_reaches_the_script_not_the_simulator(sim) -> None:
    # The terminal sends SIGINT to its foreground process group.
    assert os.getpgid(sim.pid) != os.getpgid(0)
    assert sim.running


def test_stop_ends_the_process(sim) -> None:
    pid = sim.pid
    assert sim.running and _alive(pid)
    sim.stop()
    assert not sim.running and not _alive(pid)
    sim.stop()
    with pytest.raises(velkor.SimulatorError, match="stopped"):
        sim.set_input(1, True)


def test_garbage_collection_and_interpreter_exit_end_the_process() -> None:
    sim = velkor.Simulator(modules="0")
    pid = sim.pid
    del sim
    gc.collect()
    assert not _alive(pid)

    child = subprocess.run(
        [sys.executable, "-c", "import velkor; s = velkor.Simulator(modules='0'); print(s.pid)"],
        env={**os.environ, "PYTHONPATH": str(SOURCE / "python")},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert not _alive(int(child.stdout))


def test_start_failures_are_reported(sim) -> None:
    with pytest.raises(velkor.SimulatorError, match="bogus"):
        velkor.Simulator(args=["--bogus"])
    # a fixed address whose ports are taken is not replaced by another
    with pytest.raises(velkor.SimulatorError, match="in use"):
        velkor.Simulator(modules="0", host=sim.host)


def test_finding_velkor_sim(monkeypatch, tmp_path) -> None:
    copies = {}
    for place in ("argument", "env", "package", "path"):
        (tmp_path / place).mkdir()
        copies[place] = str(tmp_path / place / simulator.SIM_FILE)
        shutil.copy(SIM, copies[place])
    monkeypatch.setenv("VELKOR_SIM", copies["env"])
    monkeypatch.setattr(simulator, "PACKAGE_NATIVE_DIR", str(tmp_path / "package"))
    monkeypatch.setattr(simulator, "checkout_build", lambda *parts: None)
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    assert velkor.find_simulator(copies["argument"]) == copies["argument"]
    assert velkor.find_simulator() == copies["env"]
    monkeypatch.delenv("VELKOR_SIM")
    assert velkor.find_simulator() == copies["package"]
    os.remove(copies["package"])
    assert velkor.find_simulator() == copies["path"]
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(velkor.SimulatorError) as info:
        velkor.find_simulator()
    assert str(tmp_path / "package") in str(info.value) and "PATH" in str(info.value)
    with pytest.raises(velkor.SimulatorError, match="argument"):
        velkor.find_simulator(tmp_path / "missing")
    # the package's copy of velkor-sim sits with its copy of the library
    assert simulator.PACKAGE_NATIVE_DIR == str(tmp_path / "package") != _library.PACKAGE_NATIVE_DIR
