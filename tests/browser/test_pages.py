"""The pages of `velkor panel` and `velkor-sim --http` in headless Chromium,
and the refusals of their JSON API, against velkor-sim processes.

Every wait is on an event (a page element, a simulator state, a line of
output); nothing sleeps to synchronise. Each bound is what the awaited event
may take by design (the panel's reply time-out, twice for an upload) plus
MARGIN, what a loaded machine may add.
"""
import http.client
import json
import os
import random
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CLI = os.environ.get("VELKOR_CLI", "velkor")
SIM = os.environ.get("VELKOR_SIM", "velkor-sim")
SHOTS = os.environ.get("VELKOR_SCREENSHOTS")
DOCS = os.environ.get("VELKOR_DOCS")
# Seconds. MARGIN covers a busy machine (the suite runs beside others, at a
# load of 40 and more): a process starting, the browser drawing, the servers'
# loops.
MARGIN = 60
TIMEOUT = 2.0  # the panels' reply time-out (--timeout)
INTERVAL = 0.1  # the shared panel's read interval
# What a panel shows or does next: the read or command under way and then
# the awaited one, each within the time-out.
STEP = INTERVAL + 2 * TIMEOUT + MARGIN
# An upload waits for its reply twice the time-out, after what is under way.
UPLOAD = INTERVAL + 3 * TIMEOUT + MARGIN

# A loopback address of this run's own for the modules and both servers.
ADDR = f"127.{random.randint(100, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


class Process:
    """A program whose output lines are collected by a thread; waits on a
    line matching a pattern."""

    def __init__(self, args):
        self.args = args
        self.p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, errors="replace")
        self.lines = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.lines.append(None)
            self.cv.notify_all()

    def wait_line(self, pattern, bound=MARGIN):
        rx = re.compile(pattern)
        with self.cv:
            end = time.monotonic() + bound
            while True:
                for line in self.lines:
                    if line is None:
                        raise AssertionError(f"{self.args[0]} ended: {self.lines}")
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line /{pattern}/ from {self.args}: {self.lines}")
                self.cv.wait(left)

    def stop(self):
        """Ends it as Ctrl+C would (a panel first finishes the command under
        way, an upload at most); its exit code, once all its output is read."""
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(UPLOAD)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(MARGIN)
        return self.p.returncode


def wait_for(what, check, bound=STEP):
    end = time.monotonic() + bound
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)  # polling an outside state, not synchronising threads


class Sim:
    def __init__(self):
        self.proc = Process([SIM, "--bind", ADDR, "--ports", "0-2", "--control-port", "0", "--no-stdin",
                             "--http", f"{ADDR}:0"])
        m = self.proc.wait_line(r"control (\S+):(\d+).* http (http://\S+)")
        self.control_addr = (m.group(1), int(m.group(2)))
        self.url = m.group(3)
        self.token = re.search(r"token=(\w+)", self.url).group(1)
        self.http = re.match(r"http://([^/]+)/", self.url).group(1)
        self.sock = socket.create_connection(self.control_addr, timeout=MARGIN)
        self.reader = self.sock.makefile("r", encoding="utf-8")

    def control(self, line):
        """One control line, answered as JSON."""
        self.sock.sendall(f"json {line}\n".encode())
        answer = json.loads(self.reader.readline())
        assert answer["ok"], (line, answer)
        return answer

    def module(self, k):
        return self.control(f"show module {k}")["modules"][0]

    def close(self):
        self.sock.close()
        return self.proc.stop()


@pytest.fixture(scope="module")
def sim():
    s = Sim()
    yield s
    assert s.close() == 0


class Panel:
    def __init__(self, port_index, *extra):
        self.proc = Process([CLI, "--host", ADDR, "--port-index", str(port_index), "--timeout",
                             str(int(TIMEOUT * 1000)), "panel",
                             "--listen", f"{ADDR}:0", *extra])
        m = self.proc.wait_line(r"at (http://\S+)")
        self.url = m.group(1)
        self.token = re.search(r"token=(\w+)", self.url).group(1)
        self.http = re.match(r"http://([^/]+)/", self.url).group(1)


