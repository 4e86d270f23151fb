"""docs/gateway.md's "Modbus TCP" section against the running gateway: the
register map table, the configuration example, and the Home Assistant and
Node-RED examples read and write exactly the addresses they name."""
from __future__ import annotations

import json
import re
import subprocess
from typing import Dict, List, Tuple

import yaml

from conftest import GATEWAY, POLL_MS, SOURCE, Face, wait_until

SEEN = 2 * POLL_MS / 1000 + 5.0
DEFAULT_LISTEN = ("127.0.0.1", 1502)


def section() -> str:
    text = (SOURCE / "docs" / "gateway.md").read_text()
    start = text.index("\n## Modbus TCP\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end > 0 else len(text)]


def block(after: str, lang: str) -> str:
    """The first ```lang block after the heading or text `after`."""
    s = section()
    at = s.index(after)
    m = re.compile(r"```" + lang + r"\n(.*?)```", re.S).search(s, at)
    assert m, f"no {lang} block after {after!r}"
    return m.group(1)


def span(text: str) -> Tuple[int, int]:
    lo, _, hi = text.replace("–", "-").partition("-")
    return int(lo), int(hi or lo)


READERS = {
    "discrete inputs": lambda c, a, n, u: c.read_discrete_inputs(a, n, slave=u),
    "coils": lambda c, a, n, u: c.read_coils(a, n, slave=u),
    "input registers": lambda c, a, n, u: c.read_input_registers(a, n, slave=u),
    "holding registers": lambda c, a, n, u: c.read_holding_registers(a, n, slave=u),
}
REFERENCE_BASE = {"coils": 1, "discrete inputs": 10001, "input registers": 30001, "holding registers": 40001}


def test_the_register_map_table_is_what_the_gateway_serves(face: Face) -> None:
    rows = [line.split("|")[1:-1] for line in section().splitlines()
            if line.startswith("| ") and line.split("|")[1].strip() in READERS]
    assert len(rows) >= 4
    tables: Dict[str, List[int]] = {}
    for table, functions, address, reference, *_ in rows:
        table = table.strip()
        lo, hi = span(address.strip())
        rlo, rhi = span(reference.strip())
        base = REFERENCE_BASE[table]
        assert (rlo, rhi) == (base + lo, base + hi), f"{table} {address}: reference {reference}"
        tables.setdefault(table, []).extend(range(lo, hi + 1))
    c = face.client()
    for table, addresses in tables.items():
        addresses.sort()
        assert addresses == list(range(len(addresses))), f"{table}: gaps or overlaps in the table"
        read = READERS[table]
        assert not read(c, 0, len(addresses), 1).isError(), table
        assert read(c, len(addresses), 1, 1).exception_code == 2, f"{table} has more than the table says"


def test_the_configuration_example_passes_the_check(tmp_path) -> None:
    f = tmp_path / "g.yaml"
    f.write_text("site: docs\nmqtt: {host: 127.0.0.1}\n" + block("## Modbus TCP", "yaml"))
    r = subprocess.run([GATEWAY, "--check-config", str(f)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "modbus 127.0.0.1:1502" in r.stdout


def set_output_port(c, unit: int, line: int) -> None:
    """The port of `line` made outputs, through the holding registers."""
    assert not c.write_register(line // 8, 0xFF, slave=unit).isError()


def test_home_assistant_example(start_face, sim) -> None:
    conf = yaml.safe_load(block("### Home Assistant", "yaml"))["modbus"][0]
    assert (conf["host"], conf["port"]) == DEFAULT_LISTEN and conf["type"] == "tcp"
    units = sorted({e["slave"] for kind in ("binary_sensors", "switches", "sensors") for e in conf[kind]})
    face = start_face([(sim, 0), (sim, 1)][:len(units)], units=units, config_writes=True)
    module_of = {u: i for i, u in enumerate(units)}
    c = face.client()

    for e in conf["binary_sensors"]:
        assert e["input_type"] == "discrete_input"
        sim.set_input(e["address"], True, module=module_of[e["slave"]])
        wait_until(lambda: c.read_discrete_inputs(e["address"], 1, slave=e["slave"]).bits[0],
                   f"{e['name']} on", SEEN)

    for e in conf["switches"]:
        assert e["write_type"] == "coil" and e["verify"] == {"input_type": "coil", "address": e["address"]}
        set_output_port(c, e["slave"], e["address"])
        assert not c.write_coil(e["address"], True, slave=e["slave"]).isError(), e["name"]
        out = sim.state(module_of[e["slave"]])["outputs"]
        assert (out[e["address"] // 8] >> (e["address"] % 8)) & 1, e["name"]
        assert c.read_coils(e["address"], 1, slave=e["slave"]).bits[0], e["name"]

    counts = {"uint16": 1, "int16": 1, "uint32": 2, "int32": 2}
    for e in conf["sensors"]:
        read = {"input": c.read_input_registers, "holding": c.read_holding_registers}[e["input_type"]]
        rr = read(e["address"], counts[e["data_type"]], slave=e["slave"])
        assert not rr.isError(), e["name"]
        if e["name"].endswith("firmware minor"):
            assert rr.registers == [4]
        if e["name"].endswith("directions"):
            assert rr.registers == [sim.state(module_of[e["slave"]])["direction"][e["address"]]]
        if e["name"].endswith("uptime"):
            assert (rr.registers[0] << 16 | rr.registers[1]) < 3600


def test_node_red_example(writable: Face, sim) -> None:
    flow = json.loads(block("### Node-RED", "json"))
    clients = [n for n in flow if n["type"] == "modbus-client"]
    assert len(clients) == 1
    assert (clients[0]["tcpHost"], int(clients[0]["tcpPort"])) == DEFAULT_LISTEN
    readers = {"Coil": READERS["coils"], "Input": READERS["discrete inputs"],
               "InputRegister": READERS["input registers"], "HoldingRegister": READERS["holding registers"]}
    c = writable.client()
    reads = [n for n in flow if n["type"] == "modbus-read"]
    writes = [n for n in flow if n["type"] == "modbus-write"]
    assert reads and writes
    for n in reads:
        assert n["server"] == clients[0]["id"]
        rr = readers[n["dataType"]](c, int(n["adr"]), int(n["quantity"]), int(n["unitid"]))
        assert not rr.isError(), n["name"]
    for n in writes:
        assert n["dataType"] == "Coil" and n["server"] == clients[0]["id"]
        unit, address = int(n["unitid"]), int(n["adr"])
        set_output_port(c, unit, address)
        assert not c.write_coil(address, True, slave=unit).isError(), n["name"]
        assert (sim.state(unit - 1)["outputs"][address // 8] >> (address % 8)) & 1, n["name"]
