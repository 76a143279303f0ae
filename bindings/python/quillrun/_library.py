"""Finding and loading the C interface library, and the types of its calls."""

import ctypes
import functools
import os
from typing import Iterator, List

if os.name == "nt":
    _NAMES = ("QuillrunC.dll",)
else:
    _NAMES = ("libquillrun_c.so.0", "libquillrun_c.so")


class Error(ctypes.Structure):
    """quillrun_c.h's quillrun_error."""

    _fields_ = [
        ("code", ctypes.c_ulong),
        ("pipe_exists", ctypes.c_int),
        ("message", ctypes.c_char * 512),
    ]


# Endpoints and thread handles are opaque pointers.
_Endpoint = ctypes.c_void_p
_EndpointOut = ctypes.POINTER(ctypes.c_void_p)
_ErrorOut = ctypes.POINTER(Error)
_Buffer = ctypes.POINTER(ctypes.c_ubyte)

_SIGNATURES = {
    "quillrun_server_new": (
        ctypes.c_ulong,
        [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
         _EndpointOut, _ErrorOut],
    ),
    "quillrun_client_new": (
        ctypes.c_ulong, [ctypes.c_char_p, ctypes.c_char_p, _EndpointOut, _ErrorOut]),
    "quillrun_connect": (ctypes.c_ulong, [_Endpoint, _ErrorOut]),
    "quillrun_try_connect": (
        ctypes.c_ulong, [_Endpoint, ctypes.POINTER(ctypes.c_int), _ErrorOut]),
    "quillrun_disconnect": (ctypes.c_ulong, [_Endpoint, _ErrorOut]),
    "quillrun_close": (ctypes.c_ulong, [_Endpoint, _ErrorOut]),
    "quillrun_write": (ctypes.c_ulong, [_Endpoint, ctypes.c_void_p, ctypes.c_int, _ErrorOut]),
    "quillrun_read": (
        ctypes.c_ulong,
        [_Endpoint, ctypes.POINTER(_Buffer), ctypes.POINTER(ctypes.c_int), _ErrorOut],
    ),
    "quillrun_set_read_limit": (ctypes.c_ulong, [_Endpoint, ctypes.c_int, _ErrorOut]),
    "quillrun_free_buffer": (None, [_Endpoint, ctypes.POINTER(_Buffer)]),
    "quillrun_state": (ctypes.c_int, [_Endpoint]),
    "quillrun_delete": (None, [_EndpointOut]),
    "quillrun_thread_new": (ctypes.c_ulong, [_EndpointOut, _ErrorOut]),
    "quillrun_cancel": (ctypes.c_ulong, [ctypes.c_void_p, _ErrorOut]),
    "quillrun_thread_delete": (None, [_EndpointOut]),
    "quillrun_version": (ctypes.c_ulong, []),
}


def _candidates() -> Iterator[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _NAMES:
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            yield beside
    configured = os.environ.get("QUILLRUN_C_LIBRARY")
    if configured:
        yield configured
    yield from _NAMES


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """The loaded library, with the argument and result types of every call."""
    failures: List[str] = []
    for candidate in _candidates():
        try:
            loaded = ctypes.CDLL(candidate)
        except OSError as error:
            failures.append(f"{candidate}: {error}")
            continue
        for name, (result, arguments) in _SIGNATURES.items():
            function = getattr(loaded, name)
            function.restype = result
            function.argtypes = arguments
        return loaded
    raise OSError(
        "the Quillrun C library was not found beside the quillrun package, at "
        "QUILLRUN_C_LIBRARY or through the system's loader: " + "; ".join(failures))