@pytest.fixture(scope="module")
def panel(sim):
    p = Panel(0, "--interval", "100")
    yield p
    assert p.proc.stop() == 0
    assert p.proc.lines[-2:] == ["stopped", None]


@pytest.fixture(scope="module")
def browser():
    o = Options()
    for a in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1280,1000"]:
        o.add_argument(a)
    profile = tempfile.mkdtemp(prefix="velkor-chromium-")
    o.add_argument("--user-data-dir=" + profile)
    o.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver"), options=o)
    driver.set_page_load_timeout(MARGIN)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def text(browser, element_id):
    """An element's text, read in one go (the page redraws its tables)."""
    return browser.execute_script(
        "const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", element_id)


def cell(browser, line):
    return browser.find_element(By.ID, f"line-{line}")


def wait_cell(browser, line, what, bound=STEP):
    """Waits until line's cell has every data attribute of `what`."""
    def ok():
        c = cell(browser, line)
        return all(c.get_attribute(f"data-{k}") == str(v) for k, v in what.items())
    WebDriverWait(browser, bound, poll_frequency=0.02).until(lambda d: ok(), f"line {line}: {what}")


def open_page(browser, url):
    browser.get(url)
    WebDriverWait(browser, STEP).until(lambda d: "live" in d.find_element(By.ID, "live").text
                                        and d.find_element(By.ID, "line-0").get_attribute("data-level") != "")


def shoot(browser, name):
    if not SHOTS:
        return
    os.makedirs(SHOTS, exist_ok=True)
    path = os.path.join(SHOTS, name)
    browser.save_screenshot(path)
    if DOCS and os.environ.get("VELKOR_UPDATE_SCREENSHOTS") == "1":
        shutil.copy(path, os.path.join(DOCS, name))


# ---------------------------------------------------------------- velkor panel

def test_grid_shows_the_simulators_inputs(sim, panel, browser):
    sim.control("set port 1 0xa5 module 0")  # lines 8, 10, 13, 15
    sim.control("set input 47 1 module 0")
    open_page(browser, panel.url)
    for line in (8, 10, 13, 15, 47):
        wait_cell(browser, line, {"level": 1, "dir": "in"})
    for line in (9, 11, 12, 14, 46):
        assert cell(browser, line).get_attribute("data-level") == "0"
    # The status block is decoded, and the counters move.
    requests = text(browser, "status-requests")
    WebDriverWait(browser, STEP).until(lambda d: text(d, "status-requests") not in (requests, None))
    assert text(browser, "status-ip") == sim.module(0)["ip"]
    # The address bar no longer holds the token.
    assert "token" not in browser.current_url


def test_click_on_output_3_switches_it(sim, panel, browser):
    open_page(browser, panel.url)
    # Line 3 becomes an output behind the configure step; nothing is sent before Apply.
    browser.find_element(By.ID, "configure").click()
    cell(browser, 3).click()
    assert sim.module(0)["direction"][0] & 8 == 0
    browser.find_element(By.ID, "apply-config").click()
    wait_for("line 3 an output in the simulator", lambda: sim.module(0)["direction"][0] & 8)
    wait_cell(browser, 3, {"dir": "out", "level": 0})

    cell(browser, 3).click()
    wait_for("output 3 on in the simulator", lambda: sim.module(0)["outputs"][0] & 8)
    wait_cell(browser, 3, {"level": 1})
    cell(browser, 3).click()
    wait_for("output 3 off in the simulator", lambda: not sim.module(0)["outputs"][0] & 8)
    wait_cell(browser, 3, {"level": 0})
    # A click on an input changes nothing.
    outputs = sim.module(0)["outputs"]
    cell(browser, 4).click()
    assert sim.module(0)["outputs"] == outputs


