#!/usr/bin/env python3
"""Resident memory of `velkor panel` and `velkor-sim --http` while clients
without the token send large request bodies: 20 uploads of 32 MiB at once by
default. Each server should answer them on their header and read none of
their bodies.

    bench/web_flood.py [--cli build/native/bin/velkor] [--sim build/native/bin/velkor-sim]
                       [--clients 20] [--mib 32]

Prints, for each server, its peak resident memory (VmHWM) before and after
the flood and how many clients had an answer; exits 1 when the panel's peak
passes 64 MiB.
"""
import argparse
import os
import random
import re
import socket
import subprocess
import threading
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(args, pattern):
    p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in p.stdout:
        m = re.search(pattern, line)
        if m:
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, m
    raise SystemExit(f"{args[0]} did not start")


def client(addr, path, content_type, size, answers):
    chunk = b"0" * (1 << 20)
    try:
        s = socket.create_connection(addr, timeout=60)
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {addr[0]}:{addr[1]}\r\nContent-Type: {content_type}\r\n"
                  f"Content-Length: {size}\r\n\r\n".encode())
        sent = 0
        while sent < size:
            s.sendall(chunk[:min(len(chunk), size - sent)])
            sent += min(len(chunk), size - sent)
    except OSError:
        pass  # the server closed the connection: it read no more
    try:
        answers.append(s.recv(4096).split(b"\r\n")[0].decode(errors="replace"))
    except (OSError, UnboundLocalError):
        answers.append("no answer")
    finally:
        try:
            s.close()
        except UnboundLocalError:
            pass


def flood(name, pid, addr, path, content_type, clients, mib):
    before = status_kib(pid, "VmHWM")
    answers = []
    threads = [threading.Thread(target=client, args=(addr, path, content_type, mib << 20, answers))
               for _ in range(clients)]
    start_time = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = status_kib(pid, "VmHWM")
    kinds = {}
    for a in answers:
        kinds[a] = kinds.get(a, 0) + 1
    print(f"{name}: {clients} x {mib} MiB without the token in {time.monotonic() - start_time:.1f} s; "
          f"peak resident memory {before / 1024:.1f} MiB before, {peak / 1024:.1f} MiB after; answers {kinds}")
    return peak


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(here, "..", "build", "native", "bin")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cli", default=os.path.join(build, "velkor"))
    ap.add_argument("--sim", default=os.path.join(build, "velkor-sim"))
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--mib", type=int, default=32)
    o = ap.parse_args()
    ip = f"127.{random.randint(100, 254)}.{random.randint(0, 255)}.{random.randint(1, 254)}"
    sim, m = start([o.sim, "--bind", ip, "--ports", "0", "--no-stdin", "--http", f"{ip}:0"],
                   r"http://([0-9.]+):(\d+)/")
    panel = None
    try:
        flood("velkor-sim --http", sim.pid, (m.group(1), int(m.group(2))), "/api/control", "application/json",
              o.clients, o.mib)
        panel, m = start([o.cli, "--host", ip, "panel", "--listen", f"{ip}:0"], r"at http://([0-9.]+):(\d+)/")
        peak = flood("velkor panel", panel.pid, (m.group(1), int(m.group(2))), "/api/upload",
                     "application/octet-stream", o.clients, o.mib)
    finally:
        for p in (panel, sim):
            if p:
                p.terminate()
                p.wait()
    return 0 if peak < 64 * 1024 else 1


if __name__ == "__main__":
    raise SystemExit(main())
