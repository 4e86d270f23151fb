#!/usr/bin/env python3
"""Captures of real velkor-sim traffic, decoded by tshark with velkor.lua.

A full client session (every command, a firmware upload, and modules with
the simulator's split, delay, error and garbage faults) is recorded twice in
a network namespace of its own: by tcpdump on its loopback interface, and by
`velkor tap --pcap` between the client and the simulator. tshark decodes
both with the dissector, in one pass and in two (tshark -2, which
dissects every packet again as the GUI does when a packet is clicked); every
decode must equal the stored expected one (tests/expected/session.txt;
VELKOR_REGEN_DECODES=1 or --regen writes it anew), no frame may be
malformed but the garbage fault's, every reply must be matched to its
request with a response time, and the dissector must say what the tap said
about each frame.

Small captures written here (tests/expected/crafted.txt) hold what real
traffic seldom shows: a capture of one packet holding two requests, and
requests answered in a pipeline, with replies split across segments and
several frames in one segment; their decodes and Info columns must be the
same in one pass and in two.

Usage: capture_test.py --velkor PATH --sim PATH --lua PATH [--regen] [--keep DIR]
Needs root (for the namespace), tshark, tcpdump, unshare and ip: a missing
one fails the test (scripts/install-deps installs them).
"""
import argparse
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "expected", "session.txt")
EXPECTED_CRAFTED = os.path.join(HERE, "expected", "crafted.txt")
FIRMWARE = ":020000040000FA\r\n:10010000214601360121470136007EFE09D2190140\r\n:0100000055AA\r\n:00000001FF\r\n"
FAULTS = ["split:size=3,pause=2,module=1", "delay:ms=300,module=2", "error:code=77,module=3", "garbage:module=4"]


def fail(msg):
    print(f"FAIL: {msg}", file=sys.stderr)
    sys.exit(1)


def session(velkor, host, hexfile):
    """Every command of the client, then the faulty modules."""
    steps = [
        (0, ["status"], 0),
        (0, ["configure", "FF0F", "3F"], 0),
        (0, ["write-all", "81", "00"], 0),
        (0, ["write", "9", "on"], 0),
        (0, ["write-masked", "0300", "0100"], 0),
        (0, ["read"], 0),
        (0, ["read", "--latch", "1"], 0),
        (0, ["net", "--ip", "10.1.2.3"], 0),
        (0, ["net", "--subnet", "255.255.0.0"], 0),
        (0, ["net", "--gateway", "10.1.0.1"], 0),
        (0, ["net", "--ip", "10.0.0.5", "--subnet", "255.255.255.0", "--gateway", "10.0.0.1"], 0),
        (0, ["upload", hexfile], 0),
        (0, ["raw", "Hello"], 0),
        (0, ["status"], 0),
        (1, ["read"], 0),
        (1, ["status"], 0),
        (2, ["write", "3", "on"], 0),
        (3, ["read", "--latch", "1"], 1),
        (4, ["read"], 1),
    ]
    for index, args, want in steps:
        cmd = [velkor, "--host", host, "--port-index", str(index), "--timeout", "10000", "-q"] + args
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        if r.returncode != want:
            fail(f"{' '.join(cmd)}: exit {r.returncode}, expected {want}\n{r.stdout}{r.stderr}")


def wait_line(proc, stream, needle, timeout=30):
    """Reads lines of a child's stream until one holds needle."""
    deadline = time.monotonic() + timeout
    seen = []
    while time.monotonic() < deadline:
        line = stream.readline()
        if not line:
            break
        seen.append(line)
        if needle in line:
            return line
    proc.kill()
    fail(f"no line with {needle!r} from {proc.args[0]}: {''.join(seen)}")


