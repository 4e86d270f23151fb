"""Where the package looks for the native library, in order."""
from __future__ import annotations

import ctypes.util
import shutil
from typing import Iterator

import pytest

from conftest import LIBRARY

import velkor
from velkor import _library


@pytest.fixture
def places(tmp_path, monkeypatch) -> Iterator[dict]:
    """Copies of the library for each place of the search, all switched off at first."""
    paths = {}
    for place in ("argument", "env", "package", "system"):
        d = tmp_path / place
        d.mkdir()
        paths[place] = str(d / _library.LIBRARY_FILE)
        shutil.copy(LIBRARY, paths[place])
    package_dir = tmp_path / "package"
    monkeypatch.delenv("VELKOR_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "PACKAGE_NATIVE_DIR", str(tmp_path / "nothing-here"))
    monkeypatch.setattr(ctypes.util, "find_library", lambda name: None)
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
    if "system" in which:
        mp.setattr(ctypes.util, "find_library", lambda name: paths["system"] if name == "velkor" else None)


@pytest.mark.parametrize(
    "available, expected",
    [
        (("env", "package", "system"), "VELKOR_LIBRARY"),
        (("package", "system"), "package"),
        (("system",), "system"),
    ],
)
def test_search_order(places, available, expected) -> None:
    _switch_on(places, *available)
    lib = velkor.load_library()
    assert lib.source == expected
    assert lib.path == places["paths"][{"VELKOR_LIBRARY": "env"}.get(expected, expected)]
    assert velkor.load_library() is lib  # found once, then kept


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
