"""Quillrun from Python: whole messages between two processes over named pipes.

Server and Client are the library's endpoints; every failed call raises
PipeError. The work is done by the C interface library, QuillrunC, which this
package loads through ctypes.
"""

from ._endpoint import Client, Server, State
from ._errors import PipeError

__version__ = "0.1.0"

__all__ = ["Client", "PipeError", "Server", "State", "__version__"]
