"""The package's copies of what velkor.h declares: result codes and function signatures."""
from __future__ import annotations

import ctypes
import re

import pytest

from conftest import HEADER

import velkor
from velkor import _library

# A row of VKR_RESULT_TABLE: X(code, NAME, "sentence"); the sentence may hold C escapes (\").
TABLE_ROW = re.compile(r'X\(\s*(\d+)\s*,\s*(\w+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)')
TABLE = re.compile(r"#define\s+VKR_RESULT_TABLE\(X\)((?:.*\\\n)*.*)")
DEFINE = re.compile(r"#define\s+VKR_(ERROR_\w+)\s+(\d+)u?")
DECLARE = re.compile(r"VKR_DECLARE_ALL\(\s*(\w+)\s*,\s*(\w+)\s*,\s*\(([^)]*)\)\s*\)")

C_TYPES = {
    "void": None,
    "uint32_t": ctypes.c_uint32,
    "int32_t": ctypes.c_int32,
    "VKR_HANDLE": ctypes.c_void_p,
    "const char *": ctypes.c_char_p,
    "int32_t *": ctypes.POINTER(ctypes.c_int32),
    "const int32_t *": ctypes.POINTER(ctypes.c_int32),
    "uint8_t *": ctypes.POINTER(ctypes.c_uint8),
    "const uint8_t *": ctypes.POINTER(ctypes.c_uint8),
}


@pytest.fixture(scope="module")
def header() -> str:
    return HEADER.read_text()


def test_every_define_is_in_the_enum(header: str) -> None:
    defines = {name: int(code) for name, code in DEFINE.findall(header)}
    assert defines, "no VKR_ERROR_* defines found in velkor.h"
    assert {rc.name: int(rc) for rc in velkor.ResultCode} == defines


def test_result_table_matches_the_header(header: str) -> None:
    table = TABLE.search(header)
    if table is None:
        pytest.skip("velkor.h has no VKR_RESULT_TABLE yet: codes checked against the defines only")
    body = table.group(1)
    rows = [(int(code), name, re.sub(r"\\(.)", r"\1", text)) for code, name, text in TABLE_ROW.findall(body)]
    assert len(rows) == body.count("X("), "a row of the table was not understood"
    assert rows == list(velkor.RESULT_TABLE)


def test_table_and_enum_agree() -> None:
    assert [(int(rc), rc.name) for rc in velkor.ResultCode] == [(c, n) for c, n, _ in velkor.RESULT_TABLE]
    assert all(rc.sentence for rc in velkor.ResultCode)


def _c_type(param: str):
    text = " ".join(param.split())
    if text == "void":
        return None
    text = re.sub(r"\s*\w+$", "", text)  # the parameter's name
    return C_TYPES[re.sub(r"\s*\*\s*", " *", text).strip()]


def test_declarations_match_the_header(header: str) -> None:
    declared = {}
    for ret, name, params in DECLARE.findall(header):
        args = tuple(t for t in map(_c_type, params.split(",")) if t is not None)
        declared[f"VKR_{name}"] = (C_TYPES[ret], args)
    assert len(declared) == 17
    ours = {k: v for k, v in _library.FUNCTIONS.items() if k != "VKR_GetLastError"}
    assert ours == declared
    if not _library.IS_WINDOWS:
        assert "VKR_GetLastError(void)" in header
        assert _library.FUNCTIONS["VKR_GetLastError"] == (ctypes.c_uint32, ())


def test_loaded_functions_carry_the_declarations() -> None:
    lib = velkor.load_library()
    for name, (restype, argtypes) in _library.FUNCTIONS.items():
        fn = getattr(lib, name)
        assert fn.restype is restype and tuple(fn.argtypes) == argtypes, name
    assert lib.VKR_LogEnable() == 0


def test_version_is_the_project_version() -> None:
    project = re.search(r"project\(velkor VERSION ([\d.]+)", (HEADER.parents[1] / "CMakeLists.txt").read_text())
    # The wheel takes its version from velkor.__version__.
    pyproject = (HEADER.parents[1] / "python" / "pyproject.toml").read_text()
    assert project and re.search(r'(?m)^version = \{attr = "velkor.__version__"\}', pyproject)
    assert velkor.__version__ == project.group(1)


def test_sizes_and_defaults_match_the_header(header: str) -> None:
    from velkor import _codes, module

    defined = {name: int(value) for name, value in re.findall(r"#define\s+VKR_(\w+)\s+(\d+)u?\b", header)}
    for name, value in _codes.HEADER_CONSTANTS.items():
        assert defined.get(name) == value, f"VKR_{name}"
    # and what the package uses is that
    assert (velkor.BASE_PORT, velkor.DEFAULT_TIMEOUT_MS, velkor.LINES) == (
        defined["BASE_PORT"],
        defined["DEFAULT_TIMEOUT_MS"],
        defined["LINE_COUNT"],
    )
    assert (module.DATA_MAX, module.CONFIG_MAX, module.PORT_INDEX_MAX + 1) == (
        defined["MAX_DATA_BYTES"],
        defined["MAX_CONFIG_BYTES"],
        defined["PORT_INDEX_COUNT"],
    )
    from velkor import inputs

    assert inputs.PORTS == defined["PORT_COUNT"]
