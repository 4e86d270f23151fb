"""The Modbus TCP face against velkor-sim, with clients nobody here wrote:
pymodbus from Python, mbpoll from the command line, and raw bytes."""
from __future__ import annotations

import random
import shutil
import socket
import struct
import subprocess
import threading
import time
from typing import List

import pytest
from pymodbus.exceptions import ConnectionException

from conftest import POLL_MS, Face, wait_until

# A state change reaches the face within two poll periods; the rest is margin
# for a loaded machine.
SEEN = 2 * POLL_MS / 1000 + 5.0


def state(sim, module: int) -> dict:
    """The simulator's view of a module, its byte fields as lists."""
    return {k: list(v) if isinstance(v, (bytes, bytearray)) else v for k, v in sim.state(module).items()}


def lines(ports: List[int]) -> List[bool]:
    return [bool((ports[i // 8] >> (i % 8)) & 1) for i in range(48)]


def dotted_registers(text: str) -> List[int]:
    a = [int(x) for x in text.split(".")]
    return [a[0] << 8 | a[1], a[2] << 8 | a[3]]


def u32(regs: List[int], at: int) -> int:
    return regs[at] << 16 | regs[at + 1]


def request(tid: int, unit: int, pdu: bytes, protocol: int = 0, length: int = -1) -> bytes:
    return struct.pack(">HHHB", tid, protocol, len(pdu) + 1 if length < 0 else length, unit) + pdu


def answer(s: socket.socket) -> bytes:
    """One reply, or b'' when the face closed the connection."""
    head = b""
    while len(head) < 6:
        part = s.recv(6 - len(head))
        if not part:
            return head
        head += part
    (length,) = struct.unpack(">H", head[4:6])
    body = b""
    while len(body) < length:
        part = s.recv(length - len(body))
        if not part:
            break
        body += part
    return head + body


def closed(s: socket.socket) -> bool:
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def test_reads_match_the_simulator(face: Face, sim) -> None:
    sim.set_port(0, 0xA5, module=0)
    sim.set_port(5, 0x81, module=0)
    sim.set_port(2, 0x3C, module=1)
    c = face.client()
    for unit, module in ((1, 0), (2, 1)):
        want = lines(state(sim, module)["levels"])
        wait_until(lambda: c.read_discrete_inputs(0, 48, slave=unit).bits[:48] == want,
                   f"unit {unit}'s discrete inputs to show module {module}'s levels", SEEN)
        # a part of the table, at an odd start
        assert c.read_discrete_inputs(5, 11, slave=unit).bits[:11] == want[5:16]
        # every line an input: no coil is on
        assert c.read_coils(0, 48, slave=unit).bits[:48] == [False] * 48

        st = state(sim, module)
        regs = c.read_input_registers(0, 23, slave=unit).registers
        assert regs[0:4] == [1, 1, 4, module]  # layout, firmware 1.4, module index
        assert regs[4:6] == dotted_registers(st["ip"])
        assert regs[6:8] == dotted_registers(st["subnet"])
        assert regs[8:10] == dotted_registers(st["gateway"])
        assert 0 < u32(regs, 12) <= state(sim, module)["requests"]
        assert u32(regs, 14) == st["errors"] and u32(regs, 16) == st["uploads"]
        assert regs[18] == st["connections"] == 1  # the face's one connection, however many clients
        assert regs[19] == st["latch_enable"] == 0x3F
        assert c.read_holding_registers(0, 7, slave=unit).registers == st["direction"] + [st["latch_enable"]]
    c.close()


def test_a_pulse_shorter_than_the_poll_is_in_the_latched_changes(start_face, sim) -> None:
    # A slow poll: the latched bits of one read stay readable for a whole period.
    face = start_face()
    c = face.client()
    sim.control("pulse input 17 30 module 0")
    wait_until(lambda: (c.read_input_registers(20, 3, slave=1).registers[1] >> 1) & 1,
               "line 17's pulse in the latched changes", SEEN)
    # after the pulse the line is low again, and the next reads latch nothing more
    wait_until(lambda: not c.read_discrete_inputs(17, 1, slave=1).bits[0], "line 17 low", SEEN)
    wait_until(lambda: c.read_input_registers(20, 3, slave=1).registers == [0, 0, 0], "no latched changes", SEEN)


def test_coils_write_through_to_the_module_and_read_back(writable: Face, sim) -> None:
    c = writable.client()
    # ports 0 and 1 outputs; port 2 stays inputs
    assert not c.write_registers(0, [0xFF, 0xFF], slave=1).isError()
    assert state(sim, 0)["direction"] == [0xFF, 0xFF, 0, 0, 0, 0]

    assert not c.write_coil(3, True, slave=1).isError()
    # the reply came after the module took the write
    assert state(sim, 0)["outputs"][0] == 0x08
    assert c.read_coils(0, 8, slave=1).bits[:8] == [i == 3 for i in range(8)]

    assert not c.write_coils(8, [True, False, True, True], slave=1).isError()
    assert state(sim, 0)["outputs"][:2] == [0x08, 0b1101]
    # the other unit's module is untouched
    assert state(sim, 1)["outputs"] == [0] * 6

    assert not c.write_coil(3, False, slave=1).isError()
    assert state(sim, 0)["outputs"][0] == 0
    # outputs show on the discrete inputs too: the level of an output line
    assert c.read_discrete_inputs(8, 4, slave=1).bits[:4] == [True, False, True, True]

    # a line configured as an input is no coil to write; nothing is sent
    assert c.write_coil(20, True, slave=1).exception_code == 2
    assert c.write_coils(14, [True, True, True], slave=1).exception_code == 2
    assert state(sim, 0)["outputs"][1:3] == [0b1101, 0]


def test_holding_registers_configure_the_module_only_when_allowed(start_face, sim) -> None:
    locked = start_face()
    c = locked.client()
    assert c.write_register(0, 0xFF, slave=1).exception_code == 1
    assert c.write_registers(5, [1, 2], slave=1).exception_code == 1
    assert c.write_coil(0, True, slave=1).exception_code == 2  # every line is an input
    assert state(sim, 0)["direction"] == [0] * 6
    assert c.read_holding_registers(0, 7, slave=1).registers == [0] * 6 + [0x3F]
    c.close()

    writable = start_face(config_writes=True)
    c = writable.client()
    assert not c.write_register(6, 0x05, slave=1).isError()  # latch enable of ports 0 and 2
    assert not c.write_registers(4, [0x0F, 0xF0], slave=1).isError()
    st = state(sim, 0)
    assert st["direction"] == [0, 0, 0, 0, 0x0F, 0xF0] and st["latch_enable"] == 0x05
    assert c.read_holding_registers(0, 7, slave=1).registers == [0, 0, 0, 0, 0x0F, 0xF0, 0x05]
    # values a port cannot take: nothing changes
    for call in (lambda: c.write_register(0, 0x100, slave=1), lambda: c.write_register(6, 0x40, slave=1),
                 lambda: c.write_registers(3, [1, 2, 3, 0x1FF], slave=1)):
        assert call().exception_code == 3
    st = state(sim, 0)
    assert st["direction"] == [0, 0, 0, 0, 0x0F, 0xF0] and st["latch_enable"] == 0x05


# (what, request, exception code)
EXCEPTIONS = [
    ("discrete input 48", lambda c: c.read_discrete_inputs(48, 1, slave=1), 2),
    ("discrete inputs 40-48", lambda c: c.read_discrete_inputs(40, 9, slave=1), 2),
    ("coils 0-48", lambda c: c.read_coils(0, 49, slave=1), 2),
    ("coil 48", lambda c: c.write_coil(48, True, slave=1), 2),
    ("coils 47-48", lambda c: c.write_coils(47, [False, False], slave=1), 2),
    ("input register 23", lambda c: c.read_input_registers(23, 1, slave=1), 2),
    ("holding register 7", lambda c: c.read_holding_registers(7, 1, slave=1), 2),
    ("126 registers", lambda c: c.read_input_registers(0, 126, slave=1), 3),
    ("2001 bits", lambda c: c.read_coils(0, 2001, slave=1), 3),
    ("no bits", lambda c: c.read_discrete_inputs(0, 0, slave=1), 3),
    ("mask write register (22)", lambda c: c.mask_write_register(0, 0xFF, 0, unit=1), 1),
    ("read exception status (7)", lambda c: c.read_exception_status(slave=1), 1),
    ("diagnostics (8) with data", lambda c: c.diag_query_data(0x0102, slave=1), 1),
    ("unit 9: no such module", lambda c: c.read_coils(0, 8, slave=9), 10),
    ("unit 0", lambda c: c.read_coils(0, 8, slave=0), 10),
]


def test_exceptions(face: Face) -> None:
    before = face.metrics()
    c = face.client()
    for what, call, code in EXCEPTIONS:
        rr = call(c)
        assert rr.isError() and getattr(rr, "exception_code", None) == code, f"{what}: {rr}"
    # one connection carried them all, and still answers
    assert c.read_discrete_inputs(0, 48, slave=1).bits[:48] == [False] * 48
    after = face.metrics()
    c.close()

    def grew(name: str) -> float:
        return face.metric(after, name) - face.metric(before, name)

    assert grew('velkor_modbus_exceptions_total{code="2"}') == 7
    assert grew('velkor_modbus_exceptions_total{code="3"}') == 3
    assert grew('velkor_modbus_exceptions_total{code="1"}') == 3
    assert grew('velkor_modbus_exceptions_total{code="10"}') == 2
    assert grew('velkor_modbus_requests_total{function="2"}') == 4
    assert grew('velkor_modbus_requests_total{function="other"}') == 3
    assert grew("velkor_modbus_connections_total") == 1
    assert face.metric(after, "velkor_modbus_clients") == 1


def test_raw_requests_get_exceptions_or_a_closed_connection(writable: Face) -> None:
    # (what, bytes, expected: an exception code, or None for a closed connection)
    cases = [
        ("coil value 0x1234", request(1, 1, bytes([5, 0, 3, 0x12, 0x34])), 3),
        ("coils: byte count 2 for 8 coils", request(2, 1, bytes([15, 0, 0, 0, 8, 2, 0xFF, 0])), 3),
        ("registers: byte count 3", request(3, 1, bytes([16, 0, 0, 0, 1, 3, 0, 1, 0])), 3),
        ("read with a byte too many", request(4, 1, bytes([1, 0, 0, 0, 8, 0])), 3),
        ("function 0x2B with 200 bytes", request(5, 1, bytes([0x2B]) + bytes(200)), 1),
        ("read/write registers (23)", request(12, 1, bytes([23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 7])), 1),
        ("function 0x80: an exception's code", request(6, 1, bytes([0x80])), None),
        ("protocol id 1", request(7, 1, bytes([1, 0, 0, 0, 8]), protocol=1), None),
        ("length 1: no function", request(8, 1, b"", length=1), None),
        ("length 300", request(9, 1, bytes([0x2B]) + bytes(40), length=300), None),
        ("length shorter than the read", request(10, 1, bytes([1, 0, 0, 0, 8]), length=3), None),
        ("16: byte count past the frame", request(11, 1, bytes([16, 0, 0, 0, 0x7B, 0xF6]) + bytes(100)), None),
    ]
    for what, data, code in cases:
        s = writable.raw()
        s.sendall(data)
        if code is None:
            assert closed(s), what
        else:
            reply = answer(s)
            tid, proto, length, unit, fc, exc = struct.unpack(">HHHBBB", reply)
            assert (tid, proto, unit, fc & 0x80, exc) == (struct.unpack(">H", data[:2])[0], 0, 1, 0x80, code), what
            # the connection goes on
            s.sendall(request(99, 1, bytes([2, 0, 0, 0, 8])))
            assert answer(s)[7] == 2, what
        s.close()

    # random bytes, seeded: the face survives them all and answers the next client
    rng = random.Random(29)
    for _ in range(200):
        s = writable.raw(timeout=2)
        try:
            s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 300))))
            s.shutdown(socket.SHUT_WR)
            while s.recv(512):
                pass
        except OSError:
            pass
        s.close()
    assert writable.running()
    c = writable.client()
    assert not c.read_input_registers(0, 23, slave=2).isError()