def test_input_set_on_the_control_port_appears_and_pulses_stay_latched(sim, panel, browser):
    open_page(browser, panel.url)
    start = time.monotonic()
    sim.control("set input 20 1 module 0")
    wait_cell(browser, 20, {"level": 1})
    print(f"input 20 shown {1000 * (time.monotonic() - start):.0f} ms after it was set (reads every 100 ms)")
    # A pulse shorter than the read interval shows as a latched change.
    browser.find_element(By.ID, "clear-latched").click()
    wait_cell(browser, 21, {"latched": 0})
    sim.control("set input 21 1 module 0")
    sim.control("set input 21 0 module 0")
    wait_cell(browser, 21, {"latched": 1, "level": 0})


def test_fault_shows_as_an_error(sim, panel, browser):
    open_page(browser, panel.url)
    fault = sim.control("fault error:code=77,command=RSta,module=0")["fault"]["id"]
    try:
        box = WebDriverWait(browser, STEP).until(
            lambda d: d.find_element(By.ID, "error") if d.find_element(By.ID, "error").is_displayed() else None)
        assert box.get_attribute("data-code") == "58"
        assert box.get_attribute("data-module-code") == "77"
        assert "ERROR_BAD_NET_RESP (58)" in box.text
        assert 'own code for "_Err": module code 77 (not a code this version knows)' in box.text
        shoot(browser, "panel-error.png")
    finally:
        sim.control(f"faults remove {fault}")
    WebDriverWait(browser, STEP).until(lambda d: not d.find_element(By.ID, "error").is_displayed())


def test_upload_and_network_settings(sim, panel, browser, tmp_path):
    open_page(browser, panel.url)
    uploads = sim.module(0)["uploads"]
    good = tmp_path / "fw.hex"
    good.write_text(":020000040000FA\r\n:0100000055AA\r\n:00000001FF\r\n")
    browser.find_element(By.ID, "upload-file").send_keys(str(good))
    browser.find_element(By.ID, "upload-start").click()
    WebDriverWait(browser, UPLOAD).until(lambda d: "accepted" in d.find_element(By.ID, "upload-text").text)
    assert sim.module(0)["uploads"] == uploads + 1
    # The progress of an upload this page did not start (or that arrives
    # after the answer) does not cover the answer.
    got, answer = request(panel.http, "POST", "/api/upload", raw=good.read_bytes(), token=panel.token,
                          content_type="application/octet-stream")
    assert got == 200, answer
    WebDriverWait(browser, MARGIN).until(
        lambda d: text(d, "log").count("firmware upload accepted") == 2)
    assert text(browser, "upload-text").startswith("accepted"), text(browser, "upload-text")
    uploads += 1
    # A file the library would refuse is refused before anything is sent.
    bad = tmp_path / "bad.hex"
    bad.write_text(":0100000055aa\r\n")
    browser.find_element(By.ID, "upload-file").send_keys(str(bad))
    browser.find_element(By.ID, "upload-start").click()
    WebDriverWait(browser, STEP).until(lambda d: d.find_element(By.ID, "upload-text").text == "refused")
    assert sim.module(0)["uploads"] == uploads + 1

    # The network settings change only behind a confirmation naming the address.
    ip = browser.find_element(By.ID, "net-ip")
    ip.clear()
    ip.send_keys("10.1.2.3")
    browser.find_element(By.ID, "net-change").click()
    question = WebDriverWait(browser, MARGIN).until(
        lambda d: d.find_element(By.ID, "net-confirm-text").text if d.find_element(By.ID, "net-confirm").is_displayed() else None)
    assert "10.1.2.3" in question
    browser.find_element(By.ID, "net-confirm-no").click()
    assert sim.module(0)["ip"] != "10.1.2.3"
    browser.find_element(By.ID, "net-change").click()
    WebDriverWait(browser, MARGIN).until(lambda d: d.find_element(By.ID, "net-confirm").is_displayed())
    browser.find_element(By.ID, "net-confirm-yes").click()
    wait_for("the new address in the simulator", lambda: sim.module(0)["ip"] == "10.1.2.3")


