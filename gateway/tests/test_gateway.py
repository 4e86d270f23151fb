"""velkor-gateway against a real mosquitto, real velkor-sim processes and a
real MQTT client: what arrives on the broker, what reaches the modules."""
from __future__ import annotations

import json
import signal
import socket
import subprocess
import time

import pytest

from conftest import GATEWAY, USERS, Client, http_get, metric, response_props, wait_for

POLL = 0.1
# Waits: two poll periods plus the margin a loaded machine needs.
SOON = 2 * POLL + 3.0


def module(name: str, host: str, index: int, extra: str = "") -> str:
    return f"  - {{name: {name}, host: {host}, port_index: {index}{', ' + extra if extra else ''}}}\n"


OUTPUTS = "outputs: {3: {safe: 0}, 4: {safe: 1, retain: true}, 6: {}}"


def base(name: str) -> str:
    return f"velkor/plant/{name}/"


def online(client: Client, name: str, timeout: float = 10) -> None:
    client.wait(base(name) + "status", lambda p: p == b"online", timeout)


# ---------------------------------------------------------------- configuration

GOOD = """site: plant
mqtt: {host: 127.0.0.1, port: 1883}
poll: 100ms
profiles:
  press: {poll: 50ms, outputs: {3: {safe: 0}}}
modules:
  - {name: press-1, host: 10.0.0.5, port_index: 0, use: press}
  - {name: press-2, host: 10.0.0.5, port_index: 1, outputs: {4: {safe: 1, retain: true}}}
"""


