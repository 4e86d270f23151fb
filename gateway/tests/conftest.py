"""Real parts for the gateway's tests: a mosquitto broker with users, an ACL
and a TLS listener (its CA made here with openssl), velkor-sim processes, the
velkor-gateway program, and a paho-mqtt client that records what arrives.

ctest passes the programs by environment (VELKOR_GATEWAY, VELKOR_SIM,
VELKOR_LIBRARY); run by hand, the suite takes them from build/native.
"""
from __future__ import annotations

import json
import os
import pathlib
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "python"))

import paho.mqtt.client as mqtt  # noqa: E402
from paho.mqtt.properties import Properties  # noqa: E402
from paho.mqtt.packettypes import PacketTypes  # noqa: E402

import velkor  # noqa: E402


def _native(var: str, relative: str) -> str:
    path = os.environ.get(var) or str(SOURCE / "build" / "native" / relative)
    if not os.path.isfile(path):
        pytest.exit(f"{var} not set and {path} missing: build the native preset first", returncode=3)
    os.environ[var] = os.path.abspath(path)
    return os.environ[var]


GATEWAY = _native("VELKOR_GATEWAY", "bin/velkor-gateway")
_native("VELKOR_SIM", "bin/velkor-sim")
_native("VELKOR_LIBRARY", "lib/libvelkor.so")
MOSQUITTO = shutil.which("mosquitto") or "/usr/sbin/mosquitto"

# Users of the test broker: the gateway confined to site "plant" by the ACL,
# a tester that may do anything, and a reader that may only read.
USERS = {"gw": "gw-secret-1", "tester": "tester-secret", "reader": "reader-secret"}
ACL = """
user gw
topic readwrite velkor/plant/#
topic readwrite homeassistant/#
topic write replies/#
user tester
topic readwrite #
user reader
topic read velkor/#
"""


def loopback() -> str:
    return f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def free_port(host: str) -> int:
    with socket.socket() as s:
        s.bind((host, 0))
        return int(s.getsockname()[1])


def wait_for(predicate: Callable[[], Any], timeout: float, what: str) -> Any:
    """Polls `predicate` until it is true; fails naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout} s: {what}")
        time.sleep(0.02)


class Broker:
    """mosquitto on a loopback address: a plain listener and a TLS one, both with passwords."""

    def __init__(self, tmp: pathlib.Path) -> None:
        self.dir = tmp
        self.host = loopback()
        self.port = free_port(self.host)
        self.tls_port = free_port(self.host)
        self._make_ca()
        pw = tmp / "passwd"
        pw.write_text("")
        for user, secret in USERS.items():
            subprocess.run(["mosquitto_passwd", "-b", str(pw), user, secret], check=True, capture_output=True)
        (tmp / "acl").write_text(ACL)
        (tmp / "mosquitto.conf").write_text(
            # Started as root, mosquitto would drop to its own user, which
            # cannot read the test's private directory.
            f"""user {pwd.getpwuid(os.geteuid()).pw_name}
per_listener_settings false
allow_anonymous false
password_file {pw}
acl_file {tmp / 'acl'}
persistence false
log_dest stderr
log_type error
log_type warning
log_type notice
listener {self.port} {self.host}
listener {self.tls_port} {self.host}
cafile {tmp / 'ca.crt'}
certfile {tmp / 'server.crt'}
keyfile {tmp / 'server.key'}
"""
        )
        for f in ("passwd", "acl", "server.key"):
            os.chmod(tmp / f, 0o600)
        self.proc: Optional[subprocess.Popen] = None
        self.start()

    def _make_ca(self) -> None:
        d = self.dir

        def ssl(*args: str) -> None:
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

        ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=velkor test CA")
        ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj",
            f"/CN={self.host}")
        (d / "ext.cnf").write_text(f"subjectAltName=IP:{self.host}\n")
        ssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.crt", "-days", "2", "-extfile", "ext.cnf")

    def start(self) -> None:
        log = open(self.dir / "mosquitto.log", "ab")
        self.proc = subprocess.Popen([MOSQUITTO, "-c", str(self.dir / "mosquitto.conf")], stdout=log, stderr=log,
                                     stdin=subprocess.DEVNULL)
        log.close()

        def ready() -> bool:
            assert self.proc is not None
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto exited: " + (self.dir / "mosquitto.log").read_text()[-2000:])
            for port in (self.port, self.tls_port):
                try:
                    socket.create_connection((self.host, port), timeout=1).close()
                except OSError:
                    return False
            return True

        wait_for(ready, 10, "mosquitto listening")

    def kill(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.kill()


class Client:
    """A paho-mqtt (MQTT 5) client as user `tester` that records every message it gets."""

    def __init__(self, broker: Broker, user: str = "tester") -> None:
        self.messages: List[Tuple[str, bytes, bool, Any]] = []
        self.cond = threading.Condition()
        self.c = mqtt.Client(client_id=f"test-{random.getrandbits(32):08x}", protocol=mqtt.MQTTv5)
        self.c.username_pw_set(user, USERS[user])
        self.c.on_message = self._on_message
        self.connected = threading.Event()
        self.c.on_connect = lambda c, u, f, rc, p=None: self.connected.set()
        self.c.connect(broker.host, broker.port)
        self.c.loop_start()
        if not self.connected.wait(10):
            raise AssertionError("the test client did not connect")

    def _on_message(self, c: Any, u: Any, m: Any) -> None:
        with self.cond:
            self.messages.append((m.topic, bytes(m.payload), bool(m.retain), m.properties))
            self.cond.notify_all()

    def subscribe(self, pattern: str) -> None:
        done = threading.Event()
        self.c.on_subscribe = lambda *a: done.set()
        self.c.subscribe(pattern, qos=1)
        assert done.wait(10), "no SUBACK"

    def publish(self, topic: str, payload: str, retain: bool = False, props: Any = None) -> None:
        info = self.c.publish(topic, payload, qos=1, retain=retain, properties=props)
        info.wait_for_publish(10)

    def count(self, topic: str) -> int:
        with self.cond:
            return sum(1 for t, *_ in self.messages if t == topic)

    def last(self, topic: str) -> Optional[bytes]:
        with self.cond:
            for t, p, *_ in reversed(self.messages):
                if t == topic:
                    return p
        return None

    def wait(self, topic: str, predicate: Callable[[bytes], bool], timeout: float, start: int = 0) -> bytes:
        """The first message on `topic` after the first `start` of them that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                seen = [p for t, p, *_ in self.messages if t == topic][start:]
                for p in seen:
                    if predicate(p):
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"nothing on {topic} within {timeout} s; got {seen[-5:]!r}")
                self.cond.wait(left)

    def of(self, topic: str) -> List[Tuple[bytes, bool, Any]]:
        with self.cond:
            return [(p, r, pr) for t, p, r, pr in self.messages if t == topic]

    def close(self) -> None:
        self.c.loop_stop()
        self.c.disconnect()


