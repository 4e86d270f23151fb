#!/usr/bin/env python3
"""Turns the raw output of scripts/bench into results.json, and results.json
(with a saved "before" run beside it) into docs/performance.md and its chart.

    report.py collect DIR -o results.json [--seconds S]
    report.py render results.json --baseline before.json --page PAGE --chart PNG --workdir DIR
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys

KINDS = ["library", "bare", "libmodbus"]
COUNTED = {"library": (2000, 4000), "library-heap": (2000, 4000), "bare": (2000, 4000), "libmodbus": (2000, 4000), "write1": (2000, 4000),
           "connect": (200, 400)}
INSTRUCTIONS = (2000, 6000)


def strace_counts(path):
    """Calls per system call from an `strace -c` table."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[0][0].isdigit() or fields[-1] == "total":
                continue
            try:
                counts[fields[-1]] = int(fields[3])
            except ValueError:
                pass
    return counts


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            m = re.match(r"(summary|totals):\s+(\d+)", line)
            if m:
                return int(m.group(2))
    raise ValueError("no total in " + path)


def machine():
    def first(path, key):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(key):
                        return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"

    kinds = []
    for flag in ("--vm", "--container"):
        try:
            kinds.append(subprocess.run(["systemd-detect-virt", flag], capture_output=True, text=True).stdout.strip())
        except OSError:
            pass
    if "hypervisor" in first("/proc/cpuinfo", "flags") and (not kinds or kinds[0] in ("", "none")):
        kinds[:1] = ["a hypervisor"]
    virt = ", ".join(k for k in kinds if k and k != "none") or "none"
    try:
        commit = os.environ.get("VELKOR_BENCH_COMMIT") or subprocess.run(
            ["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = "?"
    return {
        "cpu": first("/proc/cpuinfo", "model name"),
        "cpus": os.cpu_count(),
        "memory_GiB": round(int(first("/proc/meminfo", "MemTotal").split()[0]) / 2**20, 1),
        "kernel": platform.release(),
        "virtualisation": virt,
        "load_average": os.getloadavg()[0],
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit,
    }


def collect(args):
    d = args.dir
    out = {"machine": machine(), "seconds": args.seconds}
    out["syscalls"] = {}
    for kind, (n1, n2) in COUNTED.items():
        if not os.path.exists(os.path.join(d, f"strace-{kind}-{n1}.txt")):
            continue
        a = strace_counts(os.path.join(d, f"strace-{kind}-{n1}.txt"))
        b = strace_counts(os.path.join(d, f"strace-{kind}-{n2}.txt"))
        per = {k: (b.get(k, 0) - a.get(k, 0)) / (n2 - n1) for k in set(a) | set(b)}
        per = {k: round(v, 2) for k, v in per.items() if abs(v) >= 0.05}
        out["syscalls"][kind] = {"total": round(sum(per.values()), 2), "by_call": per}
    out["instructions"] = {}
    n1, n2 = INSTRUCTIONS
    for kind in KINDS:
        a = callgrind_total(os.path.join(d, f"callgrind-{kind}-{n1}.out"))
        b = callgrind_total(os.path.join(d, f"callgrind-{kind}-{n2}.out"))
        out["instructions"][kind] = round((b - a) / (n2 - n1))
    if os.path.exists(os.path.join(d, "strace-upload-2.txt")):
        a = strace_counts(os.path.join(d, "strace-upload-2.txt"))
        b = strace_counts(os.path.join(d, "strace-upload-4.txt"))
        out["upload_counts"] = {
            "syscalls": round(sum(b.get(k, 0) - a.get(k, 0) for k in set(a) | set(b)) / 2, 1),
            "instructions": round((callgrind_total(os.path.join(d, "callgrind-upload-4.out")) -
                                   callgrind_total(os.path.join(d, "callgrind-upload-2.out"))) / 2)}
    with open(os.path.join(d, "memory.json")) as f:
        out["memory"] = json.load(f)
    with open(os.path.join(d, "compare.json")) as f:
        out["compare"] = json.load(f)
    if os.path.exists(os.path.join(d, "load.txt")):
        with open(os.path.join(d, "load.txt")) as f:
            out["phase_load"] = [line.strip() for line in f if line.strip()]
    with open(args.o, "w") as f:
        json.dump(out, f, indent=2)


# ---- the page ---------------------------------------------------------------

def figures(r):
    """The table's figures from one results.json: (value, text) per row,
    libmodbus beside the library wherever it has a counterpart."""
    c = r["compare"]
    s, p = c["single"]["spread"], c["single"]["pinned"]
    sc = r["syscalls"]
    lib_sc = sc["library"]
    top = sorted(lib_sc["by_call"].items(), key=lambda kv: -kv[1])
    f = {}
    f["syscalls"] = ((lib_sc["total"], sc["libmodbus"]["total"]), "%.1f (%s); libmodbus %.1f; bare socket %.1f" % (
        lib_sc["total"], ", ".join("%g %s" % (v, k) for k, v in top),
        sc["libmodbus"]["total"], sc["bare"]["total"]))
    if "library-heap" in sc:
        lh = sc["library-heap"]
        f["syscalls_heap"] = (lh["total"], "%.1f (%s)" % (
            lh["total"], ", ".join("%g %s" % (v, k) for k, v in sorted(lh["by_call"].items(), key=lambda kv: -kv[1]))))
    if "write1" in sc:
        w1 = sc["write1"]
        f["syscalls_write1"] = (w1["total"], "%.1f (%s); libmodbus (a read) %.1f; bare socket %.1f" % (
            w1["total"], ", ".join("%g %s" % (v, k) for k, v in sorted(w1["by_call"].items(), key=lambda kv: -kv[1])),
            sc["libmodbus"]["total"], sc["bare"]["total"]))
    ins = r["instructions"]
    f["instructions"] = ((ins["library"], ins["libmodbus"]), "%s; libmodbus %s; bare socket %s" % (
        fmt_int(ins["library"]), fmt_int(ins["libmodbus"]), fmt_int(ins["bare"])))
    cpu = s["library"]["cpu_us"] / s["bare"]["cpu_us"]
    f["cpu"] = (cpu, "%.1f× (%.1f µs vs %.1f µs); libmodbus %.1f× (%.1f µs)" % (
        cpu, s["library"]["cpu_us"], s["bare"]["cpu_us"], s["libmodbus"]["cpu_us"] / s["bare"]["cpu_us"],
        s["libmodbus"]["cpu_us"]))
    def heap(x):
        if "library_heap" not in x:
            return ""
        return "; caller's buffer on the heap %.2f× (%.1f µs)" % (
            x["library_heap"]["latency_us"] / x["bare"]["latency_us"], x["library_heap"]["latency_us"])
    lat = p["library"]["latency_us"] / p["bare"]["latency_us"]
    mlat = p["libmodbus"]["latency_us"] / p["bare"]["latency_us"]
    f["latency"] = ((lat, mlat), "%.2f× (%.1f µs vs %.1f µs)%s; libmodbus %.2f× (%.1f µs)" % (
        lat, p["library"]["latency_us"], p["bare"]["latency_us"], heap(p), mlat, p["libmodbus"]["latency_us"]))
    slat = s["library"]["latency_us"] / s["bare"]["latency_us"]
    f["latency_spread"] = (slat, "%.2f× (%.1f µs vs %.1f µs)%s; libmodbus %.2f× (%.1f µs)" % (
        slat, s["library"]["latency_us"], s["bare"]["latency_us"], heap(s),
        s["libmodbus"]["latency_us"] / s["bare"]["latency_us"], s["libmodbus"]["latency_us"]))
    cp, cs = c["connect"]["pinned"], c["connect"]["spread"]
    first = ""
    if "first_us" in cp:
        first = "; first connection of a process %.0f µs (unpinned %.0f µs)" % (cp["first_us"], cs["first_us"])
    mbc = ""
    if "libmodbus_us" in cp:
        mbc = "; libmodbus %.0f µs (unpinned %.0f µs)" % (cp["libmodbus_us"], cs["libmodbus_us"])
    conn_sc = sc.get("connect", {}).get("total", 0)
    f["connect"] = (cp["library_us"], "one CPU: %.0f µs mean, %.1f× a bare connect+close (%.0f µs)%s; unpinned: "
                    "%.0f µs, %.1f× (%.0f µs)%s; %.0f system calls" % (
                        cp["library_us"], cp["library_us"] / cp["bare_us"], cp["bare_us"], mbc, cs["library_us"],
                        cs["library_us"] / cs["bare_us"], cs["bare_us"], first, conn_sc))
    m = r["memory"]
    where = ""
    if "heap_rss_after_close_KiB" in m:
        where = " (%s KiB in the C library's heap, %s KiB in other anonymous memory, mostly the thread stacks " \
                "glibc keeps for reuse)" % (fmt_int(m["heap_rss_after_close_KiB"]),
                                            fmt_int(m["other_anon_rss_after_close_KiB"]))
    mbm = ""
    if m.get("libmodbus_rss_per_connection_KiB") is not None and "libmodbus_rss_per_connection_KiB" in m:
        mbm = "; libmodbus %.1f KiB resident, %s KiB of address space per connection" % (
            m["libmodbus_rss_per_connection_KiB"], fmt_int(m["libmodbus_vsz_per_connection_KiB"]))
    f["memory"] = ((m["rss_per_handle_KiB"], m["vsz_per_handle_KiB"], m["rss_left_after_close_KiB"],
                    m["vsz_left_after_close_KiB"]),
                   "%.0f KiB resident, %s KiB of address space; after all are closed %s KiB resident%s and %s KiB "
                   "of address space not returned%s" % (
                       m["rss_per_handle_KiB"], fmt_int(m["vsz_per_handle_KiB"]),
                       fmt_int(m["rss_left_after_close_KiB"]), where, fmt_int(m["vsz_left_after_close_KiB"]), mbm))
    if "sim64" in c:
        t = c["sim64"]["library"]["throughput"] / c["sim64"]["bare"]["throughput"]
        c64 = c["curve"]["spread"]["64"]
        lm = c64["library"]["throughput"] / c64["libmodbus"]["throughput"]
        f["sim64"] = ((t, lm), "%.2f (%s vs %s commands/s); against `velkor_perf serve`, 64 connections each: "
                      "library %s, libmodbus %s commands/s (%.2f×)" % (
                          t, fmt_int(c["sim64"]["library"]["throughput"]), fmt_int(c["sim64"]["bare"]["throughput"]),
                          fmt_int(c64["library"]["throughput"]), fmt_int(c64["libmodbus"]["throughput"]), lm))
    if "gateway" in c and c["gateway"].get("ok"):
        g = c["gateway"]
        gl, gb = g["library"], g["bare"]
        gr = gl["cpu_us_per_read"] / gb["cpu_us_per_read"]
        floor = ""
        if "reader_floor" in g:
            gf = g["reader_floor"]
            floor = ("; a bare socket with a receiving thread and a futex hand-off, nothing else, %.2f× bare "
                     "(%.1f µs), the library %.2f× that" % (
                         gf["cpu_us_per_read"] / gb["cpu_us_per_read"], gf["cpu_us_per_read"],
                         gl["cpu_us_per_read"] / gf["cpu_us_per_read"]))
        f["gateway"] = (gr, "%.2f× (%.1f µs vs %.1f µs of CPU per read; %.2f vs %.2f of a core at %s reads/s); "
                        "resident memory %s KiB vs %s KiB%s" % (
                            gr, gl["cpu_us_per_read"], gb["cpu_us_per_read"], gl["cores"], gb["cores"],
                            fmt_int(gl["reads_per_s"]), fmt_int(gl["rss_KiB"]), fmt_int(gb["rss_KiB"]), floor))
    u = c["upload"]
    if "bare_send_ms" in u:
        ur = u["library_ms"] / u["bare_send_ms"]
        counted = ""
        if "upload_counts" in r:
            counted = "; counted per upload: %s instructions, %.1f system calls" % (
                fmt_int(r["upload_counts"]["instructions"]), r["upload_counts"]["syscalls"])
        f["upload"] = (ur, "%.2f× (%.1f ms vs %.1f ms for the %.1f MB message)%s; libmodbus has no counterpart" % (
            ur, u["library_ms"], u["bare_send_ms"], u["message_MB"], counted))
    sco = c.get("seccomp", {})
    parts = []
    for name in ("ENOSYS", "EPERM"):
        x = sco.get(name, {})
        if x.get("connect_error"):
            parts.append("%s: VKR_Connect fails with %d" % (name, x["connect_error"]))
        elif x:
            parts.append("%s: every command works (%.0f µs per read; bad buffer → %s)" % (
                name, x.get("latency_us", 0), x.get("bad_buffer_result")))
    works = all(sco.get(n, {}).get("connect_error") == 0 and sco.get(n, {}).get("commands_ok")
                and sco.get(n, {}).get("bad_buffer_result") == 998 for n in ("ENOSYS", "EPERM"))
    f["seccomp"] = (works, "; ".join(parts) + "; libmodbus makes no guarded access" if parts else "not measured")
    return f


def fmt_int(v):
    return "{:,}".format(int(round(v)))


ROWS = [
    ("syscalls", "system calls per `VKR_DIO_ReadAll`, caller's buffer and count on its stack", "≤ 4",
     lambda v: v[0] <= 4),
    ("syscalls_heap", "system calls per `VKR_DIO_ReadAll`, caller's buffer and count on the heap",
     "no more than before", None),
    ("syscalls_write1", "system calls per `VKR_DIO_Write1`", "≤ 6", lambda v: v <= 6),
    ("instructions", "user-space instructions per `VKR_DIO_ReadAll`", "≤ 1,500, below libmodbus",
     lambda v: v[0] <= 1500 and v[0] < v[1]),
    ("cpu", "CPU time per command, library / bare socket (unpinned)", "≤ 4×", lambda v: v <= 4),
    ("latency", "latency, caller and module on one CPU, ÷ bare socket", "below libmodbus's, and ≤ 1.5×",
     lambda v: v[0] < v[1] and v[0] <= 1.5),
    ("latency_spread", "latency unpinned (cross-CPU wake-ups), ÷ bare socket", "—", None),
    ("connect", "`VKR_Connect` + `VKR_Disconnect`", "≤ 50 µs with a parked pair (one CPU)", lambda v: v <= 50),
    ("memory", "memory per open handle at 1,000 handles", "≤ 32 KiB resident, ≤ 512 KiB address space",
     lambda v: v[0] <= 32 and v[1] <= 512),
    ("sim64", "64 handles against `velkor-sim`, commands per second, library / bare sockets",
     "≥ 0.6, and ≥ 0.9× libmodbus at 64 connections", lambda v: v[0] >= 0.6 and v[1] >= 0.9),
    ("gateway", "1,024 handles against `velkor-sim`, each read every 100 ms by 32 poller threads: CPU per read, "
     "library / bare sockets polled the same way", "≤ 1.6×", lambda v: v <= 1.6),
    ("upload", "firmware upload (4 MiB HEX): build + send ÷ bare send of the same message", "no worse than before",
     None),
    ("seccomp", "`process_vm_readv`/`writev` refused by a seccomp filter", "every function works",
     lambda v: v),
]


def chart(results, baseline, png, workdir):
    curves = results["compare"]["curve"]
    data = os.path.join(workdir, "curve.dat")
    with open(data, "w") as f:
        for mode in ("pinned", "spread"):
            for kind in KINDS:
                f.write("# %s %s\n" % (mode, kind))
                for n in sorted(curves[mode], key=int):
                    x = curves[mode][n][kind]
                    f.write("%s %.3f %.1f\n" % (n, x["latency_us"], x["throughput"]))
                f.write("\n\n")
        if baseline and "curve" in baseline.get("compare", {}):
            for mode in ("pinned", "spread"):
                f.write("# before %s library\n" % mode)
                for n in sorted(baseline["compare"]["curve"][mode], key=int):
                    x = baseline["compare"]["curve"][mode][n]["library"]
                    f.write("%s %.3f %.1f\n" % (n, x["latency_us"], x["throughput"]))
                f.write("\n\n")
    has_before = baseline is not None and "curve" in baseline.get("compare", {})
    colours = {"library": "#c0392b", "bare": "#2c3e50", "libmodbus": "#27ae60"}
    plots = {"lat": [], "thr": []}
    index = 0
    for mode in ("pinned", "spread"):
        for kind in KINDS:
            dash = "1" if mode == "pinned" else "2"
            title = "%s, %s" % (kind, "one CPU" if mode == "pinned" else "unpinned")
            for key, col in (("lat", 2), ("thr", 3)):
                plots[key].append("'%s' index %d using 1:%d with linespoints lw 2 dt %s lc rgb '%s' pt %d title '%s'" % (
                    data, index, col, dash, colours[kind], 7 if mode == "pinned" else 6, title))
            index += 1
    if has_before:
        for mode in ("pinned", "spread"):
            title = "library before, %s" % ("one CPU" if mode == "pinned" else "unpinned")
            for key, col in (("lat", 2), ("thr", 3)):
                plots[key].append("'%s' index %d using 1:%d with linespoints lw 1 dt 3 lc rgb '#e67e22' pt %d title '%s'" % (
                    data, index, col, 7 if mode == "pinned" else 6, title))
            index += 1
    script = """
set terminal pngcairo size 1200,520 font 'sans,10'
set output '%s'
set multiplot layout 1,2
set logscale x 2
set logscale y
set grid
set format y '%%g'
set key top left font ',8'
set xlabel 'handles (one caller thread each)'
set ylabel 'µs per command (mean round trip)'
set title 'Latency'
plot %s
set key bottom right font ',8'
set ylabel 'commands per second, all handles'
set title 'Throughput'
plot %s
unset multiplot
""" % (png, ", \\\n     ".join(plots["lat"]), ", \\\n     ".join(plots["thr"]))
    path = os.path.join(workdir, "chart.gp")
    with open(path, "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", path], check=True)


def render(args):
    with open(args.results) as f:
        r = json.load(f)
    b = None
    if args.baseline and os.path.exists(args.baseline):
        with open(args.baseline) as f:
            b = json.load(f)
    fa = figures(r)
    fb = figures(b) if b else {}
    lines = []
    w = lines.append
    w("# Performance")
    w("")
    intro = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance-intro.md")
    if os.path.exists(intro):
        with open(intro) as f:
            w(f.read().rstrip("\n"))
        w("")
    w("Written by `scripts/bench` (%d s on the machine below). Every figure is measured in one run, with the "
      "contenders taking turns in short blocks, so that the ratios hold even when the machine's load drifts; "
      "the absolute times move with the load. Counts of system calls and instructions do not drift." % r["seconds"])
    w("")
    w("## Before and after")
    w("")
    w("| measure | before | after | target | met |")
    w("|---|---|---|---|---|")
    for key, title, target, test in ROWS:
        if key not in fa:
            continue
        before = fb.get(key, (None, "—"))[1]
        value, text = fa[key]
        met = "" if test is None else test(value)
        if key == "syscalls_heap" and key in fb:
            met = value <= fb[key][0] + 0.05
        if key == "upload" and key in fb:
            # Timed: within a tenth of the earlier figure counts as no worse.
            met = value <= fb[key][0] * 1.1
        met = met if isinstance(met, str) else ("yes" if met else "**no**")
        w("| %s | %s | %s | %s | %s |" % (title, before, text, target, met))
    w("")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance-notes.md")
    if os.path.exists(notes):
        with open(notes) as f:
            w(f.read().rstrip("\n"))
        w("")
    m = r["machine"]
    w("## The machine")
    w("")
    w("%s, %d CPUs, %s GiB, Linux %s, virtualisation: %s; load average %.1f at the end of the run "
      "(the machine is shared with other work); %s, commit %s. The \"before\" column comes from "
      "`bench/baseline.json`, taken the same way on the same machine (%s, commit %s)." % (
          m["cpu"], m["cpus"], m["memory_GiB"], m["kernel"], m["virtualisation"], m["load_average"], m["date"],
          m["commit"], b["machine"]["date"] if b else "—", b["machine"]["commit"] if b else "—"))
    w("")
    pl = r["compare"].get("placement", {})
    if pl:
        w("**Where the threads ran.** Every timed phase runs in a process of its own, so that no phase finds "
          "worker threads parked by another. A pinned phase pins its whole process, and its module process, to "
          "one CPU before any thread starts (connect-pinned: the module process to another CPU). The CPUs each phase's threads were allowed, read from "
          "`/proc/self/task/*/status` during the phase: " + "; ".join(
              "%s: %d threads on CPUs %s" % (k, v["threads"], ", ".join(v["cpus"])) for k, v in sorted(pl.items())) + ".")
        w("")
    if r.get("phase_load"):
        w("Load average after each phase: " + "; ".join(x.strip() for x in r["phase_load"]) + ".")
        w("")
    w("## Latency and throughput against the number of handles")
    w("")
    w("![latency and throughput against the number of handles](performance.png)")
    w("")
    w("Each handle has its own caller thread issuing 48-input reads back to back against a module process "
      "(`velkor_perf serve`: one thread per connection, for the library's protocol and for libmodbus alike). "
      "Solid lines: every thread of the client and of the module process on one CPU; dashed: no pinning. "
      "The dotted orange lines are the library before the changes.")
    w("")
    w("**Which latency to compare.** This machine is a virtual machine: waking a thread on another CPU costs "
      "tens of microseconds (an inter-processor interrupt through the hypervisor, and an idle virtual CPU "
      "coming back). The library hands every reply from its reader thread to the caller (and, before this round, "
      "every request from the caller to its writer thread), so unpinned it pays that price more often than "
      "a bare socket and the unpinned ratio mostly measures the hypervisor. With caller and module on one CPU there are no "
      "cross-CPU wake-ups and the ratio shows the library's own cost: compare that one. On bare metal "
      "cross-CPU wake-ups cost a few microseconds and the unpinned figures come close to the one-CPU ones.")
    w("")
    w("## How each figure is taken")
    w("")
    w("- **Contenders.** The library: `VKR_DIO_ReadAll` (request \"RADI\", six input bytes back). A bare "
      "socket: the same five request bytes and twelve reply bytes with blocking `send`/`recv` on the "
      "caller's thread, no library, no worker threads (the floor). libmodbus: `modbus_read_input_bits` of "
      "48 discrete inputs against a libmodbus TCP server (`modbus_receive`/`modbus_reply`), the usual "
      "alternative for this kind of module.")
    w("- **System calls per command**: `strace -f -c` over `velkor_perf loop` with 2,000 and 4,000 commands; "
      "the difference divided by 2,000, so that start-up and shutdown cancel out. All threads of the client "
      "process count; the module runs in another process. strace slows every thread, which makes blocking "
      "waits a little more likely than in a free run.")
    w("- **Instructions per command**: callgrind (valgrind) over the same loop with 2,000 and 6,000 commands; "
      "the difference of the total instruction counts divided by 4,000. User space only, all threads. The "
      "count moves by a few dozen instructions from run to run, with the order in which the threads happen "
      "to run.")
    w("- **CPU time per command**: `getrusage(RUSAGE_SELF)` of the client process (caller and the library's "
      "threads) over each block, divided by the commands in it; the module's CPU time is not counted. "
      "Fifteen rounds of 0.1 s blocks, library, bare socket and libmodbus in turn.")
    w("- **Latency**: the mean time per command over the same blocks, once with the client and the module "
      "process pinned to one CPU (each a process of its own, pinned whole before any thread starts), once "
      "unpinned. The library runs twice: with the caller's buffer and count on its stack, and on the heap "
      "(as Python's and Visual Basic's arrays are).")
    w("- **System calls with a heap buffer**: the same strace count over a loop whose buffer and count are "
      "allocated on the heap.")
    w("- **1,024 handles polled every 100 ms**: 1,024 handles to one `velkor-sim` (default event loops), "
      "shared by 32 poller threads; each poller wakes every 100 ms (the pollers' ticks spread over the period) "
      "and reads its 32 handles one after the other. Beside it, 1,024 bare sockets polled by 32 threads the "
      "same way, in the same process, and 1,024 bare sockets that each have a thread of their own receiving "
      "and handing every reply to the poller through a futex (the least that any library receiving on a "
      "thread per connection costs); three rounds of 3 s blocks in turn, only one of the three polling at a "
      "time. CPU time of the whole process (`getrusage`) per read and per second; resident memory is the "
      "growth of `VmRSS` when the 1,024 connections are opened.")
    w("- **System calls per `VKR_DIO_Write1`**: the same, over a loop of `VKR_DIO_Write1` calls.")
    w("- **Connect + disconnect**: `VKR_Connect` + `VKR_Disconnect` against a listening module, set against "
      "`socket` + `connect` + `close` and libmodbus's `modbus_new_tcp` + `modbus_connect` + `modbus_close` + "
      "`modbus_free`; ten rounds of 60 each in turn, once with the caller (and so the library's threads) on "
      "one CPU and the module process on another, once unpinned. The module has a CPU of its own here because "
      "connecting gives it work (an accept, a thread per connection) that a contender which never blocks, as a "
      "bare connect + close does not, leaves to whoever blocks next: on one shared CPU the library's blocks "
      "paid for the other contenders' connections. Each block starts 20 ms after the last, once the module has "
      "taken in its connections. After the first connection of a block the library finds a parked "
      "reader and writer. The first connection of a process, which starts its two threads, is timed apart: "
      "once per round in a child of fork (which has no parked workers). System calls counted with strace as "
      "above.")
    w("- **Memory per handle**: `VmRSS` and `VmSize` of the client process before and after opening 1,000 "
      "handles (each has done one command), divided by 1,000; then what remains above the start after all are "
      "disconnected.")
    w("- **64 handles against velkor-sim**: 64 caller threads, each with its own handle (or its own bare "
      "socket), issuing reads back to back against `velkor-sim` with its default event loops; six rounds of "
      "0.4 s blocks in turn; commands per second of all threads.")
    w("- **Firmware upload**: `VKR_UploadFirmwareFile` of a 4 MiB Intel HEX file (page cache) to a module "
      "that reads the whole message and answers \"W_OK\" after \"UFin\" (reading the file, building the "
      "message, sending it, waiting for the reply), set against a bare socket sending the same message, built "
      "beforehand by the library's own code, and waiting for the same reply; 21 timed rounds in turn after a "
      "warm-up; the medians (one descheduling would dominate a mean of operations this short).")
    w("- **seccomp**: `velkor_perf seccomp` forks a child per policy that refuses `process_vm_readv` and "
      "`process_vm_writev` with ENOSYS or EPERM (libseccomp), then connects, reads for 0.3 s and passes an "
      "unmapped buffer.")
    w("")
    w("Run it again with `scripts/bench`; `scripts/bench --save-baseline` makes the current figures the "
      "\"before\" column, and with `VELKOR_BENCH_LIB` set to another build's library folder it measures that "
      "library with this tree's harness (the \"before\" column below was taken so, from the commit named "
      "above). `VELKOR_BENCH_NET` (default 127.77) gives the first two parts of every loopback address the run "
      "binds. The raw output (strace tables, callgrind files, JSON) stays in `build/native/perf/`.")
    w("")
    detail = r["syscalls"]
    w("System calls per command in detail (after): " + "; ".join(
        "%s: %s" % (k, ", ".join("%g %s" % (v, c) for c, v in sorted(detail[k]["by_call"].items(), key=lambda kv: -kv[1])))
        for k in ("library", "write1", "bare", "libmodbus", "connect") if k in detail) + ".")
    w("")
    # The gateway's own figures come from bench/gateway_bench.py, run apart.
    gateway = os.path.join(os.path.dirname(os.path.abspath(__file__)), "performance-gateway.md")
    if os.path.exists(gateway):
        with open(gateway) as f:
            w(f.read().rstrip("\n"))
        w("")
    with open(args.page, "w") as f:
        f.write("\n".join(lines))
    chart(r, b, args.chart, args.workdir)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("collect")
    c.add_argument("dir")
    c.add_argument("-o", required=True)
    c.add_argument("--seconds", type=int, default=0)
    rp = sub.add_parser("render")
    rp.add_argument("results")
    rp.add_argument("--baseline")
    rp.add_argument("--page", required=True)
    rp.add_argument("--chart", required=True)
    rp.add_argument("--workdir", required=True)
    args = ap.parse_args()
    collect(args) if args.cmd == "collect" else render(args)


if __name__ == "__main__":
    main()
