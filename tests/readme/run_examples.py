#!/usr/bin/env python3
"""Runs the examples of README.md as printed, so the README cannot drift from
the library, the client or the build.

A fenced block is an example when the line just before its opening fence is
`<!-- example -->`. The examples of one README run in order, in one scratch
directory that stands for the source tree as a reader sees it after
`scripts/demo` (include/, python/, build/native/ -> the build under test), with
HOME pointing into it:

  ```c       written to the file its first line names (/* hello.c ... */,
             else example-N.c), compiled against the build and run; also
             compiled (not linked) with MinGW-w64 where it is installed
  ```python  run with python3; PYTHONPATH holds <source>/python and
             VELKOR_LIBRARY names the built libvelkor.so
  ```sh      run with bash -e, the build's bin/ first on PATH
  ```vb      Declare statements: each VBVKR_ name must be exported and take
             the number of argument bytes the DLL's stdcall entry removes

`<!-- example: quickstart -->` marks the quick start, a ```sh block that
builds, starts the simulator in the background and uses it. Its build line
must be the configure and build of a preset that CMakePresets.json defines
(the build under test stands for it), and the block must end within the
README's first 40 lines; the rest runs as printed, as if typed into a
terminal (bash with job control under a pseudo-terminal, `script`), with no
simulator of the test's own: after each line that starts a program in the
background the test waits until 127.0.0.1:51936 answers, and at the end it
stops what the block started.

Each example that runs gets a freshly started simulator (the build's
velkor-sim with its defaults: 127.0.0.1, ports 51936-51951), so the examples
address 127.0.0.1 exactly as printed. To keep those fixed addresses from
clashing with other tests, the whole run moves into a network namespace of its
own (unshare --net, as root); where that is impossible the test is skipped.

The README also stays short: under MAX_README_LINES lines, the rest being in
docs/. Its examples run first, then those of docs/api.md and docs/windows.md
(in that order, in the same scratch directory: api.md builds the README's
hello.c against an installed copy).

Usage: run_examples.py SOURCE_DIR BUILD_DIR [DOCUMENT...]
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT = 120
FIRST_SCREEN = 40
MAX_README_LINES = 200
DOCUMENTS = ("README.md", "docs/api.md", "docs/windows.md")


def blocks(readme):
    """(line number, language, text) of every example block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    out = []
    i = 0
    while i < len(lines):
        m = re.match(r"^(`{3,})(\w*)\s*$", lines[i])
        if m:
            fence, lang, start = m.group(1), m.group(2), i
            j = i + 1
            while j < len(lines) and lines[j].rstrip() != fence:
                j += 1
            if j == len(lines):
                sys.exit(f"{readme}:{start + 1}: fence never closed")
            marker = lines[start - 1].strip() if start > 0 else ""
            if marker == "<!-- example -->":
                out.append((start + 1, lang, "\n".join(lines[start + 1:j]) + "\n"))
            elif marker == "<!-- example: quickstart -->":
                out.append((start + 1, "quickstart" if lang == "sh" else lang,
                            "\n".join(lines[start + 1:j]) + "\n"))
            i = j + 1
        else:
            i += 1
    return out


def exports(source):
    """{name: argument bytes} of the 17 functions, from the list the build
    makes the export table from (src/exports_table.h, or VELKOR_EXPORTS in
    CMakeLists.txt where there is no such file)."""
    table = os.path.join(source, "src", "exports_table.h")
    if os.path.exists(table):
        text = open(table, encoding="utf-8").read()
        rows = re.findall(r"^VKR_FUNCTION\([^,]+,\s*(\w+),\s*(\d+),", text, re.M)
    else:
        text = open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8").read()
        m = re.search(r"set\(VELKOR_EXPORTS(.*?)\)", text, re.S)
        rows = re.findall(r"(\w+):(\d+)", m.group(1)) if m else []
    if len(rows) != 17:
        sys.exit(f"read {len(rows)} exported functions from the sources, expected 17")
    return {n: int(b) for n, b in rows}


