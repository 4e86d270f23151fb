#!/usr/bin/python3
"""velkor-gateway at scale: one gateway, S simulators of 16 modules each, a
real mosquitto, every module polled every 100 ms. For each fleet size it
measures, over a window of D seconds once every module is online:

- the gateway's CPU (user + system, in cores) and resident memory (and peak);
- its threads (the library's two per connection, one per module, its own);
- input-to-MQTT latency: an input set through the simulator's control port
  until the line's topic arrives at a paho-mqtt subscriber (p50, p99);
- where the CPU goes: the gateway's threads grouped by name (poll, library
  reader/writer, MQTT) from /proc/PID/task/*/stat.

Usage: bench/gateway_bench.py [--sizes 64,512,1024] [--duration 60] [--poll-ms 100]
                              [--build build/native] [--json out.json]
Not a test: it prints figures (docs/performance.md, "Gateway").
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import paho.mqtt.client as mqtt  # noqa: E402

import velkor  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def loopback() -> str:
    return f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def free_port(host: str) -> int:
    with socket.socket() as s:
        s.bind((host, 0))
        return int(s.getsockname()[1])


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu(pid: int) -> dict:
    """CPU seconds per thread-name group."""
    groups: dict = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            name = (task / "comm").read_text().strip()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK
        key = name.rstrip("0123456789-") or name
        g = groups.setdefault(key, [0, 0.0])
        g[0] += 1
        g[1] += cpu
    return groups


def status_kib(pid: int, field: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def metrics(url: str) -> str:
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


def run(size: int, duration: float, poll_ms: int, build: pathlib.Path, work: pathlib.Path) -> dict:
    sims_needed = (size + 15) // 16
    host = loopback()
    port = free_port(host)
    (work / "mosquitto.conf").write_text(
        f"listener {port} {host}\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n")
    broker = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(work / "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sims = []
    gw = None
    client = None
    try:
        for _ in range(sims_needed):
            sims.append(velkor.Simulator(modules=16, args=["--threads", "1"],
                                         executable=build / "bin" / "velkor-sim"))
        names = []
        lines = [f"site: bench\nmqtt: {{host: {host}, port: {port}}}\npoll: {poll_ms}ms\ndiscovery: false\n"
                 f"http: {host}:{free_port(host)}\nmodules:\n"]
        for s_i, sim in enumerate(sims):
            for k in range(16):
                if len(names) == size:
                    break
                name = f"s{s_i}m{k}"
                names.append((name, sim, k))
                lines.append(f"  - {{name: {name}, host: {sim.host}, port_index: {k}}}\n")
        cfg = work / "gateway.yaml"
        cfg.write_text("".join(lines))
        http = lines[0].split("http: ")[1].split("\n")[0]
        murl = f"http://{http}/metrics"

        received: dict = {}
        cond = threading.Condition()
        client = mqtt.Client(client_id=f"bench-{random.getrandbits(32):08x}", protocol=mqtt.MQTTv5)

        def on_message(c, u, m):
            with cond:
                received[m.topic] = (time.monotonic(), bytes(m.payload))
                cond.notify_all()

        client.on_message = on_message
        gw = subprocess.Popen([str(build / "bin" / "velkor-gateway"), str(cfg)], stdout=subprocess.DEVNULL,
                              stderr=open(work / "gateway.log", "wb"))
        t_start = time.monotonic()
        deadline = t_start + 120
        while True:
            try:
                up = sum(1 for line in metrics(murl).splitlines()
                         if line.startswith("velkor_module_up{") and line.endswith(" 1"))
            except OSError:
                up = 0
            if up == size:
                break
            if time.monotonic() > deadline:
                raise SystemExit(f"only {up} of {size} modules online after 120 s")
            time.sleep(0.2)
        all_online_s = time.monotonic() - t_start
        client.connect(host, port)
        client.loop_start()
        client.subscribe("velkor/bench/+/line/47", qos=0)
        time.sleep(1)  # settle: the retained line/47 of every module arrives

        # The window.
        def reads_now() -> float:
            return sum(float(line.split()[-1]) for line in metrics(murl).splitlines()
                       if line.startswith("velkor_module_reads_total{"))

        reads0 = reads_now()
        cpu0, t0 = cpu_seconds(gw.pid), time.monotonic()
        threads0 = thread_cpu(gw.pid)
        samples = []
        level = {}
        while time.monotonic() - t0 < duration:
            name, sim, k = random.choice(names)
            topic = f"velkor/bench/{name}/line/47"
            new = not level.get(name, False)
            want = b"1" if new else b"0"
            sent = time.monotonic()
            sim.set_input(47, new, module=k)
            with cond:
                ok = cond.wait_for(lambda: received.get(topic, (0, b""))[1] == want and received[topic][0] >= sent,
                                   timeout=10)
                if ok:
                    samples.append(received[topic][0] - sent)
            level[name] = new
            time.sleep(max(0.0, 0.1 - (time.monotonic() - sent)))
        cpu1, t1 = cpu_seconds(gw.pid), time.monotonic()
        threads1 = thread_cpu(gw.pid)
        reads = reads_now() - reads0
        groups = {k: (v[0], round((v[1] - threads0.get(k, [0, 0.0])[1]) / (t1 - t0), 3)) for k, v in threads1.items()}
        samples.sort()
        result = {
            "modules": size,
            "simulators": sims_needed,
            "poll_ms": poll_ms,
            "window_s": round(t1 - t0, 1),
            "all_online_s": round(all_online_s, 1),
            "cpu_cores": round((cpu1 - cpu0) / (t1 - t0), 3),
            "reads_per_s": round(reads / (t1 - t0)),
            "cpu_us_per_read": round((cpu1 - cpu0) / max(1.0, reads) * 1e6, 1),
            "rss_mib": round(status_kib(gw.pid, "VmRSS") / 1024, 1),
            "rss_peak_mib": round(status_kib(gw.pid, "VmHWM") / 1024, 1),
            "threads": int(status_kib(gw.pid, "Threads")),
            "latency_samples": len(samples),
            "latency_p50_ms": round(1000 * samples[len(samples) // 2], 1) if samples else None,
            "latency_p99_ms": round(1000 * samples[min(len(samples) - 1, int(len(samples) * 0.99))], 1) if samples else None,
            "latency_max_ms": round(1000 * samples[-1], 1) if samples else None,
            "cpu_by_thread": dict(sorted(groups.items(), key=lambda kv: -kv[1][1])),
        }
        # The same reads without the gateway: one thread and one handle per
        # module polling through the library, nothing published.
        gw.terminate()
        gw.wait(60)
        base = build / "bin" / "velkor_poll_baseline"
        if base.exists():
            mods = "".join(f"{sim.host} {k}\n" for _, sim, k in names)
            out = subprocess.run([str(base), str(poll_ms), str(min(duration, 30.0))], input=mods, text=True,
                                 capture_output=True, timeout=duration + 120)
            if out.returncode == 0:
                result["baseline"] = json.loads(out.stdout)
        return result
    finally:
        if client is not None:
            client.loop_stop()
            client.disconnect()
        if gw is not None:
            gw.terminate()
            try:
                gw.wait(30)
            except subprocess.TimeoutExpired:
                gw.kill()
        for s in sims:
            s.stop()
        broker.terminate()
        broker.wait(10)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="64,512,1024")
    ap.add_argument("--duration", type=float, default=60)
    ap.add_argument("--poll-ms", type=int, default=100)
    ap.add_argument("--build", default=str(ROOT / "build" / "native"))
    ap.add_argument("--json", default=None)
    a = ap.parse_args()
    build = pathlib.Path(a.build).resolve()
    os.environ.setdefault("VELKOR_LIBRARY", str(build / "lib" / "libvelkor.so"))
    results = []
    import tempfile
    for size in [int(x) for x in a.sizes.split(",")]:
        with tempfile.TemporaryDirectory(prefix="velkor-gw-bench.") as d:
            r = run(size, a.duration, a.poll_ms, build, pathlib.Path(d))
        results.append(r)
        print(json.dumps(r), flush=True)
    print()
    print(f"{'modules':>8} {'reads/s':>8} {'cores':>6} {'us/read':>8} {'RSS MiB':>8} {'peak':>6} {'threads':>8} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}")
    for r in results:
        print(f"{r['modules']:>8} {r['reads_per_s']:>8} {r['cpu_cores']:>6} {r['cpu_us_per_read']:>8} {r['rss_mib']:>8} "
              f"{r['rss_peak_mib']:>6} {r['threads']:>8} {r['latency_p50_ms']:>7} {r['latency_p99_ms']:>7} "
              f"{r['latency_max_ms']:>7}")
        b = r.get("baseline")
        if b:
            print(f"{'  bare':>8} {b['reads_per_s']:>8} {b['cpu_cores']:>6} {b['cpu_us_per_read']:>8} "
                  f"{'':>8} {b['rss_peak_mib']:>6}")
    if a.json:
        pathlib.Path(a.json).write_text(json.dumps(results, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