def start_sim(sim):
    p = subprocess.Popen([sim, "--bind", "127.0.0.1", "--ports", "0-4", "--no-stdin"]
                         + sum((["--fault", f] for f in FAULTS), []),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    wait_line(p, p.stdout, "listening on")
    return p


def stop(proc, name):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail(f"{name} did not stop on SIGINT")


def settled(path, timeout=20):
    """Waits until a file written by another process stops growing."""
    deadline, last = time.monotonic() + timeout, -1
    while time.monotonic() < deadline:
        size = os.path.getsize(path) if os.path.exists(path) else -1
        if size == last and size > 24:
            return
        last = size
        time.sleep(0.3)


def record(args, work):
    """Runs inside the namespace: both recordings."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hexfile = os.path.join(work, "firmware.hex")
    with open(hexfile, "w", newline="") as f:
        f.write(FIRMWARE)

    # 1. tcpdump on the loopback interface, the client straight at the simulator.
    pcap = os.path.join(work, "tcpdump.pcap")
    td = subprocess.Popen(["tcpdump", "-i", "lo", "--immediate-mode", "-U", "-n", "-w", pcap, "tcp portrange 51936-51951"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wait_line(td, td.stderr, "listening on")
    sim = start_sim(args.sim)
    session(args.velkor, "127.0.0.1", hexfile)
    stop(sim, "velkor-sim")
    settled(pcap)
    stop(td, "tcpdump")

    # 2. The tap between the client and a fresh simulator, writing its own capture.
    sim = start_sim(args.sim)
    tap = subprocess.Popen([args.velkor, "--json", "tap", "--listen", "127.0.0.2", "--to", "127.0.0.1",
                            "--ports", "0-4", "--pcap", os.path.join(work, "tap.pcap")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_line(tap, tap.stdout, '"listening"')
    session(args.velkor, "127.0.0.2", hexfile)
    tap.send_signal(signal.SIGINT)
    try:
        out, err = tap.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        tap.kill()
        fail("velkor tap did not stop on Ctrl+C (SIGINT)")
    if tap.returncode != 0:
        fail(f"velkor tap exited with {tap.returncode}: {err}")
    with open(os.path.join(work, "tap.jsonl"), "w") as f:
        f.write(out)
    stop(sim, "velkor-sim")
    # Ctrl+C left nothing listening.
    r = subprocess.run(["ss", "-Htln", "src", "127.0.0.2"], capture_output=True, text=True)
    if r.stdout.strip():
        fail(f"the tap's ports are still open after Ctrl+C: {r.stdout}")


def pairs_hook(pairs):
    """tshark repeats a key for each frame in a packet: keep them all."""
    d = {}
    for k, v in pairs:
        d.setdefault(k, []).append(v)
    return d


def first(d, key, default=""):
    v = d.get(key)
    return v[0] if v else default


def experts(layer):
    out = []
    for e in layer.get("_ws.expert", []):
        msgs = e.get("_ws.expert.message", [])
        out += msgs
    return out


def tshark(lua, pcap, two_pass, args):
    r = subprocess.run(["tshark", "-n", "-X", f"lua_script:{lua}", "-r", pcap] + (["-2"] if two_pass else []) + args,
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        fail(f"tshark on {pcap}: exit {r.returncode}: {r.stderr}")
    if "Lua" in r.stderr and "rror" in r.stderr:
        fail(f"tshark reports a Lua error: {r.stderr}")
    return r.stdout


def info_column(lua, pcap, two_pass=False):
    """Each packet's Info column."""
    out = tshark(lua, pcap, two_pass, ["-T", "fields", "-e", "frame.number", "-e", "_ws.col.Info"])
    return [f"p{line.replace(chr(9), ' ', 1)}" for line in out.splitlines()]


def decode(lua, pcap, two_pass=False):
    """The dissector's frames in a capture, one normalised line each."""
    packets = json.loads(tshark(lua, pcap, two_pass, ["-T", "json"]), object_pairs_hook=pairs_hook)
    lines, problems, frames = [], [], []
    for pkt in packets:
        layers = first(first(pkt, "_source", {}), "layers", {})
        number = first(first(layers, "frame", {}), "frame.number", "?")
        stream = first(first(layers, "tcp", {}), "tcp.stream", "?")
        if "_ws.malformed" in layers:
            problems.append(f"packet {number}: tshark reports a malformed packet outside the dissector")
        for v in layers.get("velkor", []):
            word = first(v, "velkor.command") or first(v, "velkor.status")
            # The uptime, and the count of connections that a closing one
            # may still be part of, depend on timing.
            summary = re.sub(r"up \d+ s(.*?)\d+ connections", r"up N s\1N connections", first(v, "velkor.summary"))
            answers = first(v, "velkor.answers")
            ex = experts(v)
            malformed = "_ws.malformed" in v
            if malformed and word != "G@RB":
                problems.append(f"packet {number}: malformed {word}: {ex}")
            if first(v, "velkor.dir") == "reply" and answers:
                t = first(v, "velkor.time")
                if not t or float(t) < 0:
                    problems.append(f"packet {number}: reply without a response time")
                elif round(float(t), 3) != float(t):
                    problems.append(f"packet {number}: response time {t} ms is not rounded to the microsecond")
            line = f"s{stream} {'>' if first(v, 'velkor.dir') == 'request' else '<'} {word or '-'} " \
                   f"L={first(v, 'velkor.length')} | {summary}"
            if answers:
                line += f" | answers {answers}"
            for e in ex:
                line += f" | !! {e}"
            lines.append(line)
            frames.append((word, first(v, "velkor.summary")))
    return lines, problems, frames


def ip_tcp(src, sport, dst, dport, seq, ack, flags, payload=b""):
    """An IPv4 packet holding one TCP segment."""
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, src, dst))
    total = sum(struct.unpack("!10H", bytes(ip)))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    ip[10:12] = struct.pack("!H", ~total & 0xFFFF)
    return bytes(ip) + tcp