VB_DECLARE = re.compile(
    r"^\s*(?:Public\s+|Private\s+)?Declare\s+(PtrSafe\s+)?Function\s+(\w+)\s+Lib\s+\"(\w+\.dll)\"\s*"
    r"\((.*)\)\s+As\s+(\w+)\s*$", re.I)
VB_PARAM = re.compile(r"^(ByVal|ByRef)\s+(\w+)\s+As\s+(\w+)$", re.I)


def check_vb(text, table):
    """Problems with the Declare statements of one block (empty: none)."""
    problems, seen = [], set()
    for ln in text.split("\n"):
        if not re.match(r"^\s*(Public\s+|Private\s+)?Declare\b", ln, re.I):
            continue
        m = VB_DECLARE.match(ln)
        if not m:
            problems.append(f"cannot read: {ln.strip()}")
            continue
        ptrsafe, name, dll, params, ret = m.groups()
        if dll != "VELKOR.dll":
            problems.append(f"{name}: Lib \"{dll}\", not \"VELKOR.dll\"")
        fn = name[len("VBVKR_"):] if name.startswith("VBVKR_") else None
        if fn not in table:
            problems.append(f"{name}: not a VBVKR_ name the DLL exports")
            continue
        seen.add(fn)
        plist = [p.strip() for p in params.split(",") if p.strip()]
        for p in plist:
            pm = VB_PARAM.match(p)
            if not pm:
                problems.append(f"{name}: parameter '{p}' lacks ByVal/ByRef or its type")
                continue
            how, pname, ptype = pm.group(1).lower(), pm.group(2), pm.group(3).lower()
            if ptype == "string" and how != "byval":
                problems.append(f"{name}: {pname}: texts go ByVal As String (the DLL takes a char pointer)")
            if pname == "Handle" and (how, ptype) != ("byval", "longptr" if ptrsafe else "long"):
                problems.append(f"{name}: Handle must be ByVal As {'LongPtr' if ptrsafe else 'Long'}")
            if pname.startswith("p") and pname[1:2].isupper() and how != "byref":
                problems.append(f"{name}: {pname} is a pointer: ByRef")
        # Each argument is one 32-bit slot on 32-bit Windows, so the count
        # of arguments times 4 must be what the stdcall entry removes.
        if 4 * len(plist) != table[fn]:
            problems.append(f"{name}: {len(plist)} arguments ({4 * len(plist)} bytes), "
                            f"the DLL's entry removes {table[fn]}")
        want_ret = "LongPtr" if (fn == "Connect" and ptrsafe) else "Long"
        if ret.lower() != want_ret.lower():
            problems.append(f"{name}: returns As {ret}, expected As {want_ret}")
    missing = sorted(set(table) - seen)
    if missing:
        problems.append("no Declare for: " + ", ".join("VBVKR_" + f for f in missing))
    return problems


def quickstart_script(text, source):
    """The quick start as a bash script (script, None), or (None, problem).
    The build line is checked, not run: the build under test stands for it."""
    presets = json.load(open(os.path.join(source, "CMakePresets.json"), encoding="utf-8"))
    names = {p["name"] for p in presets.get("configurePresets", []) if not p.get("hidden")}
    builds = {p["name"] for p in presets.get("buildPresets", [])}
    # A stopped job takes the TERM only once continued.
    out = ["trap 'j=$(jobs -p); [ -z \"$j\" ] || { kill $j; kill -CONT $j; wait; } 2>/dev/null' EXIT"]
    built = False
    for ln in text.split("\n"):
        cmd = ln.split("#", 1)[0].strip()
        m = re.fullmatch(r"cmake --preset (\w+) && cmake --build --preset (\w+)", cmd)
        if m:
            if m.group(1) not in names or m.group(2) not in builds:
                return None, f"the build line names a preset CMakePresets.json lacks: {cmd}"
            built = True
            continue
        if cmd.startswith("cmake"):
            return None, f"cannot read the build line: {cmd}"
        out.append(ln)
        if cmd.endswith("&"):
            # Typed by hand, the next line comes long after the program is
            # up; run as a script, it must wait for the simulator's port.
            out.append("for ((i = 0; i < 300; i++)); do (exec 3<>/dev/tcp/127.0.0.1/51936) 2>/dev/null && break; "
                       "sleep 0.1; done")
    if not built:
        return None, "the quick start has no build line"
    return "\n".join(out) + "\n", None