def test_offline_module_answers_gateway_target_failed(face: Face, sim) -> None:
    c = face.client()
    assert not c.read_coils(0, 8, slave=1).isError()
    fault = sim.fault("silent:module=0")
    # within the face's reply time-out (1 s) and one poll, the module counts as offline
    wait_until(lambda: getattr(c.read_discrete_inputs(0, 8, slave=1), "exception_code", None) == 11,
               "unit 1 to answer 0x0B", SEEN + 1.0)
    for call in (lambda: c.read_input_registers(0, 4, slave=1), lambda: c.read_holding_registers(0, 1, slave=1),
                 lambda: c.write_coil(0, True, slave=1)):
        assert call().exception_code == 11
    # the other module is not held up
    assert not c.read_discrete_inputs(0, 48, slave=2).isError()
    sim.remove_fault(fault)
    wait_until(lambda: not c.read_discrete_inputs(0, 8, slave=1).isError(), "unit 1 to come back", SEEN + 3.0)


def test_fifty_clients_at_once(face: Face, sim) -> None:
    sim.set_port(1, 0x5A, module=0)
    want = lines(state(sim, 0)["levels"])
    probe = face.client()
    wait_until(lambda: probe.read_discrete_inputs(0, 48, slave=1).bits[:48] == want, "the new levels", SEEN)
    requests_before = state(sim, 0)["requests"]
    started = time.monotonic()

    n = 50
    start = threading.Barrier(n)
    errors: List[str] = []

    def client(k: int) -> None:
        try:
            c = face.client()
            start.wait(timeout=30)  # all fifty connected at the same time
            for _ in range(20):
                rr = c.read_discrete_inputs(0, 48, slave=1 + k % 2)
                if rr.isError():
                    errors.append(f"client {k}: {rr}")
                elif k % 2 == 0 and rr.bits[:48] != want:
                    errors.append(f"client {k}: {rr.bits[:48]}")
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(f"client {k}: {e!r}")

    threads = [threading.Thread(target=client, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not [t for t in threads if t.is_alive()]
    assert errors == []
    # 1,000 reads answered from the gateway's state: the module saw the gateway's own
    # polls (one a period, and a status read), not a request per client read
    polls = (time.monotonic() - started) / (POLL_MS / 1000) + 5
    assert state(sim, 0)["requests"] - requests_before <= min(polls, 500)


def test_slow_and_silent_clients_hold_no_one_up(face: Face) -> None:
    silent = face.raw(timeout=10)  # connected first, sends nothing
    stalled = face.raw(timeout=10)
    stalled.sendall(request(1, 1, bytes([2, 0, 0, 0, 48]))[:3])  # stops in the middle of a request
    c = face.client()
    for _ in range(10):
        assert not c.read_discrete_inputs(0, 48, slave=1).isError()
    # the stalled request is given up after the half second between bytes; the
    # silent client keeps its connection until the idle time and is then served
    assert closed(stalled)
    silent.sendall(request(2, 2, bytes([2, 0, 0, 0, 48])))
    assert answer(silent)[7] == 2
    silent.close()
    stalled.close()


def test_client_limit_and_idle_time(start_face) -> None:
    face = start_face(max_clients=2, idle_timeout=1)
    # the fixture's own client has gone
    wait_until(lambda: face.metric(face.metrics(), "velkor_modbus_clients") == 0, "no clients", 5.0)
    a, b = face.client(), face.client()
    assert not a.read_coils(0, 1, slave=1).isError() and not b.read_coils(0, 1, slave=1).isError()
    third = face.raw()
    assert closed(third)
    assert face.metric(face.metrics(), "velkor_modbus_clients") == 2
    a.close()
    b.close()
    # both slots come free once their threads have ended
    def served() -> bool:
        c = face.client()
        try:
            return not c.read_coils(0, 1, slave=1).isError()
        except ConnectionException:  # closed at once: no slot yet
            return False
        finally:
            c.close()

    wait_until(served, "a free slot", 5.0)

    idle = face.raw(timeout=2 * 1 + 5.0)
    assert closed(idle)  # sent nothing for longer than the idle time
    out = face.metrics()
    assert face.metric(out, 'velkor_modbus_refused_total{reason="limit"}') >= 1
    assert face.metric(out, 'velkor_modbus_closed_total{reason="idle"}') >= 1


def test_allowed_client_networks(start_face) -> None:
    # 127.0.0.1: the fixture's own client, which waits for the modules
    face = start_face(allowed=["127.0.0.1", "127.0.0.5/32", "127.1.0.0/16"])
    for source, allowed in (("127.0.0.5", True), ("127.1.200.3", True), ("127.0.0.6", False)):
        s = face.raw(source=source)
        s.sendall(request(1, 1, bytes([2, 0, 0, 0, 8])))
        if allowed:
            assert answer(s)[7] == 2, source
        else:
            assert closed(s), source
        s.close()


def test_the_configuration_check_covers_the_modbus_section(tmp_path) -> None:
    from conftest import GATEWAY

    cases = [
        ("listen: 0.0.0.0:1502", ["lets other machines switch outputs: set allow_remote: true"]),
        ("listen: 10.0.0.7:1502\n  allow_remote: true", ["allow_remote needs allowed_clients"]),
        ("listen: localhost:1502", ["dotted IPv4 address"]),
        ("listen: 127.0.0.1:70000", ["port must be 1 to 65535"]),
        ("allowed_clients: [10.0.0.0/33, 10.1.2.3/8]", ["N 0 to 32", "host bits set"]),
        ("max_clients: 0\n  idle_timeout: 0s\n  colour: red", ["max_clients must be", "idle_timeout", "unknown key 'colour'"]),
    ]
    for extra, messages in cases:
        f = tmp_path / "g.yaml"
        f.write_text("site: s\nmqtt: {host: 127.0.0.1}\nmodbus:\n  " + extra + "\n"
                     "modules:\n  - {name: a, host: 127.0.0.1}\n")
        r = subprocess.run([GATEWAY, "--check-config", str(f)], capture_output=True, text=True, timeout=30)
        assert r.returncode == 2, (extra, r.stdout, r.stderr)
        for m in messages:
            assert m in r.stderr, (extra, r.stderr)

    # unit ids: the place in the file by default, one module each
    f = tmp_path / "units.yaml"
    f.write_text("site: s\nmqtt: {host: 127.0.0.1}\nmodbus:\nmodules:\n"
                 "  - {name: a, host: 127.0.0.1, port_index: 0, modbus_unit: 2}\n"
                 "  - {name: b, host: 127.0.0.1, port_index: 1}\n"
                 "  - {name: c, host: 127.0.0.1, port_index: 2, modbus_unit: 0, modbus_config_writes: maybe}\n")
    r = subprocess.run([GATEWAY, "--check-config", str(f)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert ":6: module b: Modbus unit 2 is already module a" in r.stderr
    assert "modbus_unit must be a whole number from 1 to 247" in r.stderr
    assert "modbus_config_writes must be true or false" in r.stderr

    f.write_text("site: s\nmqtt: {host: 127.0.0.1}\nmodbus:\n  listen: 0.0.0.0:1502\n  allow_remote: true\n"
                 "  allowed_clients: [10.0.0.0/8, 192.168.5.20]\nmodules:\n  - {name: a, host: 127.0.0.1}\n")
    r = subprocess.run([GATEWAY, "--check-config", str(f)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "modbus 0.0.0.0:1502" in r.stdout, r.stderr


def test_a_port_in_use_stops_the_gateway_with_a_message(face: Face, sim, tmp_path) -> None:
    from conftest import GATEWAY, gateway_config

    f = tmp_path / "g.yaml"
    # the same Modbus address as the running face, its own HTTP port
    f.write_text(gateway_config(face.host, [(sim, 0)]).replace(":9108", ":9109"))
    r = subprocess.run([GATEWAY, str(f)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert f"cannot listen for Modbus TCP on {face.host}:1502" in r.stderr


MBPOLL = shutil.which("mbpoll")


def mbpoll(face: Face, *args: str, value: str = "") -> subprocess.CompletedProcess:
    """One mbpoll run against the face (-1: one poll; -0: addresses from 0)."""
    assert MBPOLL, "mbpoll is not installed (scripts/install-deps installs it)"
    argv = [MBPOLL, "-m", "tcp", "-p", str(face.port), "-1", "-0", *args, face.host] + ([value] if value else [])
    return subprocess.run(argv, capture_output=True, text=True, timeout=30)


def mbpoll_values(face: Face, *args: str) -> List[int]:
    r = mbpoll(face, *args)
    assert r.returncode == 0, r.stdout + r.stderr
    return [int(line.split()[1]) for line in r.stdout.splitlines() if line.startswith("[")]


def test_mbpoll_reads_and_writes(writable: Face, sim) -> None:
    sim.set_port(3, 0x81, module=1)
    c = writable.client()
    wait_until(lambda: c.read_discrete_inputs(24, 1, slave=2).bits[0], "line 24 of unit 2", SEEN)
    assert not c.write_registers(0, [0xFF], slave=2).isError()  # port 0 outputs

    # discrete inputs 24-31 of unit 2
    assert mbpoll_values(writable, "-a", "2", "-t", "1", "-r", "24", "-c", "8") == [1, 0, 0, 0, 0, 0, 0, 1]
    # coil 6 on, written by mbpoll, then read by mbpoll
    r = mbpoll(writable, "-a", "2", "-t", "0", "-r", "6", value="1")
    assert r.returncode == 0, r.stdout + r.stderr
    assert state(sim, 1)["outputs"][0] == 0x40
    assert mbpoll_values(writable, "-a", "2", "-t", "0", "-r", "0", "-c", "8") == [0, 0, 0, 0, 0, 0, 1, 0]
    # input registers 0-9: layout, firmware, module index, addresses
    st = state(sim, 1)
    assert mbpoll_values(writable, "-a", "2", "-t", "3", "-r", "0", "-c", "10") == (
        [1, 1, 4, 1] + dotted_registers(st["ip"]) + dotted_registers(st["subnet"]) + dotted_registers(st["gateway"]))
    # an address outside the map, and a coil that is an input line
    r = mbpoll(writable, "-a", "2", "-t", "3", "-r", "23")
    assert "Illegal data address" in r.stdout + r.stderr
    r = mbpoll(writable, "-a", "2", "-t", "0", "-r", "9", value="1")
    assert r.returncode != 0 and "Illegal data address" in r.stdout + r.stderr
    assert state(sim, 1)["outputs"][1] == 0


def test_a_reload_applies_new_unit_ids_and_config_writes(face: Face, sim) -> None:
    import signal

    from conftest import gateway_config

    c = face.client()
    assert c.write_register(0, 0xFF, slave=1).exception_code == 1
    with open(face.config, "w") as f:
        f.write(gateway_config(face.host, [(sim, 0), (sim, 1)], units=[5, 2], config_writes=True))
    face.proc.send_signal(signal.SIGHUP)
    wait_until(lambda: not c.read_coils(0, 8, slave=5).isError(), "unit 5", SEEN)
    assert c.read_coils(0, 8, slave=1).exception_code == 10
    assert not c.write_register(0, 0xFF, slave=5).isError()
    assert state(sim, 0)["direction"][0] == 0xFF
    # the modules kept their connections: neither setting touches them
    wait_until(lambda: any("reloaded:" in line for line in face.lines), "the reload's log line", SEEN)
    assert [line for line in face.lines if "reloaded:" in line][0].endswith("changed none; 2 untouched")
