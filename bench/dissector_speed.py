#!/usr/bin/env python3
"""How long tshark takes to decode a capture with many requests waiting.

Writes a capture of one connection on which the client sends N requests
(one packet each, each acknowledged as a TCP stack would) before the module
answers any, then the N replies (one packet each, acknowledged): every
reply is matched against a queue of up to N waiting requests. With the
default 25000 requests the capture is about 6 MB. Prints the capture's
size and tshark's time without the dissector, and with it in one pass and
in two (-2).

Usage: dissector_speed.py --lua contrib/wireshark/velkor.lua [--requests N] [--keep FILE]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "wire", "tests"))
from capture_test import frame, ip_tcp, write_pcap  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lua", required=True)
    ap.add_argument("--requests", type=int, default=25000)
    ap.add_argument("--keep", help="write the capture here and keep it")
    args = ap.parse_args()

    client, module = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
    cseq, mseq, packets = 1000, 5000, []
    request, reply = frame(b"RADI"), frame(b"R_OK" + frame(bytes(6)))
    for _ in range(args.requests):
        packets.append(ip_tcp(client, 40000, module, 51936, cseq, mseq, 0x18, request))
        cseq += len(request)
        packets.append(ip_tcp(module, 51936, client, 40000, mseq, cseq, 0x10))
    for _ in range(args.requests):
        packets.append(ip_tcp(module, 51936, client, 40000, mseq, cseq, 0x18, reply))
        mseq += len(reply)
        packets.append(ip_tcp(client, 40000, module, 51936, cseq, mseq, 0x10))
    path = args.keep or tempfile.mktemp(suffix=".pcap", prefix="velkor-dissector-")
    write_pcap(path, packets)
    try:
        print(f"capture: {os.path.getsize(path) / 1e6:.1f} MB, {args.requests} requests then their replies")
        lua = ["-X", f"lua_script:{args.lua}"]
        for what, extra in (("without the dissector", []), ("one pass", lua), ("two passes (-2)", lua + ["-2"])):
            start = time.monotonic()
            r = subprocess.run(["tshark", "-n", "-r", path] + extra,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            took = time.monotonic() - start
            if r.returncode != 0:
                sys.exit(f"tshark failed: {r.stderr}")
            print(f"tshark, {what}: {took:.2f} s")
    finally:
        if not args.keep:
            os.unlink(path)


if __name__ == "__main__":
    main()
