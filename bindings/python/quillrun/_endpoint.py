"""Server and Client: the library's endpoints, owned by Python objects."""

import ctypes
import enum

from ._errors import PipeError
from ._library import Error, library

_LARGEST_MESSAGE = 2**31 - 1


class State(enum.IntEnum):
    """The step at which an endpoint's last system call stands (Quillrun.h's PipeState)."""

    IDLE = 0
    FAILED = 1
    CREATING = 2
    CREATED = 3
    CONNECTING = 4
    CONNECTED = 5
    OPENING = 6
    OPENED = 7
    READING = 8
    READ_DONE = 9
    WRITING = 10
    FLUSHING = 12
    FLUSHED = 13
    DISCONNECTING = 14
    DISCONNECTED = 15
    CLOSING = 16
    CLOSED = 17


def _name(text, what):
    """A name as the library takes it: UTF-8 bytes without a NUL."""
    if isinstance(text, str):
        # A lone surrogate passes on as bytes that are not UTF-8, which the
        # library refuses with its own code (1113), as for any other such name.
        text = text.encode("utf-8", "surrogatepass")
    elif not isinstance(text, (bytes, bytearray)):
        raise TypeError(f"the {what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in text:
        raise ValueError(f"the {what} holds a NUL character")
    return bytes(text)


def _raise_for(code, error):
    if code != 0:
        raise PipeError(error.message.decode("utf-8", "replace"), error.code,
                        bool(error.pipe_exists))


class _Endpoint:
    """What a server and a client share: messages, state, closing and deleting.

    Usable as a context manager, which closes the endpoint and deletes it at
    the end. Calls after that raise PipeError with code 87.
    """

    def __init__(self, create):
        self._library = library()
        self._handle = ctypes.c_void_p()
        error = Error()
        _raise_for(create(ctypes.byref(self._handle), ctypes.byref(error)), error)

    def _call(self, function, *arguments):
        error = Error()
        _raise_for(function(self._handle, *arguments, ctypes.byref(error)), error)

    def connect(self):
        """A server waits for a client; a client opens the pipe, waiting up to 5 s if busy."""
        self._call(self._library.quillrun_connect)

    def try_connect(self):
        """A client tries once to open the pipe and says whether it did; a server says True."""
        connected = ctypes.c_int(0)
        self._call(self._library.quillrun_try_connect, ctypes.byref(connected))
        return connected.value != 0

    def disconnect(self):
        """A server lets its client go; a client does nothing."""
        self._call(self._library.quillrun_disconnect)

    def close(self):
        """Closes the endpoint's pipe handle."""
        self._call(self._library.quillrun_close)

    def write(self, data):
        """Sends the bytes as one message; returns once the peer has read it."""
        data = bytes(data)
        if len(data) > _LARGEST_MESSAGE:
            raise OverflowError(
                f"a message of {len(data)} bytes is longer than the largest, "
                f"{_LARGEST_MESSAGE} bytes")
        self._call(self._library.quillrun_write, data, len(data))

    def set_read_limit(self, max_message_size):
        """Makes read() deliver no message longer than max_message_size from now on: a
        longer one is read and dropped a piece at a time, and read() gives None, so a
        peer's messages never cost more memory than the limit. For a client, whose own
        limit takes any length; set it before the first read. The state then no longer
        follows the reads."""
        if not -2**31 <= max_message_size <= _LARGEST_MESSAGE:
            raise OverflowError(f"max_message_size {max_message_size} is not a C int")
        self._call(self._library.quillrun_set_read_limit, max_message_size)

    def read(self):
        """The next message's bytes, or None for one over the endpoint's limit, which the
        library dropped.

        A frame the peer sent wrong raises PipeError with code 13 (ERROR_INVALID_DATA): one
        that ends short, or a negative length, after which a server disconnects its client
        and a client closes; code 8 when memory cannot hold the announced length."""
        buffer = ctypes.POINTER(ctypes.c_ubyte)()
        size = ctypes.c_int(0)
        self._call(self._library.quillrun_read, ctypes.byref(buffer), ctypes.byref(size))
        if not buffer:
            return None
        try:
            return ctypes.string_at(buffer, size.value)
        finally:
            self._library.quillrun_free_buffer(self._handle, ctypes.byref(buffer))

    @property
    def state(self):
        """The state code of the endpoint's last call, a State; -1 once deleted."""
        value = self._library.quillrun_state(self._handle)
        try:
            return State(value)
        except ValueError:
            return value

    def delete(self):
        """Destroys the endpoint, closing its handle if it is open. Idempotent."""
        if self._handle:
            self._library.quillrun_delete(ctypes.byref(self._handle))

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        if self._handle:
            self.close()
        self.delete()

    def __del__(self):
        # A partly made endpoint (its factory failed) has no handle to delete.
        if getattr(self, "_handle", None):
            self.delete()


class Server(_Endpoint):
    """A pipe instance of "\\\\.\\pipe\\NAME" that serves one client after another.

    max_message_size is the largest message read() delivers; default_security
    False applies the library's own access list instead of the platform's
    default.
    """

    def __init__(self, name, out_buffer_size=65536, in_buffer_size=65536,
                 max_message_size=16 * 1024 * 1024, default_security=True):
        pipe = _name(name, "pipe name")
        if not -2**31 <= max_message_size <= _LARGEST_MESSAGE:
            raise OverflowError(f"max_message_size {max_message_size} is not a C int")
        super().__init__(lambda endpoint, error: library().quillrun_server_new(
            pipe, out_buffer_size, in_buffer_size, max_message_size,
            1 if default_security else 0, endpoint, error))


class Client(_Endpoint):
    """A client of "\\\\SERVER\\pipe\\NAME", this machine's when server is None.

    Opens nothing until connect(). read_limit, when given, is set_read_limit's.
    """

    def __init__(self, name, server=None, read_limit=None):
        pipe = _name(name, "pipe name")
        host = None if server is None else _name(server, "server name")
        super().__init__(lambda endpoint, error: library().quillrun_client_new(
            pipe, host, endpoint, error))
        if read_limit is not None:
            self.set_read_limit(read_limit)
