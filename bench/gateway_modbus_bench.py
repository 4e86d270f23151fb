#!/usr/bin/python3
"""velkor-gateway's Modbus face: reads per second answered from the gateway's
state with C clients at once, and the latency of a coil write through the
gateway against the same write through the library directly.

One velkor-sim module, one gateway (poll 100 ms) in front of it; the clients
are libmodbus (bench/modbus_load.cpp, built as velkor_modbus_load).

Usage: bench/gateway_modbus_bench.py [--clients 50] [--duration 10] [--writes 200]
                                     [--build build/native] [--json out.json]
Not a test: it prints figures (docs/performance.md, "Gateway: Modbus TCP").
"""
from __future__ import annotations

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import velkor  # noqa: E402


def loopback() -> str:
    return f"127.{random.randint(1, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"


def load(build: pathlib.Path, *args: object) -> dict:
    r = subprocess.run([str(build / "bin" / "velkor_modbus_load"), *map(str, args)], capture_output=True,
                       text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"velkor_modbus_load {' '.join(map(str, args))} failed: {r.stdout}{r.stderr}")
    return json.loads(r.stdout)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--duration", type=float, default=10)
    ap.add_argument("--writes", type=int, default=200)
    ap.add_argument("--build", default=str(ROOT / "build" / "native"))
    ap.add_argument("--json", default=None)
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    os.environ.setdefault("VELKOR_SIM", str(build / "bin" / "velkor-sim"))

    with velkor.Simulator(modules="0") as sim, tempfile.TemporaryDirectory() as work:
        host = loopback()
        config = pathlib.Path(work) / "gateway.yaml"
        config.write_text(
            "site: bench\nmqtt: {host: 127.0.0.1, port: 1}\ndiscovery: false\npoll: 100ms\n"
            f"modbus:\n  listen: {host}:1502\n  max_clients: {args.clients + 8}\n"
            f"modules:\n  - {{name: m0, host: {sim.host}, port_index: 0, outputs: [0, 1]}}\n")
        gw = subprocess.Popen([str(build / "bin" / "velkor-gateway"), str(config)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        ready = threading.Event()

        def watch() -> None:
            assert gw.stderr is not None
            for line in gw.stderr:
                if " online " in f" {line} " or "online (" in line:
                    ready.set()
            ready.set()

        threading.Thread(target=watch, daemon=True).start()
        try:
            if not ready.wait(20) or gw.poll() is not None:
                raise SystemExit("the gateway did not bring its module online")
            before = sim.state(0)["requests"]
            t0 = time.monotonic()
            reads = load(build, "reads", host, 1502, 1, args.clients, args.duration)
            module_rate = (sim.state(0)["requests"] - before) / (time.monotonic() - t0)
            writes = load(build, "write", host, 1502, 1, 0, args.writes)
            direct = load(build, "direct", sim.host, 0, 1, args.writes)
        finally:
            gw.terminate()
            gw.wait(timeout=20)

    g = writes["gateway_coil_write"]["p50_us"]
    result = {
        "modbus_reads": reads,
        "module_requests_per_s_during_reads": round(module_rate, 1),
        "gateway_coil_write": writes["gateway_coil_write"],
        "library_write": direct["library_write"],
        "library_write_and_read_back": direct["library_write_and_read_back"],
        "ratio_p50_gateway_over_library_write": round(g / direct["library_write"]["p50_us"], 2),
        "ratio_p50_gateway_over_library_write_and_read_back":
            round(g / direct["library_write_and_read_back"]["p50_us"], 2),
    }
    text = json.dumps(result, indent=2)
    print(text)
    if args.json:
        pathlib.Path(args.json).write_text(text + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
