#!/usr/bin/env python3
"""The resident memory of `velkor tap` under requests a module never answers.

Starts a module that reads everything and answers nothing, and `velkor tap`
in front of it (its output to /dev/null), sends MIB mebibytes of 5-byte
"RADI" requests through the tap on one connection, and prints the tap's
resident memory: at the start, its peak (VmHWM), and once the connection has
ended. The tap remembers at most 4096 unanswered requests a connection, so
its peak stays far below 64 MiB however many arrive.

Usage: tap_memory.py --velkor build/native/bin/velkor [--mib 200] [--json]
"""
import argparse
import os
import random
import socket
import subprocess
import sys
import threading
import time


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024  # kB -> MiB
    return 0.0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def free_address():
    """A loopback address whose module port is free."""
    for _ in range(50):
        ip = f"127.{random.randint(1, 250)}.{random.randint(1, 250)}.{random.randint(1, 250)}"
        s = socket.socket()
        try:
            s.bind((ip, 51936))
            return ip, s
        except OSError:
            s.close()
    sys.exit("no free loopback address")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velkor", required=True)
    ap.add_argument("--mib", type=int, default=200)
    ap.add_argument("--json", action="store_true", help="the tap prints JSON lines")
    args = ap.parse_args()

    module_ip, listener = free_address()
    listener.listen(4)
    received = [0]

    def sink():
        conn, _ = listener.accept()
        while True:
            b = conn.recv(1 << 20)
            if not b:
                break
            received[0] += len(b)
        conn.close()

    threading.Thread(target=sink, daemon=True).start()

    tap_ip, probe = free_address()
    probe.close()
    cmd = [args.velkor] + (["--json"] if args.json else []) + ["tap", "--listen", tap_ip, "--to", module_ip, "--ports", "0"]
    tap = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tap.stdout.readline()  # the ready line
    # The frames' lines go nowhere: what is measured is the tap, not a reader.
    null = open(os.devnull, "wb")
    threading.Thread(target=lambda: [null.write(b) for b in iter(lambda: tap.stdout.read(1 << 16), b"")],
                     daemon=True).start()
    time.sleep(0.2)
    idle_fds = descriptors(tap.pid)
    start_rss = status(tap.pid, "VmRSS")

    total = args.mib << 20
    chunk = b"\x04RADI" * ((1 << 20) // 5)
    began = time.monotonic()
    c = socket.create_connection((tap_ip, 51936))
    sent = 0
    while sent < total:
        piece = chunk[: min(len(chunk), total - sent)]
        c.sendall(piece)
        sent += len(piece)
    c.shutdown(socket.SHUT_WR)
    while received[0] < sent:
        time.sleep(0.05)
    relayed = time.monotonic() - began
    c.close()
    listener.close()
    while descriptors(tap.pid) > idle_fds:  # the connection has ended
        time.sleep(0.05)
    peak = status(tap.pid, "VmHWM")
    after = status(tap.pid, "VmRSS")
    tap.send_signal(2)
    tap.wait(timeout=60)
    print(f"{sent / (1 << 20):.0f} MiB of unanswered 5-byte requests ({sent // 5} requests) relayed in {relayed:.1f} s")
    print(f"tap resident memory: {start_rss:.1f} MiB at the start, peak {peak:.1f} MiB, "
          f"{after:.1f} MiB once the connection ended")


if __name__ == "__main__":
    main()