def test_panel_screenshot(sim, panel, browser):
    sim.control("set port 0 0x50 module 0")
    sim.control("set port 2 0x0f module 0")
    got, answer = request(panel.http, "POST", "/api/lines/3", {"value": 1}, token=panel.token)
    assert got == 200, answer
    open_page(browser, panel.url)
    wait_cell(browser, 16, {"level": 1})
    wait_cell(browser, 3, {"level": 1, "dir": "out"})
    shoot(browser, "panel.png")


# ---------------------------------------------------------------- velkor-sim --http

def test_simulator_page_plays_the_outside_world(sim, browser):
    open_page(browser, sim.url)
    browser.find_element(By.ID, "module-1").click()
    # A click on an input line sets the level the outside world applies.
    before = sim.module(1)["inputs"][0]
    cell(browser, 2).click()
    wait_for("input 2 of module 1 set", lambda: sim.module(1)["inputs"][0] == before ^ 4)
    wait_cell(browser, 2, {"level": (before >> 2 & 1) ^ 1})
    # A fault added on the page is in force; removed again on the page.
    spec = browser.find_element(By.ID, "fault-spec")
    spec.send_keys("delay:ms=5,module=1")
    browser.find_element(By.ID, "fault-add").click()
    faults = wait_for("the fault", lambda: sim.control("faults")["faults"])
    assert faults[0]["spec"].startswith("delay")
    WebDriverWait(browser, MARGIN).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#faults button"))
    # Connections are listed with their request counters.
    s = socket.create_connection((ADDR, 51937), timeout=MARGIN)
    try:
        s.sendall(b"\x04RADI")
        s.recv(64)
        def counted(d):
            rows = d.execute_script("return [...document.querySelectorAll('#connections tbody tr')]"
                                    ".map(r => [...r.cells].map(c => c.textContent));")
            return any(len(r) == 5 and r[1] == "1" and int(r[3]) >= 1 for r in rows)
        WebDriverWait(browser, MARGIN).until(counted)
        shoot(browser, "simulator.png")
    finally:
        s.close()
    browser.find_element(By.CSS_SELECTOR, "#faults button").click()
    wait_for("no faults", lambda: not sim.control("faults")["faults"])
    # Reset puts the module back to power-on.
    browser.find_element(By.ID, "reset-module").click()
    wait_for("module 1 reset", lambda: sim.module(1)["inputs"] == [0] * 6)


def test_simulator_api_pulse_and_control_line(sim):
    def call(method, path, body=None):
        return request(sim.http, method, path, body, token=sim.token)
    status, r = call("POST", "/api/modules/2/inputs/9/pulse", {"ms": 50})
    assert status == 200, r
    assert r["ok"]
    status, r = call("POST", "/api/control", {"line": "set input 30 on module 2"})
    assert status == 200 and r["ok"], r
    assert sim.module(2)["inputs"][3] & 0x40
    wait_for("the pulse to end", lambda: sim.module(2)["latched"][1] & 2 and not sim.module(2)["inputs"][1] & 2)
    status, r = call("GET", "/api/state")
    assert status == 200 and [m["module"] for m in r["modules"]] == [0, 1, 2]


# ---------------------------------------------------------------- refusals

def request(hostport, method, path, body=None, token=None, headers=None, raw=None, content_type=None):
    c = http.client.HTTPConnection(hostport, timeout=UPLOAD)
    h = {"Host": hostport}
    if token:
        h["X-Velkor-Token"] = token
    data = raw
    if body is not None:
        data = json.dumps(body).encode()
        h["Content-Type"] = "application/json"
    if content_type:
        h["Content-Type"] = content_type
    h.update(headers or {})
    c.request(method, path, body=data, headers=h)
    res = c.getresponse()
    text = res.read()
    c.close()
    try:
        return res.status, json.loads(text)
    except ValueError:
        return res.status, text


