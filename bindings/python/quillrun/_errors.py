"""The package's exceptions: PipeError for every failed call, Timeout for a deadline."""

import errno as _errno
from typing import Any, Optional, Tuple

# Win32's codes, which the library reports on every platform, and the POSIX
# code a Python program compares with for each where one means the same.
_POSIX_CODES = {
    2: _errno.ENOENT,  # ERROR_FILE_NOT_FOUND: no pipe of that name
    5: _errno.EACCES,  # ERROR_ACCESS_DENIED
    6: _errno.EBADF,  # ERROR_INVALID_HANDLE: the endpoint is closed
    8: _errno.ENOMEM,  # ERROR_NOT_ENOUGH_MEMORY
    87: _errno.EINVAL,  # ERROR_INVALID_PARAMETER
    109: _errno.EPIPE,  # ERROR_BROKEN_PIPE: the peer closed its end
    121: _errno.ETIMEDOUT,  # ERROR_SEM_TIMEOUT: the pipe stayed busy
    231: _errno.EBUSY,  # ERROR_PIPE_BUSY
    232: _errno.EPIPE,  # ERROR_NO_DATA: the pipe is being closed
    233: _errno.ENOTCONN,  # ERROR_PIPE_NOT_CONNECTED
    995: _errno.ECANCELED,  # ERROR_OPERATION_ABORTED: the call was cancelled
}

#: The code of a cancelled call, which a Timeout carries.
OPERATION_ABORTED = 995


class PipeError(OSError):
    """A call of the library failed.

    ``code`` and ``winerror`` are the system's error code (Win32's, on Linux
    too), ``errno`` the matching POSIX code (``None`` where none matches), and
    ``pipe_exists`` is False only when no pipe of that name exists (code 2).
    ``str()`` of the error is the library's text.
    """

    code: int
    winerror: int
    pipe_exists: bool

    def __init__(self, message: str, code: int, pipe_exists: Optional[bool] = None) -> None:
        super().__init__(message)
        self.code = code
        # Set as OSError sets them on Windows, where ``winerror`` is the
        # system's code and ``errno`` its translation.
        self.winerror = code
        self.errno = _POSIX_CODES.get(code)
        self.strerror = message
        self.pipe_exists = code != 2 if pipe_exists is None else pipe_exists

    def __str__(self) -> str:
        # OSError would put "[Errno N]" in front once errno is set.
        return str(self.args[0])

    def __reduce__(self) -> Tuple[Any, ...]:
        return type(self), (str(self), self.code, self.pipe_exists)


class Timeout(PipeError, TimeoutError):
    """A call did not finish within its ``timeout``: it was cancelled (code 995).

    The endpoint is in the state the library leaves a cancelled call in: a
    read consumed nothing, a server that was connecting may connect again, a
    write's message may be in the pipe for the peer already.
    """

    def __init__(self, message: str, code: int = OPERATION_ABORTED,
                 pipe_exists: Optional[bool] = None) -> None:
        super().__init__(message, code, pipe_exists)