def bring_up_loopback():
    if shutil.which("ip"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    import fcntl
    import socket
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ifr = struct.pack("16sH", b"lo", 0)
    flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, ifr))[1]  # SIOCGIFFLAGS
    fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP


class Simulator:
    def __init__(self, exe, log):
        self.log = open(log, "w+")
        self.proc = subprocess.Popen([exe, "--no-stdin"], stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.log.seek(0)
            if "listening on 127.0.0.1 ports 51936-51951" in self.log.read():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.stop()
        self.log.seek(0)
        raise RuntimeError("velkor-sim did not start: " + self.log.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    source, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    documents = [os.path.abspath(d) for d in sys.argv[3:]] or [os.path.join(source, d) for d in DOCUMENTS]

    if os.environ.get("VELKOR_README_NETNS") != "1":
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("SKIP: needs root and unshare for a network namespace of its own")
            return SKIP
        env = dict(os.environ, VELKOR_README_NETNS="1")
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            print("SKIP: unshare --net refused here: " + probe.stderr.strip())
            return SKIP
        return subprocess.run(["unshare", "--net", sys.executable] + sys.argv, env=env).returncode

    bring_up_loopback()
    failures = 0
    examples = []
    for doc in documents:
        name = os.path.relpath(doc, source)
        found = blocks(doc)
        if not found:
            print(f"FAIL: {name} marks no examples")
            failures += 1
        for line, lang, text in found:
            if lang == "quickstart" and name != "README.md":
                print(f"FAIL {name}:{line}: the quick start belongs to README.md")
                failures += 1
                continue
            examples.append((name, line, lang, text))
        if name == "README.md":
            count = open(doc, encoding="utf-8").read().count("\n")
            if count >= MAX_README_LINES:
                print(f"FAIL README.md has {count} lines: keep it under {MAX_README_LINES} (the reference goes in docs/)")
                failures += 1
    langs = {"c", "python", "sh", "vb", "quickstart"}
    table = exports(source)
    bindir, libdir = os.path.join(build, "bin"), os.path.join(build, "lib")
    sim = os.path.join(bindir, "velkor-sim")
    cc = os.environ.get("CC", "cc")

    scratch = tempfile.mkdtemp(prefix="velkor-readme-")
    try:
        # The reader's view: the source tree with the native build in it.
        for name in ("include", "python", "sim", "docs", "scripts"):
            if os.path.exists(os.path.join(source, name)):
                os.symlink(os.path.join(source, name), os.path.join(scratch, name))
        os.makedirs(os.path.join(scratch, "build"))
        os.symlink(build, os.path.join(scratch, "build", "native"))
        env = dict(os.environ)
        env["HOME"] = os.path.join(scratch, "home")
        os.makedirs(env["HOME"])
        env["PATH"] = bindir + os.pathsep + env.get("PATH", "")
        env["PYTHONPATH"] = os.pathsep.join(
            p for p in [os.path.join(source, "python"), env.get("PYTHONPATH", "")] if p)
        env["VELKOR_LIBRARY"] = os.path.join(libdir, "libvelkor.so")
        env.pop("LD_LIBRARY_PATH", None)

        for n, (name, line, lang, text) in enumerate(examples, 1):
            where = f"{name}:{line} ({lang})"
            if lang not in langs:
                print(f"FAIL {where}: examples are c, python, sh or vb blocks (a quick start: sh)")
                failures += 1
                continue
            if lang == "vb":
                problems = check_vb(text, table)
                for p in problems:
                    print(f"FAIL {where}: {p}")
                failures += bool(problems)
                if not problems:
                    print(f"ok   {where}: Declare statements match the export table")
                continue
            if lang == "c":
                m = re.match(r"\s*/\*\s*([\w.-]+\.c)\b", text)
                src = m.group(1) if m else f"example-{n}.c"
                with open(os.path.join(scratch, src), "w") as f:
                    f.write(text)
                exe = os.path.join(scratch, src[:-2])
                compiled = subprocess.run(
                    [cc, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-o", exe, src,
                     "-Iinclude", "-I" + os.path.join(build, "include"), "-L" + libdir, "-lvelkor",
                     "-Wl,-rpath," + libdir], cwd=scratch, capture_output=True, text=True)
                if compiled.returncode != 0:
                    print(f"FAIL {where}: does not compile:\n{compiled.stdout}{compiled.stderr}")
                    failures += 1
                    continue
                # The same file must compile for Windows too, where it takes
                # the other branch of any #ifdef _WIN32.
                for mingw in ("i686-w64-mingw32-gcc", "x86_64-w64-mingw32-gcc"):
                    if not shutil.which(mingw):
                        continue
                    win = subprocess.run(
                        [mingw, "-std=c99", "-Wall", "-Wextra", "-Werror", "-pedantic", "-c", "-o",
                         os.devnull, src, "-Iinclude", "-I" + os.path.join(build, "include")],
                        cwd=scratch, capture_output=True, text=True)
                    if win.returncode != 0:
                        print(f"FAIL {where}: does not compile for Windows ({mingw}):\n{win.stdout}{win.stderr}")
                        failures += 1
                cmd = [exe]
            elif lang == "quickstart":
                # A newcomer's first screen: the quick start ends within it.
                last = line + text.count("\n") + 1  # the closing fence
                if last > FIRST_SCREEN:
                    print(f"FAIL {where}: the quick start ends on line {last}, past the first "
                          f"{FIRST_SCREEN} lines")
                    failures += 1
                    continue
                script, problem = quickstart_script(text, source)
                if problem:
                    print(f"FAIL {where}: {problem}")
                    failures += 1
                    continue
                # As typed into a terminal: job control on and a terminal
                # for stdin, which a program in the background must not read.
                path = os.path.join(scratch, f"quickstart-{n}.sh")
                with open(path, "w") as f:
                    f.write("set -m\n" + script)
                if shutil.which("script"):
                    cmd = ["script", "-qec", f"bash -e -o pipefail {path}", "/dev/null"]
                else:
                    cmd = ["bash", "-e", "-o", "pipefail", path]
                try:
                    run = subprocess.run(cmd, cwd=scratch, env=env, capture_output=True, text=True,
                                         timeout=TIMEOUT, stdin=subprocess.DEVNULL)
                    output, rc = (run.stdout + run.stderr).replace("\r\n", "\n"), run.returncode
                except subprocess.TimeoutExpired as e:
                    output, rc = f"(no end after {TIMEOUT} s) {e.stdout or ''}{e.stderr or ''}", -1
                shown = "\n".join("     | " + ln for ln in output.rstrip("\n").split("\n")) if output else ""
                if rc != 0:
                    print(f"FAIL {where}: exit status {rc}\n{shown}")
                    failures += 1
                else:
                    print(f"ok   {where}\n{shown}" if shown else f"ok   {where}")
                continue
            elif lang == "python":
                cmd = [sys.executable, "-c", text]
            else:
                cmd = ["bash", "-e", "-o", "pipefail", "-c", text]
            simulator = Simulator(sim, os.path.join(scratch, f"sim-{n}.log"))
            try:
                run = subprocess.run(cmd, cwd=scratch, env=env, capture_output=True, text=True,
                                     timeout=TIMEOUT, stdin=subprocess.DEVNULL)
                output, rc = run.stdout + run.stderr, run.returncode
            except subprocess.TimeoutExpired as e:
                output, rc = f"(no end after {TIMEOUT} s) {e.stdout or ''}{e.stderr or ''}", -1
            finally:
                simulator.stop()
            shown = "\n".join("     | " + ln for ln in output.rstrip("\n").split("\n")) if output else ""
            if rc != 0:
                print(f"FAIL {where}: exit status {rc}\n{shown}")
                failures += 1
            else:
                print(f"ok   {where}\n{shown}" if shown else f"ok   {where}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{len(examples)} examples, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