def refusals(token, change, hostport):
    """(name, request kwargs, status) for each refusal of one server."""
    return [
        ("no token", dict(method="POST", path=change, body={"value": 1}), 401),
        ("wrong token", dict(method="POST", path=change, body={"value": 1}, token="0" * 32), 401),
        ("token in the query of a change", dict(method="POST", path=f"{change}?token={token}", body={"value": 1}), 401),
        ("foreign Origin", dict(method="POST", path=change, body={"value": 1}, token=token,
                                headers={"Origin": "http://attacker.example"}), 403),
        ("foreign Origin on a read", dict(method="GET", path="/api/info", token=token,
                                          headers={"Origin": "http://attacker.example"}), 403),
        ("rebound Host name", dict(method="POST", path=change, body={"value": 1}, token=token,
                                   headers={"Host": "attacker.example:" + hostport.split(":")[1]}), 403),
        ("Host with another port", dict(method="GET", path="/api/info", token=token,
                                        headers={"Host": hostport.split(":")[0] + ":1"}), 403),
        ("form content type", dict(method="POST", path=change, raw=b"value=1", token=token,
                                   content_type="application/x-www-form-urlencoded"), 415),
        ("not JSON", dict(method="POST", path=change, raw=b"{value", token=token, content_type="application/json"), 400),
        ("JSON but no object", dict(method="POST", path=change, body=[1], token=token), 400),
        ("value out of range", dict(method="POST", path=change, body={"value": 2}, token=token), 400),
        ("no such API", dict(method="GET", path="/api/nothing", token=token), 404),
        ("wrong method", dict(method="DELETE", path=change, token=token), 405),
        ("body too large", dict(method="POST", path=change, raw=b"{" + b" " * 200000 + b"}", token=token,
                                content_type="application/json"), 413),
    ]


PANEL_BAD_INPUT = [
    ("line 48", "/api/lines/48", {"value": 1}),
    ("line -1", "/api/lines/-1", {"value": 1}),
    ("directions too short", "/api/configure", {"directions": [0, 0, 0], "latch_enable": 63}),
    ("latch enable too large", "/api/configure", {"directions": [0] * 6, "latch_enable": 64}),
    ("bad address", "/api/network", {"ip": "10.0.0.256", "confirm": "10.0.0.256"}),
    ("octal-looking address", "/api/network", {"ip": "010.0.0.5", "confirm": "010.0.0.5"}),
    ("all ones", "/api/network", {"subnet": "255.255.255.255", "confirm": "255.255.255.255"}),
    ("no confirmation", "/api/network", {"ip": "10.0.0.5"}),
    ("confirmation of another address", "/api/network", {"ip": "10.0.0.5", "confirm": "10.0.0.6"}),
    ("two of three settings", "/api/network", {"ip": "10.0.0.5", "subnet": "255.0.0.0", "confirm": "10.0.0.5"}),
]


def test_panel_refuses_and_sends_nothing(sim):
    # A panel that reads its module once a minute: after its first read,
    # every request the module counts came from the API.
    p = Panel(1, "--interval", "60000")
    try:
        wait_for("the first read", lambda: sim.module(1)["requests"] >= 2)
        before = sim.module(1)
        for name, kw, status in refusals(p.token, "/api/lines/3", p.http):
            kw.setdefault("hostport", p.http)
            got, body = request(**kw)
            assert got == status, (name, body)
            assert body["ok"] is False and body["error"]["message"], name
        for name, path, body in PANEL_BAD_INPUT:
            got, answer = request(p.http, "POST", path, body, token=p.token)
            assert got == 400, (name, answer)
            assert answer["error"]["message"], name
        got, answer = request(p.http, "POST", "/api/upload", raw=b":0100000055aa\r\n", token=p.token,
                              content_type="application/octet-stream")
        assert got == 400 and "not" in answer["error"]["message"], answer
        assert sim.module(1)["requests"] == before["requests"]
        assert sim.module(1)["outputs"] == before["outputs"]
        # The same request with the token goes through.
        got, answer = request(p.http, "POST", "/api/lines/3", {"value": 1}, token=p.token)
        assert got == 200 and answer["ok"], answer
        assert sim.module(1)["outputs"][0] & 8
    finally:
        assert p.proc.stop() == 0


