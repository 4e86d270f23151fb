"""Where the package looks for the native library, in order."""
from __future__ import annotations

import ctypes.util
import shutil
from typing import Iterator

import pytest

from conftest import LIBRARY, SOURCE

import velkor
from velkor import _library


@pytest.fixture
def places(tmp_path, monkeypatch) -> Iterator[dict]:
    """Copies of the library for each place of the search, all switched off at first."""
    paths = {}
    for place in ("argument", "env", "package", "checkout", "system"):
        d = tmp_path / place
        d.mkdir()
        paths[place] = str(d / _library.LIBRARY_FILE)
        shutil.copy(LIBRARY, paths[place])
    package_dir = tmp_path / "package"
    monkeypatch.delenv("VELKOR_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "PACKAGE_NATIVE_DIR", str(tmp_path / "nothing-here"))
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
    monkeypatch.setattr(_library, "checkout_build", lambda *parts: str(tmp_path / "no-checkout" / parts[-1]))
    _library._forget_default()
    yield {"paths": paths, "package_dir": str(package_dir), "monkeypatch": monkeypatch}
    _library._forget_default()


def _switch_on(places: dict, *which: str) -> None:
    mp = places["monkeypatch"]
    paths = places["paths"]
    if "env" in which:
        mp.setenv("VELKOR_LIBRARY", paths["env"])
    if "package" in which:
        mp.setattr(_library, "PACKAGE_NATIVE_DIR", places["package_dir"])
    if "checkout" in which:
        mp.setattr(_library, "checkout_build", lambda *parts: paths["checkout"] if parts[-1] == _library.LIBRARY_FILE else None)
    if "system" in which:
        mp.setattr(ctypes.util, "find_library", lambda name: paths["system"] if name == "velkor" else None)


@pytest.mark.parametrize(
    "available, expected",
    [
        (("env", "package", "checkout", "system"), "VELKOR_LIBRARY"),
        (("package", "checkout", "system"), "package"),
        (("checkout", "system"), "checkout"),
        (("system",), "system"),
    ],
)
def test_search_order(places, available, expected) -> None:
    _switch_on(places, *available)
    lib = velkor.load_library()
    assert lib.source == expected
    assert lib.path == places["paths"][{"VELKOR_LIBRARY": "env"}.get(expected, expected)]
    assert velkor.load_library() is lib  # found once, then kept


def test_a_source_checkout_finds_its_own_build(tmp_path) -> None:
    """Imported from python/ of a checkout, without VELKOR_LIBRARY or VELKOR_SIM,
    the package uses that checkout's build/native (the README's example as printed)."""
    import os
    import subprocess
    import sys

    from conftest import SIM, SOURCE

    built_lib = SOURCE / "build" / "native" / "lib" / _library.LIBRARY_FILE
    built_sim = SOURCE / "build" / "native" / "bin" / "velkor-sim"
    if not (built_lib.is_file() and built_sim.is_file()):
        pytest.skip("no build/native in this checkout")
    env = {k: v for k, v in os.environ.items() if k not in ("VELKOR_LIBRARY", "VELKOR_SIM")}
    env["PYTHONPATH"] = str(SOURCE / "python")
    script = (
        "import velkor\n"
        "lib = velkor.load_library()\n"
        "print(lib.source, lib.path)\n"
        "print(velkor.find_simulator())\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"checkout {built_lib}"
    assert os.path.samefile(lines[1], built_sim)


def test_explicit_path_wins_over_everything(places) -> None:
    _switch_on(places, "env", "package", "system")
    lib = velkor.load_library(places["paths"]["argument"])
    assert (lib.source, lib.path) == ("argument", places["paths"]["argument"])
    # and connect() takes one too
    with velkor.Simulator(modules="0") as sim, velkor.connect(sim.host, library=places["paths"]["argument"]) as m:
        assert m._lib.source == "argument"
        assert len(m.read_inputs()) == 48


def test_nothing_found_lists_every_place(places, tmp_path) -> None:
    with pytest.raises(velkor.LibraryNotFound) as info:
        velkor.load_library()
    text = str(info.value)
    assert str(tmp_path / "nothing-here") in text
    assert "find_library" in text and "VELKOR_LIBRARY" in text


def test_a_set_variable_is_the_only_place_looked_at(places, tmp_path) -> None:
    _switch_on(places, "package", "system")
    places["monkeypatch"].setenv("VELKOR_LIBRARY", str(tmp_path / "missing.so"))
    with pytest.raises(velkor.LibraryNotFound, match="missing.so"):
        velkor.load_library()


def test_wrong_explicit_path_is_not_replaced(places, tmp_path) -> None:
    _switch_on(places, "env", "package", "system")
    with pytest.raises(velkor.LibraryNotFound, match="nope.so"):
        velkor.load_library(tmp_path / "nope.so")
    with pytest.raises(TypeError):
        velkor.load_library(b"/bytes/path.so")


def test_a_library_without_the_functions_is_refused(places) -> None:
    with pytest.raises(velkor.LibraryNotFound, match="not a Velkor library"):
        velkor.load_library("libc.so.6")


def test_the_readme_transcript_shows_what_each_line_returns() -> None:
    """python/README.md's ``>>>`` lines run as a doctest: each shows what it returns."""
    import doctest

    import re

    readme = (SOURCE / "python" / "README.md").read_text(encoding="utf-8")
    # The ```python blocks that are transcripts, each ended by a blank line for doctest.
    blocks = re.findall(r"^```python\n(.*?)^```", readme, flags=re.M | re.S)
    text = "\n".join(b + "\n" for b in blocks if b.startswith(">>>"))
    parser = doctest.DocTestParser()
    test = parser.get_doctest(text, {}, "python/README.md", str(SOURCE / "python" / "README.md"), 0)
    assert len(test.examples) > 10
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report: list = []
    try:
        runner.run(test, out=report.append)
    finally:
        for value in test.globs.values():  # the simulators and modules it made
            for end in ("close", "stop"):
                if isinstance(value, (velkor.Module, velkor.Simulator)) and hasattr(value, end):
                    getattr(value, end)()
    assert runner.failures == 0, "".join(report)