@pytest.mark.parametrize(
    "edit, line, text",
    [
        (("poll: 100ms", "poll: 100ms\npoll_every: 1s"), 4, "unknown key 'poll_every'"),
        (("name: press-2", "name: press-1"), 8, "module name 'press-1' is used twice"),
        (("poll: 100ms", "poll: 100"), 3, "'100' has no unit"),
        (("use: press", "use: nothing"), 7, "no profile named 'nothing'"),
        (("{host: 127.0.0.1, port: 1883}", "{host: 127.0.0.1, port: 1883, password: hunter2}"), 2,
         "no password in the configuration file"),
        (("port_index: 1", "port_index: 16"), 8, "port_index must be a whole number from 0 to 15"),
        (("4: {safe: 1", "48: {safe: 1"), 8, "line must be a whole number from 0 to 47"),
        (("10.0.0.5, port_index: 1", "10.0.0.5, port_index: 0"), 8, "is already module press-1"),
        (("site: plant", "site: plant/1"), 1, "site 'plant/1' must be"),
    ],
)
def test_check_config_names_each_problem_with_its_line(tmp_path, edit, line, text):
    bad = tmp_path / "bad.yaml"
    bad.write_text(GOOD.replace(*edit, 1))
    r = subprocess.run([GATEWAY, "--check-config", str(bad)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2, r.stderr
    assert f"{bad}:{line}: " in r.stderr and text in r.stderr, r.stderr
    assert "hunter2" not in r.stderr + r.stdout


def test_check_config_prints_every_problem_and_passes_a_good_file(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text(GOOD)
    r = subprocess.run([GATEWAY, "--check-config", str(good)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0 and "good: site plant, 2 module(s)" in r.stdout, r.stdout + r.stderr

    bad = tmp_path / "bad.yaml"
    bad.write_text(GOOD.replace("poll: 100ms", "poll: soon\ncolour: red").replace("name: press-2", "name: press-1"))
    r = subprocess.run([GATEWAY, "--check-config", str(bad)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    assert "3 problem(s)" in r.stderr and "'soon' is not a duration" in r.stderr and "colour" in r.stderr, r.stderr
    # The running program refuses the same file before touching anything.
    r = subprocess.run([GATEWAY, str(bad)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "used twice" in r.stderr


# ---------------------------------------------------------------- inputs

def test_inputs_reach_line_state_and_event_and_a_short_pulse_is_an_event(gateway_factory, client, broker, sim):
    client.subscribe("velkor/plant/#")
    gateway_factory(module("m0", sim.host, 0, OUTPUTS))
    online(client, "m0")
    b = base("m0")
    client.wait(b + "line/5", lambda p: p == b"0", SOON)

    events_before = client.count(b + "event")
    sim.set_input(5, True, module=0)
    client.wait(b + "line/5", lambda p: p == b"1", SOON)
    state = json.loads(client.wait(b + "state", lambda p: 5 in json.loads(p)["high"], SOON))
    assert state["levels"] == "200000000000" and state["directions"] == "580000000000"
    ev = json.loads(client.wait(b + "event", lambda p: json.loads(p)["line"] == 5, SOON, events_before))
    assert (ev["level"], ev["edge"]) == (1, "rising")

    # 30 ms high between two reads 100 ms apart: latched by the module, so
    # it is two edges with consecutive sequence numbers, and line/7 never moves.
    sim.control("pulse input 7 30 module 0")
    fall = json.loads(client.wait(b + "event", lambda p: json.loads(p)["line"] == 7 and json.loads(p)["level"] == 0,
                                  SOON, events_before))
    events = [json.loads(p) for p, *_ in client.of(b + "event")]
    rise = [e for e in events if e["line"] == 7 and e["level"] == 1][0]
    assert rise["seq"] + 1 == fall["seq"] and rise["seq"] == ev["seq"] + 1
    assert [p for p, *_ in client.of(b + "line/7")] == [b"0"]
    # Retained: a newcomer gets the state at once.
    late = Client(broker)
    try:
        late.subscribe(b + "state")
        assert json.loads(late.wait(b + "state", lambda p: True, 5))["high"] == [5]
    finally:
        late.close()


# ---------------------------------------------------------------- commands

def test_command_switches_the_output_and_answers_on_the_response_topic(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    client.subscribe("replies/#")
    g = gateway_factory(module("m0", sim.host, 0, OUTPUTS))
    online(client, "m0")
    b = base("m0")

    client.publish(b + "line/3/set", "on", props=response_props("replies/me", b"\x00corr-1"))
    reply = client.wait("replies/me", lambda p: True, SOON)
    assert json.loads(reply) == {"ok": True, "levels": "080000000000"}
    props = client.of("replies/me")[0][2]
    assert props.CorrelationData == b"\x00corr-1"
    assert sim.state(0)["outputs"][0] == 0x08
    # Read back first: line/3 says 1 before the result is sent.
    topics = [t for t, *_ in client.messages]
    assert topics.index(b + "line/3") < topics.index("replies/me")

    # Without a response topic the result goes beside the command.
    client.publish(b + "outputs/set", json.dumps({"mask": "500000000000", "data": "100000000000"}))
    assert json.loads(client.wait(b + "outputs/set/result", lambda p: True, SOON))["ok"] is True
    assert sim.state(0)["outputs"][0] == 0x18

    # Refused, nothing applied: a bad payload, a line that is no output, bad JSON, a line out of range.
    for topic, payload, error in [
        (b + "line/3/set", "maybe", "BAD_PAYLOAD"),
        (b + "line/5/set", "1", "NOT_AN_OUTPUT"),
        (b + "outputs/set", "{mask", "BAD_PAYLOAD"),
        (b + "outputs/set", json.dumps({"lines": {"3": 0, "5": 1}}), "NOT_AN_OUTPUT"),
        (b + "line/48/set", "1", "BAD_LINE"),
    ]:
        n = client.count(topic + "/result")
        client.publish(topic, payload)
        res = json.loads(client.wait(topic + "/result", lambda p: True, SOON, n))
        assert res["ok"] is False and res["error"] == error, (payload, res)
    assert sim.state(0)["outputs"][0] == 0x18
    m = http_get(f"http://{g.http}/metrics")[2]
    assert metric(m, "velkor_commands_refused_total") == 5
    assert metric(m, "velkor_module_commands_total", module="m0", result="ok") == 2
    # A clean stop: output 3 goes to its safe 0, output 4 (retain) keeps its 1.
    assert g.stop() == 0
    assert sim.state(0)["outputs"][0] == 0x10


def test_a_retained_command_is_never_applied(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    b = base("m0")
    # There before the gateway starts, and sent while it runs.
    client.publish(b + "line/3/set", "1", retain=True)
    g = gateway_factory(module("m0", sim.host, 0, OUTPUTS))
    online(client, "m0")
    client.publish(b + "line/6/set", "1", retain=True)
    g.wait_log("ignored a retained command on " + b + "line/6/set", 10)
    assert "ignored a retained command on " + b + "line/3/set" in g.log()
    m = http_get(f"http://{g.http}/metrics")[2]
    assert metric(m, "velkor_commands_retained_ignored_total") == 2
    assert sim.state(0)["outputs"] == bytes(6)
    client.publish(b + "line/3/set", "", retain=True)
    client.publish(b + "line/6/set", "", retain=True)


# ---------------------------------------------------------------- outages

def test_broker_restart_brings_state_and_discovery_back_without_touching_outputs(gateway_factory, client, broker, sim):
    g = gateway_factory(module("m0", sim.host, 0, OUTPUTS) + module("m1", sim.host, 1))
    client.subscribe("velkor/plant/#")
    online(client, "m0")
    client.publish(base("m0") + "line/3/set", "1")
    client.wait(base("m0") + "line/3/set/result", lambda p: True, SOON)
    sim.set_input(9, True, module=1)
    client.wait(base("m1") + "line/9", lambda p: p == b"1", SOON)
    client.close()
    assert http_get(f"http://{g.http}/healthz")[0] == 200

    broker.kill()  # kill -9: nothing retained survives (no persistence)
    wait_for(lambda: http_get(f"http://{g.http}/healthz")[0] == 503, 5, "/healthz reports the broker lost")
    broker.start()
    t0 = time.monotonic()
    fresh = Client(broker)
    try:
        fresh.subscribe("velkor/plant/#")
        fresh.subscribe("homeassistant/device/#")
        fresh.wait(base("m1") + "line/9", lambda p: p == b"1", 5)
        fresh.wait(base("m0") + "state", lambda p: json.loads(p)["outputs"] == "080000000000", 5)
        disc = json.loads(fresh.wait("homeassistant/device/velkor_plant_m0/config", lambda p: True, 5))
        assert time.monotonic() - t0 < 5
        assert disc["availability_mode"] == "all"
        assert [a["topic"] for a in disc["availability"]] == [base("m0") + "status", "velkor/plant/gateway/gw/status"]
        assert disc["components"]["line3"]["platform"] == "switch"
        assert disc["components"]["line5"]["platform"] == "binary_sensor"
        assert len(disc["components"]) == 48
    finally:
        fresh.close()
    assert sim.state(0)["outputs"][0] == 0x08
    m = http_get(f"http://{g.http}/metrics")[2]
    assert metric(m, "velkor_mqtt_reconnects_total") >= 1 and metric(m, "velkor_mqtt_connected") == 1


def test_outputs_go_safe_when_the_broker_stays_away(gateway_factory, client, broker, sim):
    g = gateway_factory(module("m0", sim.host, 0, OUTPUTS), extra="safe_after: 1s")
    client.subscribe("velkor/plant/#")
    online(client, "m0")
    client.publish(base("m0") + "outputs/set", json.dumps({"lines": {"3": 1, "4": 0}}))
    assert json.loads(client.wait(base("m0") + "outputs/set/result", lambda p: True, SOON))["ok"]
    client.close()
    broker.kill()
    # Output 3 (safe 0) goes to 0; output 4 (retain) keeps its commanded 0, not its safe 1.
    wait_for(lambda: sim.state(0)["outputs"][0] == 0x00, 1 + 5, "output 3 at its safe value")
    g.wait_log("outputs to their safe values (3=0)", 5)
    assert "4=1" not in g.log()
    broker.start()
    fresh = Client(broker)
    try:
        fresh.subscribe(base("m0") + "status")
        online(fresh, "m0", 10)
    finally:
        fresh.close()
    g.wait_log("broker back", 5)


def test_gateway_kill_leaves_its_will_and_a_restart_waits_for_a_good_read(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    g = gateway_factory(module("m0", sim.host, 0))
    online(client, "m0")
    gw_status = "velkor/plant/gateway/gw/status"
    client.wait(gw_status, lambda p: p == b"online", 5)
    g.kill()
    client.wait(gw_status, lambda p: p == b"offline", 30 * 1.5 + 5)  # keepalive 30 s

    # Restarted while the module does not answer: its retained "online"
    # from before is replaced by "offline", and "online" waits for a read.
    fault = sim.fault("silent:module=0")
    n = client.count(base("m0") + "status")
    n_gw = client.count(gw_status)
    g2 = gateway_factory(module("m0", sim.host, 0, "timeout: 500ms"), name="gw")
    client.wait(base("m0") + "status", lambda p: p == b"offline", 10, n)
    client.wait(gw_status, lambda p: p == b"online", 10, n_gw)
    assert client.last(base("m0") + "status") == b"offline"
    sim.remove_fault(fault)
    client.wait(base("m0") + "status", lambda p: p == b"online", 10, n)
    n_gw = client.count(gw_status)
    assert g2.stop() == 0
    client.wait(gw_status, lambda p: p == b"offline", 5, n_gw)
    assert client.last(base("m0") + "status") == b"offline"


def test_a_silent_module_goes_offline_alone(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    g = gateway_factory(module("m0", sim.host, 0) + module("m1", sim.host, 1, "timeout: 1s, outputs: [0]"))
    online(client, "m0")
    online(client, "m1")
    sim.fault("silent:module=1")
    n = client.count(base("m1") + "status")
    client.wait(base("m1") + "status", lambda p: p == b"offline", 1 + 5, n - 1)
    # A command for it is answered at once, not after its next connect attempt.
    client.publish(base("m1") + "line/0/set", "1")
    res = json.loads(client.wait(base("m1") + "line/0/set/result", lambda p: True, SOON))
    assert (res["ok"], res["error"], res["code"], res["name"]) == (False, "OFFLINE", 2250, "ERROR_NOT_CONNECTED")
    # While m1 times out again and again, m0 keeps its period: over a window
    # of 3 s it reads about 30 times; tied to m1's 1 s time-outs it could not
    # read more than 3 or 4 times.
    url = f"http://{g.http}/metrics"
    r0 = metric(http_get(url)[2], "velkor_module_reads_total", module="m0")
    t0 = time.monotonic()
    sim.set_input(2, True, module=0)
    client.wait(base("m0") + "line/2", lambda p: p == b"1", SOON)
    time.sleep(3)  # the window being measured, not a synchronisation
    reads = metric(http_get(url)[2], "velkor_module_reads_total", module="m0") - r0
    assert reads >= 10 * (time.monotonic() - t0) / 3, reads
    assert client.last(base("m0") + "status") == b"online"
    m = http_get(url)[2]
    assert metric(m, "velkor_module_up", module="m1") == 0 and metric(m, "velkor_module_up", module="m0") == 1
    assert metric(m, "velkor_module_errors_total", module="m1", code="1460", name="ERROR_TIMEOUT") >= 1


# ---------------------------------------------------------------- Home Assistant

def test_discovery_again_when_home_assistant_comes_online_and_off_on_request(gateway_factory, client, sim):
    client.subscribe("homeassistant/device/#")
    g = gateway_factory(module("m0", sim.host, 0, OUTPUTS))
    topic = "homeassistant/device/velkor_plant_m0/config"
    client.wait(topic, lambda p: True, 10)
    n = client.count(topic)
    client.publish("homeassistant/status", "online")
    fresh = json.loads(client.wait(topic, lambda p: True, 5, n))
    assert fresh["device"]["identifiers"] == ["velkor_plant_m0"]
    g.stop()

    client.publish(topic, "", retain=True)
    client.wait(topic, lambda p: p == b"", 5, n)
    n = client.count(topic)
    client.subscribe("velkor/plant/#")
    gateway_factory(module("m0", sim.host, 0), extra="discovery: false", name="gw2")
    online(client, "m0")
    client.publish("homeassistant/status", "online")
    client.publish(base("m0") + "line/0/set", "1")  # a round trip through the gateway after the birth message
    client.wait(base("m0") + "line/0/set/result", lambda p: True, SOON)
    assert client.count(topic) == n


# ---------------------------------------------------------------- security

def test_bad_password_is_refused_and_logged_without_the_password(gateway_factory, client, tmp_path, sim):
    (tmp_path / "wrong").write_text("not-the-password-xyz\n")
    client.subscribe("velkor/plant/#")
    g = gateway_factory(module("m0", sim.host, 0), password_file="wrong", name="gw-bad")
    g.wait_log("the broker refused the session", 10)
    assert "not-the-password-xyz" not in g.log()
    assert "user name or password" in g.log().lower() or "not authori" in g.log().lower()
    assert client.count(base("m0") + "status") == 0
    code, _, body = http_get(f"http://{g.http}/healthz")
    assert code == 503 and "not-the-password" not in body
    assert "not-the-password" not in http_get(f"http://{g.http}/metrics")[2]


def test_topics_outside_the_acl_are_refused_by_the_broker(gateway_factory, client, sim, broker):
    # The gateway's user may write velkor/plant/# only: a gateway for another
    # site is told so, and nothing of it appears.
    client.subscribe("velkor/#")
    g = gateway_factory(module("m0", sim.host, 0), start=False)
    g.path.write_text(g.path.read_text().replace("site: plant", "site: elsewhere"))
    g.start()
    g.wait_log("the broker refused", 15)
    assert "ACL" in g.log()
    assert not [t for t, *_ in client.messages if t.startswith("velkor/elsewhere/")]


# ---------------------------------------------------------------- reload

def test_sighup_reconnects_only_the_changed_module(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    g = gateway_factory(module("m0", sim.host, 0) + module("m1", sim.host, 1) + module("m2", sim.host, 2))
    for n in ("m0", "m1", "m2"):
        online(client, n)

    def conns():
        return {c["module"]: c["id"] for c in sim.request("connections")["connections"]}

    before = conns()
    g.path.write_text(g.path.read_text().replace(module("m1", sim.host, 1), module("m1", sim.host, 1, "poll: 200ms"))
                      .replace(module("m2", sim.host, 2), module("m3", sim.host, 3)))
    g.signal(signal.SIGHUP)
    g.wait_log("reloaded: added m3; removed m2; changed m1; 1 untouched", 10)
    online(client, "m3")
    wait_for(lambda: set(conns()) == {0, 1, 3} and conns()[1] != before[1], 10, "m1 reconnected, m2 closed")
    assert conns()[0] == before[0]
    client.wait(base("m2") + "status", lambda p: p == b"offline", 5)

    # A broken file changes nothing.
    g.path.write_text(g.path.read_text() + "  - {name: m0, host: x}\n")
    g.signal(signal.SIGHUP)
    g.wait_log("configuration not reloaded", 10)
    assert conns()[0] == before[0]


def test_metrics_and_health(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    g = gateway_factory(module("m0", sim.host, 0))
    online(client, "m0")
    code, ctype, body = http_get(f"http://{g.http}/metrics")
    assert code == 200 and ctype.startswith("text/plain")
    assert metric(body, "velkor_module_up", module="m0") == 1
    assert metric(body, "velkor_mqtt_connected") == 1
    assert metric(body, "velkor_module_read_seconds_count", module="m0") >= 1
    assert 'velkor_module_read_seconds_bucket{module="m0",le="+Inf"}' in body
    code, _, body = http_get(f"http://{g.http}/healthz")
    assert code == 200 and json.loads(body)["modules_up"] == 1


def test_shards_serve_each_module_exactly_once(gateway_factory, client, sim):
    client.subscribe("velkor/plant/#")
    mods = "".join(module(f"m{i}", sim.host, i) for i in range(4))
    g1 = gateway_factory(mods, name="gw1", args=("--shard", "1/2", "--log-format", "json"))
    g2 = gateway_factory(mods, name="gw2", extra="shard: 2/2")
    for i in range(4):
        online(client, f"m{i}")

    def served(g):
        text = http_get(f"http://{g.http}/metrics")[2]
        return {line.split('"')[1] for line in text.splitlines() if line.startswith("velkor_module_up{")}

    s1, s2 = served(g1), served(g2)
    assert s1 | s2 == {"m0", "m1", "m2", "m3"} and not s1 & s2 and s1 and s2
    assert {c["module"] for c in sim.request("connections")["connections"]} == {0, 1, 2, 3}
    assert len(sim.request("connections")["connections"]) == 4
    # A command reaches its module through the gateway that owns it only.
    client.publish(base("m1") + "line/0/set", "1")
    res = json.loads(client.wait(base("m1") + "line/0/set/result", lambda p: True, SOON))
    assert res["error"] == "NOT_AN_OUTPUT" and client.count(base("m1") + "line/0/set/result") == 1
    # --log-format json: one object per line.
    lines = [json.loads(line) for line in g1.log().splitlines() if line.strip()]
    assert any(e["level"] == "info" and "serving 2 of 4 module(s)" in e["msg"] for e in lines)


def test_systemd_notifications_watchdog_and_journal_lines(gateway_factory, client, sim, tmp_path):
    # What systemd sees of a Type=notify service with a watchdog: READY=1,
    # WATCHDOG=1 within half the interval, RELOADING=1 then READY=1 on
    # SIGHUP, STOPPING=1 on SIGTERM; and journald's priority prefixes.
    path = str(tmp_path / "notify")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(0.2)
    got: list = []

    def until(word: str, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while not any(word in m for m in got):
            if time.monotonic() > deadline:
                raise AssertionError(f"no {word} within {timeout} s; got {got}")
            try:
                got.append(sock.recv(4096).decode())
            except socket.timeout:
                pass

    try:
        g = gateway_factory(module("m0", sim.host, 0),
                            env={"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "600000", "JOURNAL_STREAM": "8:1234"})
        until("READY=1", 10)
        got.clear()
        until("WATCHDOG=1", 0.6 + 2)
        g.signal(signal.SIGHUP)
        until("RELOADING=1", 5)
        until("READY=1", 5)
        g.stop()
        until("STOPPING=1", 5)
    finally:
        sock.close()
    lines = [line for line in g.log().splitlines() if line]
    assert lines and all(line[:3] in ("<3>", "<4>", "<5>", "<6>", "<7>") for line in lines), lines[:5]
    assert any(line.startswith("<6>") and "connected to the broker" in line for line in lines)


def test_a_reply_of_another_request_is_never_published(gateway_factory, client, sim):
    # The module repeats its previous reply (the status block) before each
    # latched read's own: every read would be one reply behind. The gateway
    # sees the wrong size, drops the connection, publishes no state, and the
    # module comes online once it answers in step again.
    client.subscribe("velkor/plant/#")
    fault = sim.fault("stale:command=RAWL,module=0")
    g = gateway_factory(module("m0", sim.host, 0))
    g.wait_log("out of step", 10)
    assert client.count(base("m0") + "state") == 0
    assert client.last(base("m0") + "status") in (None, b"offline")
    m = http_get(f"http://{g.http}/metrics")[2]
    assert metric(m, "velkor_module_errors_total", module="m0", code="13", name="ERROR_INVALID_DATA") >= 1
    sim.remove_fault(fault)
    online(client, "m0", 30 + 5)  # after the reconnect back-off (at most 30 s)
    assert json.loads(client.last(base("m0") + "state"))["levels"] == "000000000000"