def test_panel_reports_the_module_error_with_its_code(sim):
    p = Panel(1, "--interval", "60000")
    fault = sim.control("fault error:code=91,command=WPDO,module=1")["fault"]["id"]
    try:
        got, answer = request(p.http, "POST", "/api/lines/3", {"value": 1}, token=p.token)
        assert got == 502, answer
        assert answer["error"]["code"] == 58 and answer["error"]["name"] == "ERROR_BAD_NET_RESP"
        assert answer["error"]["module_code"] == 91
    finally:
        sim.control(f"faults remove {fault}")
        assert p.proc.stop() == 0


def test_simulator_api_refuses(sim):
    def state():
        keep = ("direction", "outputs", "inputs", "ip", "subnet", "gateway", "pattern", "latch_enable")
        return [{k: m[k] for k in keep} for m in sim.control("show")["modules"]], sim.control("faults")["faults"]
    before = state()
    for name, kw, status in refusals(sim.token, "/api/modules/0/inputs/3", sim.http):
        kw.setdefault("hostport", sim.http)
        got, body = request(**kw)
        assert got == status, (name, body)
    for name, path, body, status in [
        ("module not served", "/api/modules/9/inputs/3", {"value": 1}, 404),
        ("line 48", "/api/modules/0/inputs/48", {"value": 1}, 400),
        ("level not a word", "/api/modules/0/inputs/3", {"value": "on off"}, 400),
        ("bad fault", "/api/faults", {"spec": "explode"}, 400),
        ("control line of a session", "/api/control", {"line": "json on"}, 400),
    ]:
        got, answer = request(sim.http, "POST", path, body, token=sim.token)
        assert got == status, (name, answer)
        assert answer["error"]["message"], name
    assert state() == before


def test_a_page_of_another_site_cannot_drive_the_module(sim, panel, browser):
    # A real cross-site attempt: a page served from another origin that knows
    # even the token posts to the panel. The browser sends its Origin; the
    # panel refuses; the output stays off.
    foreign = tempfile.mkdtemp()
    with open(os.path.join(foreign, "index.html"), "w") as f:
        f.write("<!DOCTYPE html><title>elsewhere</title><script>"
                f"fetch('http://{panel.http}/api/lines/5', {{method: 'POST', mode: 'cors',"
                f" headers: {{'Content-Type': 'application/json', 'X-Velkor-Token': '{panel.token}'}},"
                " body: '{\"value\": 1}'}).then(r => document.title = 'status ' + r.status,"
                " e => document.title = 'blocked');"
                f"fetch('http://{panel.http}/api/lines/5', {{method: 'POST', mode: 'no-cors',"
                " body: '{\"value\": 1}'}).then(r => document.body.dataset.second = 'sent',"
                " e => document.body.dataset.second = 'blocked');"
                "</script>")
    server = Process(["python3", "-u", "-m", "http.server", "0", "--bind", ADDR, "--directory", foreign])
    port = server.wait_line(r"port (\d+)").group(1)
    try:
        sim.control("set port 0 0 module 0")
        browser.get(f"http://{ADDR}:{port}/")
        WebDriverWait(browser, MARGIN).until(lambda d: d.title != "elsewhere"
                                            and d.find_element(By.TAG_NAME, "body").get_attribute("data-second"))
        assert not sim.module(0)["outputs"][0] & 0x20
    finally:
        server.stop()
        shutil.rmtree(foreign, ignore_errors=True)


