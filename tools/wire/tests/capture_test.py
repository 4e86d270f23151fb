#!/usr/bin/env python3
"""Captures of real velkor-sim traffic, decoded by tshark with velkor.lua.

A full client session (every command, a firmware upload, and modules with
the simulator's split, delay, error and garbage faults) is recorded twice in
a network namespace of its own: by tcpdump on its loopback interface, and by
`velkor tap --pcap` between the client and the simulator. tshark decodes
both with the dissector; the decodes must equal the stored expected one
(tests/expected/session.txt; VELKOR_REGEN_DECODES=1 or --regen writes it
anew), no frame may be malformed but the garbage fault's, every reply must
be matched to its request with a response time, and the dissector must say
what the tap said about each frame.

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
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = os.path.join(HERE, "expected", "session.txt")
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


def decode(lua, pcap):
    """The dissector's frames in a capture, one normalised line each."""
    r = subprocess.run(["tshark", "-n", "-X", f"lua_script:{lua}", "-r", pcap, "-T", "json"],
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        fail(f"tshark on {pcap}: exit {r.returncode}: {r.stderr}")
    if "Lua" in r.stderr and "rror" in r.stderr:
        fail(f"tshark reports a Lua error: {r.stderr}")
    packets = json.loads(r.stdout, object_pairs_hook=pairs_hook)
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
    try:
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
        text = "\n".join(results["tcpdump"][0]) + "\n"
        if args.regen or os.environ.get("VELKOR_REGEN_DECODES") == "1":
            os.makedirs(os.path.dirname(EXPECTED), exist_ok=True)
            with open(EXPECTED, "w") as f:
                f.write(text)
            print(f"wrote {EXPECTED} ({len(results['tcpdump'][0])} frames)")
            expected_text = text
        if expected_text is None:
            fail(f"{EXPECTED} is missing: run with VELKOR_REGEN_DECODES=1 to write it")
        for name in ("tcpdump", "tap"):
            got = "\n".join(results[name][0]) + "\n"
            if got != expected_text:
                import difflib
                diff = "".join(difflib.unified_diff(expected_text.splitlines(True), got.splitlines(True),
                                                    "expected", f"{name} capture"))
                fail(f"the {name} capture does not decode as expected "
                     f"(VELKOR_REGEN_DECODES=1 rewrites the expected decode):\n{diff}")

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
