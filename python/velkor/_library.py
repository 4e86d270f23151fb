"""Finding and loading the native library, and the declarations of its 17 functions."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from .errors import LibraryNotFound

IS_WINDOWS = sys.platform == "win32"

# The file name of the library next to the package and on the system.
LIBRARY_FILE = "VELKOR.dll" if IS_WINDOWS else "libvelkor.so"
SYSTEM_NAME = "VELKOR" if IS_WINDOWS else "velkor"

# Where a wheel puts its copies of the library and of velkor-sim.
PACKAGE_NATIVE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_native")

PathLike = Union[str, "os.PathLike[str]"]


def checkout_build(*parts: str) -> Optional[str]:
    """A file of the native build when the package is imported from a source checkout (python/velkor)."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.isfile(os.path.join(root, "include", "velkor.h")):
        return None
    return os.path.join(root, "build", "native", *parts)

_i32p = ctypes.POINTER(ctypes.c_int32)
_u8p = ctypes.POINTER(ctypes.c_uint8)
_handle = ctypes.c_void_p
_text = ctypes.c_char_p
_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32

# Every function with its result type and argument types, as velkor.h declares
# them (VKR_HANDLE is a pointer, counts are int32_t *, buffers uint8_t *).
FUNCTIONS: Dict[str, Tuple[Any, Tuple[Any, ...]]] = {
    "VKR_LogEnable": (_u32, ()),
    "VKR_Connect": (_handle, (_text, _u32)),
    "VKR_Disconnect": (_u32, (_handle,)),
    "VKR_SetTimeout": (_u32, (_handle, _i32)),
    "VKR_ChangeDeviceIP": (_u32, (_handle, _text)),
    "VKR_ChangeSubnet": (_u32, (_handle, _text)),
    "VKR_ChangeGateway": (_u32, (_handle, _text)),
    "VKR_ChangeNetworking": (_u32, (_handle, _text, _text, _text)),
    "VKR_GetStatus": (_u32, (_handle, _i32p, _u8p)),
    "VKR_DIO_WriteAll": (_u32, (_handle, _i32p, _u8p)),
    "VKR_DIO_ReadAll": (_u32, (_handle, _i32p, _u8p)),
    "VKR_DEB_StrToStr": (_u32, (_handle, _i32p, _u8p, _i32p, _u8p)),
    "VKR_UploadFirmwareFile": (_u32, (_handle, _text)),
    "VKR_DIO_Configure": (_u32, (_handle, _i32p, _u8p, _u8p)),
    "VKR_DIO_Write1": (_u32, (_handle, _i32, _u32)),
    "VKR_DIO_WriteMasked": (_u32, (_handle, _i32p, _u8p, _i32p, _u8p)),
    "VKR_CSA_ReadAllWithLatch": (_u32, (_handle, _i32p, _u8p, _u32)),
}
# Linux has no GetLastError: the library exports its own reader of the value.
if not IS_WINDOWS:
    FUNCTIONS["VKR_GetLastError"] = (_u32, ())


class Library:
    """The loaded native library with all its functions declared.

    :attr:`path` is what was loaded and :attr:`source` where it was found:
    ``"argument"``, ``"VELKOR_LIBRARY"``, ``"package"``, ``"checkout"`` or ``"system"``.
    """

    def __init__(self, path: str, source: str = "argument") -> None:
        self.path = path
        self.source = source
        if IS_WINDOWS:
            # The VKR_ names are the cdecl entries; use_last_error keeps a copy
            # of GetLastError taken right after each call, per thread.
            self._dll = ctypes.CDLL(path, use_last_error=True)
        else:
            self._dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in FUNCTIONS.items():
            try:
                fn = getattr(self._dll, name)
            except AttributeError:
                raise LibraryNotFound(f"{path} has no function {name}: not a Velkor library") from None
            fn.restype = restype
            fn.argtypes = argtypes
            setattr(self, name, fn)

    def last_error(self) -> int:
        """The calling thread's last-error value, as the library left it."""
        if IS_WINDOWS:
            return ctypes.get_last_error() & 0xFFFFFFFF
        return int(self.VKR_GetLastError())  # type: ignore[attr-defined]

    def __repr__(self) -> str:
        return f"<velkor.Library {self.path!r} from {self.source}>"


def _candidates() -> List[Tuple[str, Optional[str], str]]:
    """(source, path or None, what was looked at) in search order, without an explicit path."""
    env = os.environ.get("VELKOR_LIBRARY")
    if env:
        return [("VELKOR_LIBRARY", env, f"VELKOR_LIBRARY={env}")]
    shipped = os.path.join(PACKAGE_NATIVE_DIR, LIBRARY_FILE)
    places: List[Tuple[str, Optional[str], str]] = [
        ("package", shipped if os.path.exists(shipped) else None, f"package copy {shipped}"),
    ]
    built = checkout_build("lib", LIBRARY_FILE)
    if built is not None:
        places.append(("checkout", built if os.path.exists(built) else None, f"this checkout's build {built}"))
    found = ctypes.util.find_library(SYSTEM_NAME)
    places.append(("system", found, f"system search for {SYSTEM_NAME!r} (ctypes.util.find_library)"))
    return places


def _load(places: Sequence[Tuple[str, Optional[str], str]]) -> Library:
    tried: List[str] = []
    for source, path, label in places:
        if path is None:
            tried.append(f"  {label}: not found")
            continue
        try:
            return Library(path, source)
        except OSError as exc:
            tried.append(f"  {label}: {exc}")
    raise LibraryNotFound(
        f"cannot load the Velkor library ({LIBRARY_FILE}); looked at:\n"
        + "\n".join(tried)
        + "\nPass its path to velkor.load_library() or set VELKOR_LIBRARY."
    )


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load_library(path: Optional[PathLike] = None) -> Library:
    """Load the native library.

    With ``path``, exactly that file is loaded. Without it the first of these
    that exists is used, and kept for later calls: the file named by the
    ``VELKOR_LIBRARY`` environment variable (when set, the only place looked
    at), the copy shipped inside the package (wheels carry one), the native
    build of the source checkout the package is imported from
    (``build/native/lib``), then the system's search (``ctypes.util.find_library``). :class:`LibraryNotFound`
    lists every place looked at when none works.
    """
    global _default
    if path is not None:
        text = os.fspath(path)
        if not isinstance(text, str):
            raise TypeError("library path must be text or a path, not bytes")
        return _load([("argument", text, f"argument {text}")])
    with _default_lock:
        if _default is None:
            _default = _load(_candidates())
        return _default


def _forget_default() -> None:
    """Drop the cached library so the next load searches again (for tests)."""
    global _default
    with _default_lock:
        _default = None