@pytest.mark.parametrize("program", ["panel", "sim"])
def test_listening_beyond_loopback_needs_the_option(program):
    if program == "panel":
        base = [CLI, "--host", ADDR, "panel", "--listen", "0.0.0.0:0"]
        allow = ["--allow-remote"]
    else:
        base = [SIM, "--bind", ADDR, "--ports", "15", "--no-stdin", "--http", "0.0.0.0:0"]
        allow = ["--http-allow-remote"]
    r = subprocess.run(base, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=MARGIN)
    assert r.returncode == 2, r
    assert "0.0.0.0" in r.stderr
    p = Process(base + allow)
    try:
        p.wait_line(r"warning: .*0\.0\.0\.0")
        p.wait_line(r"http://127\.0\.0\.1:\d+/\?token=")
    finally:
        p.stop()


# ---------------------------------------------------------------- what the panel makes of the module

def poll_bound(timeout_ms, interval_ms=1000):
    """Seconds one read of the panel may take: the pause before it (at least
    a second once the module failed), the connect and the two reads, each
    within the time-out."""
    return (max(interval_ms, 1000) + 3 * timeout_ms) / 1000


def panel_state(p):
    got, state = request(p.http, "GET", "/api/state", token=p.token)
    assert got == 200, state
    return state


def test_panel_refuses_a_reply_to_another_request(sim):
    """A module that repeats each previous reply: the status read gets the
    latched levels, the levels read the status block. The panel shows the
    error and keeps what the last good read showed; it reconnects, so it
    reads correctly again once the module does."""
    timeout_ms = 1000
    p = Panel(2, "--interval", "100", "--timeout", f"{timeout_ms}ms")
    bound = 2 * poll_bound(timeout_ms) + MARGIN
    try:
        good = wait_for("a good read", lambda: (lambda s: s if s["connected"] else None)(panel_state(p)), bound)
        fault = sim.control("fault stale:module=2")["fault"]["id"]
        try:
            failed = wait_for("the wrong reply refused", lambda: (lambda s: s if s["error"] else None)(panel_state(p)),
                              bound)
            assert failed["error"]["code"] == 13, failed
            assert "answers another request (the connection is out of step)" in failed["error"]["message"], failed
            assert failed["link"] in ("retrying", "down") and not failed["connected"]
            # Nothing of the wrong replies is shown as levels or latched changes.
            assert failed["levels"] == good["levels"] and failed["latched"] == good["latched"]
            wait_for("the module marked down", lambda: panel_state(p)["link"] == "down", bound)
        finally:
            sim.control(f"faults remove {fault}")
        again = wait_for("a good read again", lambda: (lambda s: s if s["link"] == "ok" else None)(panel_state(p)),
                         bound)
        assert again["error"] is None and again["status"]["module_index"] == 2
        assert again["levels"] == sim.module(2)["levels"]
    finally:
        assert p.proc.stop() == 0


def test_panel_says_when_it_writes_an_input_line(sim):
    p = Panel(2, "--interval", "60000")
    try:
        wait_for("the first read", lambda: panel_state(p)["directions"] is not None, MARGIN)
        sim.control("set port 0 0 module 2")
        for line, note in [(3, "line 3 is an input: its output register is set, the line stays as the outside "
                                "world drives it"), (4, None)]:
            directions = [0x10, 0, 0, 0, 0, 0]  # line 4 an output
            got, answer = request(p.http, "POST", "/api/configure", {"directions": directions, "latch_enable": 0},
                                  token=p.token)
            assert got == 200, answer
            # The panel learns the directions from the read that follows every command.
            wait_for("the new directions read", lambda: panel_state(p)["directions"] == directions, MARGIN)
            got, answer = request(p.http, "POST", f"/api/lines/{line}", {"value": 1}, token=p.token)
            assert got == 200 and answer["ok"], answer
            assert answer["warning"] == note
            assert sim.module(2)["outputs"][0] & (1 << line)  # the register is set either way
    finally:
        sim.control("reset module 2")
        assert p.proc.stop() == 0


