"""The one exception of the package."""


class PipeError(OSError):
    """A call of the library failed.

    code is the system's error code (Win32's, on Linux too), pipe_exists is
    False only when no pipe of that name exists (code 2), and the message is
    the library's text.
    """

    def __init__(self, message, code, pipe_exists=None):
        super().__init__(message)
        self.code = code
        self.pipe_exists = code != 2 if pipe_exists is None else pipe_exists

    def __reduce__(self):
        return type(self), (str(self), self.code, self.pipe_exists)