def write_pcap(path, packets):
    """Raw IP packets (link type 101), one millisecond apart."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
        for i, p in enumerate(packets):
            f.write(struct.pack("<IIII", 1700000000 + i // 1000, i % 1000 * 1000, len(p), len(p)) + p)


def frame(content):
    return bytes([len(content)]) + content


def crafted(work):
    """Captures that real traffic seldom shows; their paths."""
    client, module = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
    cport, mport = 40000, 51937

    class Conn:
        def __init__(self):
            self.packets, self.cseq, self.mseq = [], 1000, 5000

        def send(self, to_module, payload, flags=0x18):
            if to_module:
                self.packets.append(ip_tcp(client, cport, module, mport, self.cseq, self.mseq, flags, payload))
                self.cseq += len(payload) + (1 if flags & 0x03 else 0)
            else:
                self.packets.append(ip_tcp(module, mport, client, cport, self.mseq, self.cseq, flags, payload))
                self.mseq += len(payload) + (1 if flags & 0x03 else 0)

    paths = []
    # One packet, two requests: no handshake, nothing before or after.
    one = Conn()
    one.send(True, frame(b"RSta") + frame(b"RADI"))
    paths.append(os.path.join(work, "one-packet-two-requests.pcap"))
    write_pcap(paths[-1], one.packets)

    # Three requests at once; replies cut across segments, several frames a
    # segment, one of them completing a reassembled frame.
    c = Conn()
    c.send(True, b"", 0x02)
    c.send(False, b"", 0x12)
    c.send(True, b"", 0x10)
    status = bytes([1, 1, 4, 1, 192, 168, 1, 101, 255, 255, 255, 0, 192, 168, 1, 1]) + bytes(17) + bytes(6) + b"\x3f"
    replies = frame(b"R_OK" + frame(status)) + frame(b"R_OK" + frame(bytes([0x81, 0, 0, 0, 0, 0]))) \
        + frame(b"R_OK" + frame(bytes([0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0])))
    c.send(True, frame(b"RSta") + frame(b"RADI") + frame(b"RAWL\x01\x01"))
    c.send(False, replies[:20])
    c.send(False, replies[20:60])
    c.send(False, replies[60:])
    c.send(True, frame(b"Hello") + frame(b"WPDO\x02\x08\x08"))
    c.send(False, frame(b"_Err\x01\x00\x00\x00") + frame(b"W_OK\x01"))
    c.send(True, b"", 0x11)
    c.send(False, b"", 0x11)
    paths.append(os.path.join(work, "pipelined.pcap"))
    write_pcap(paths[-1], c.packets)
    return paths


def crafted_decode(lua, paths, two_pass):
    """The crafted captures' decodes and Info columns, as one text."""
    out = []
    for path in paths:
        out.append(f"# {os.path.basename(path)}")
        out += decode(lua, path, two_pass)[0]
        out += info_column(lua, path, two_pass)
    return "\n".join(out) + "\n"