def _argument_cases():
    rows = []
    path = os.path.join(os.path.dirname(__file__), "..", "data", "argument_cases.tsv")
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("#") or not line.strip():
                continue
            call, args, verdict = line.split("\t")
            rows.append((call, args.split(" "), verdict))
    return rows


def _panel_request(call, args):
    """The panel's request for a row of the shared table, or None when its API cannot express it."""
    if call == "write_line":
        return f"/api/lines/{args[0]}", {"value": int(args[1])}
    if call == "configure" and re.fullmatch(r"[0-9A-F]{12}", args[0]) and re.fullmatch(r"[0-9A-F]{2}", args[1]):
        return "/api/configure", {"directions": list(bytes.fromhex(args[0])), "latch_enable": int(args[1], 16)}
    return None


def test_panel_follows_the_shared_argument_table(sim):
    p = Panel(1, "--interval", "60000")
    try:
        wait_for("the first read", lambda: panel_state(p)["polls"] >= 1, MARGIN)
        rows = [(c, a, v, _panel_request(c, a)) for c, a, v in _argument_cases()]
        rows = [r for r in rows if r[3]]
        assert {v for _, _, v, _ in rows} == {"ok", "bad"}
        for call, args, verdict, (path, body) in rows:
            before, polls = sim.module(1)["requests"], panel_state(p)["polls"]
            got, answer = request(p.http, "POST", path, body, token=p.token)
            if verdict == "bad":
                assert got == 400 and answer["error"]["message"], (call, args, answer)
                assert sim.module(1)["requests"] == before, (call, args)
            else:
                assert got == 200, (call, args, answer)
                # The command, then the read that shows its effect (status and levels).
                wait_for("the read after the command", lambda: panel_state(p)["polls"] > polls, MARGIN)
                assert sim.module(1)["requests"] == before + 3, (call, args)
    finally:
        sim.control("reset module 1")
        assert p.proc.stop() == 0


def test_the_live_light_shows_the_module(sim, browser):
    timeout_ms = 500
    p = Panel(2, "--interval", "100", "--timeout", f"{timeout_ms}ms")
    step = poll_bound(timeout_ms)

    def light(expected, bound):
        WebDriverWait(browser, bound, poll_frequency=0.02).until(
            lambda d: d.find_element(By.ID, "live").get_attribute("data-light") == expected, f"a {expected} light")

    try:
        open_page(browser, p.url)
        light("green", step + MARGIN)
        # Every light the page shows from now on, in order.
        browser.execute_script("""
            const live = document.getElementById('live');
            window.lights = [live.dataset.light];
            new MutationObserver(() => {
              if (window.lights[window.lights.length - 1] !== live.dataset.light) window.lights.push(live.dataset.light);
            }).observe(live, {attributes: true, attributeFilter: ['data-light']});""")
        fault = sim.control("fault silent:module=2")["fault"]["id"]
        try:
            # One failed read: amber, and the panel tries again; the second: red.
            light("red", 2 * step + MARGIN)
            assert browser.execute_script("return window.lights") == ["green", "amber", "red"]
            assert text(browser, "live") == "module not answering"
            box = browser.find_element(By.ID, "error")
            assert box.is_displayed() and box.get_attribute("data-code") == "1460"
        finally:
            sim.control(f"faults remove {fault}")
        light("green", step + MARGIN)
        assert text(browser, "live").startswith("live · ")
        assert not browser.find_element(By.ID, "error").is_displayed()
    finally:
        assert p.proc.stop() == 0
    # The page has lost the panel: it cannot know the module.
    light("grey", MARGIN)
