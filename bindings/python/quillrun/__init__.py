"""Quillrun from Python: whole messages between two processes over named pipes.

Server and Client are the library's endpoints; every failed call raises
PipeError, a call whose timeout passed raises Timeout (a PipeError and a
TimeoutError). The work is done by the C interface library, QuillrunC, which
this package loads through ctypes.
"""

from typing import Tuple

from ._endpoint import Client, Server, State
from ._errors import PipeError, Timeout
from ._library import library as _load_library

__version__ = "0.1.0"

__all__ = ["Client", "PipeError", "Server", "State", "Timeout", "__version__", "library_version"]


def library_version() -> Tuple[int, int, int]:
    """The version of the C library that was loaded: (major, minor, patch)."""
    number = int(_load_library().quillrun_version())
    return number // 1000000, number // 1000 % 1000, number % 1000