class Gateway:
    """velkor-gateway with a configuration written for the test."""

    def __init__(self, tmp: pathlib.Path, config: str, name: str = "gw", args: Tuple[str, ...] = (),
                 env: Optional[Dict[str, str]] = None) -> None:
        self.args = list(args)
        self.env = env
        self.dir = tmp
        self.path = tmp / f"{name}.yaml"
        self.path.write_text(config)
        self.log_path = tmp / f"{name}.log"
        self.proc: Optional[subprocess.Popen] = None

    def start(self) -> "Gateway":
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([GATEWAY, str(self.path), *self.args], stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                     env={**os.environ, **(self.env or {})})
        log.close()
        return self

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text: str, timeout: float) -> None:
        wait_for(lambda: text in self.log(), timeout, f"gateway log line with {text!r}; log:\n{self.log()[-3000:]}")

    def signal(self, sig: int) -> None:
        assert self.proc is not None
        self.proc.send_signal(sig)

    def stop(self, timeout: float = 15) -> int:
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else 0
        self.proc.terminate()
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("the gateway did not stop on SIGTERM; log:\n" + self.log()[-3000:])

    def kill(self) -> None:
        assert self.proc is not None
        self.proc.kill()
        self.proc.wait()


def http_get(url: str) -> Tuple[int, str, str]:
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type", ""), e.read().decode()


def metric(text: str, metric_name: str, **labels: str) -> Optional[float]:
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    key = f"{metric_name}{{{want}}}" if labels else metric_name
    for line in text.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[-1])
    return None


def response_props(topic: str, correlation: bytes) -> Any:
    p = Properties(PacketTypes.PUBLISH)
    p.ResponseTopic = topic
    p.CorrelationData = correlation
    return p


@pytest.fixture
def broker(tmp_path: pathlib.Path) -> Iterator[Broker]:
    b = Broker(tmp_path)
    try:
        yield b
    finally:
        b.stop()


@pytest.fixture
def client(broker: Broker) -> Iterator[Client]:
    c = Client(broker)
    try:
        yield c
    finally:
        c.close()


@pytest.fixture
def sim() -> Iterator[velkor.Simulator]:
    with velkor.Simulator(modules=4) as s:
        yield s


@pytest.fixture
def gateway_factory(tmp_path: pathlib.Path, broker: Broker) -> Iterator[Callable[..., Gateway]]:
    """Writes a configuration and starts the gateway on it; every one is stopped at the end."""
    started: List[Gateway] = []
    (tmp_path / "gw-password").write_text(USERS["gw"] + "\n")

    def make(modules: str, extra: str = "", name: str = "gw", tls: bool = True, start: bool = True,
             password_file: str = "gw-password", http: bool = True, args: Tuple[str, ...] = (),
             env: Optional[Dict[str, str]] = None) -> Gateway:
        port = broker.tls_port if tls else broker.port
        tls_line = f"\n  tls: {{ca: {tmp_path / 'ca.crt'}}}" if tls else ""
        http_line = f"http: {broker.host}:{free_port(broker.host)}\n" if http else ""
        cfg = (f"site: plant\nmqtt:\n  host: {broker.host}\n  port: {port}\n  username: gw\n"
               f"  password_file: {password_file}\n  client_id: {name}{tls_line}\n{http_line}{extra}\nmodules:\n{modules}")
        g = Gateway(tmp_path, cfg, name, args, env)
        g.http = http_line.split(" ", 1)[1].strip() if http else ""  # type: ignore[attr-defined]
        started.append(g)
        return g.start() if start else g

    try:
        yield make
    finally:
        for g in reversed(started):
            g.stop()