def compare(expected, got, what):
    if got != expected:
        import difflib
        diff = "".join(difflib.unified_diff(expected.splitlines(True), got.splitlines(True), "expected", what))
        fail(f"the {what} does not decode as expected "
             f"(VELKOR_REGEN_DECODES=1 rewrites the expected decode):\n{diff}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velkor", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--lua", required=True)
    ap.add_argument("--regen", action="store_true")
    ap.add_argument("--keep", help="keep the captures in this directory")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.inner:
        record(args, args.inner)
        return

    for tool in ("tshark", "tcpdump", "unshare", "ip", "ss"):
        if not shutil.which(tool):
            fail(f"{tool} is missing (scripts/install-deps installs it)")
    if os.geteuid() != 0:
        fail("needs root to create a network namespace for the recording (scripts/test runs as root)")

    work = args.keep or tempfile.mkdtemp(prefix="velkor-captures-")
    os.makedirs(work, exist_ok=True)
    regen = args.regen or os.environ.get("VELKOR_REGEN_DECODES") == "1"
    try:
        # The crafted captures first: they need no namespace.
        paths = crafted(work)
        one_pass = crafted_decode(args.lua, paths, False)
        if regen:
            with open(EXPECTED_CRAFTED, "w") as f:
                f.write(one_pass)
            print(f"wrote {EXPECTED_CRAFTED}")
        if not os.path.exists(EXPECTED_CRAFTED):
            fail(f"{EXPECTED_CRAFTED} is missing: run with VELKOR_REGEN_DECODES=1 to write it")
        expected_crafted = open(EXPECTED_CRAFTED).read()
        compare(expected_crafted, one_pass, "crafted captures (one pass)")
        compare(expected_crafted, crafted_decode(args.lua, paths, True), "crafted captures (two passes, tshark -2)")

        r = subprocess.run(["unshare", "--net", "--", sys.executable, os.path.abspath(__file__), "--inner", work,
                            "--velkor", args.velkor, "--sim", args.sim, "--lua", args.lua],
                           stdin=subprocess.DEVNULL, timeout=600)
        if r.returncode != 0:
            fail("recording in the network namespace failed (see above)")

        expected_text = open(EXPECTED).read() if os.path.exists(EXPECTED) else None
        results = {}
        for name in ("tcpdump", "tap"):
            lines, problems, frames = decode(args.lua, os.path.join(work, f"{name}.pcap"))
            if problems:
                fail(f"{name} capture:\n  " + "\n  ".join(problems))
            results[name] = (lines, frames)
            results[name + " (two passes, tshark -2)"] = (decode(args.lua, os.path.join(work, f"{name}.pcap"), True)[0],)
        text = "\n".join(results["tcpdump"][0]) + "\n"
        if regen:
            os.makedirs(os.path.dirname(EXPECTED), exist_ok=True)
            with open(EXPECTED, "w") as f:
                f.write(text)
            print(f"wrote {EXPECTED} ({len(results['tcpdump'][0])} frames)")
            expected_text = text
        if expected_text is None:
            fail(f"{EXPECTED} is missing: run with VELKOR_REGEN_DECODES=1 to write it")
        for name, result in results.items():
            compare(expected_text, "\n".join(result[0]) + "\n", f"{name} capture")

        # The tap printed the same frames with the same meaning.
        tap_frames, summary = [], None
        for line in open(os.path.join(work, "tap.jsonl")):
            j = json.loads(line)
            if j["event"] == "frame" and j["kind"] != "empty":
                tap_frames.append((j["word"], j["summary"]))
            if j["event"] == "summary":
                summary = j
        shark = [f for f in results["tap"][1] if f[1] != "zero-length frame (ignored)"]
        if tap_frames != shark:
            for a, b in zip(tap_frames, shark):
                if a != b:
                    fail(f"the tap and the dissector differ:\n  tap:    {a}\n  tshark: {b}")
            fail(f"the tap printed {len(tap_frames)} frames, the dissector {len(shark)}")
        if not summary:
            fail("the tap printed no summary on Ctrl+C")
        if summary["malformed"] != 1 or summary["error_replies"] != 2 or summary["connections"] != 19:
            fail(f"unexpected tap summary: {summary}")
        print(f"ok: {len(results['tcpdump'][0])} frames decoded alike from tcpdump, the tap's capture and the tap")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
