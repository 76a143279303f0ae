"""Server and Client: the library's endpoints, owned by Python objects.

Threads may share an endpoint. Two reads, or two writes, never run at once:
each direction has its lock, so a second reader waits for the first (a read
and a write may run together, as the pipe allows). connect, try_connect and
disconnect take both. close() takes neither: from another thread it ends a
blocked call. Deleting the endpoint (delete(), leaving ``with``) closes it
and waits for the calls still in progress before the library frees it.
"""

import ctypes
import enum
import threading
import time
from typing import Any, Callable, Optional, Sequence, Tuple, TypeVar, Union

from ._cancel import Call, canceller
from ._errors import OPERATION_ABORTED, PipeError, Timeout
from ._library import Error, library

_LARGEST_MESSAGE = 2**31 - 1

Name = Union[str, bytes, bytearray]
# What write() sends: bytes, or any object with the buffer protocol.
Message = Union[bytes, bytearray, memoryview]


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

    def __str__(self) -> str:
        # IntEnum prints as the bare number since Python 3.11.
        return f"{type(self).__name__}.{self.name}"


class _Default(enum.Enum):
    """The default of a call's ``timeout``: the endpoint's own."""

    TIMEOUT = "the endpoint's timeout"


Seconds = Optional[float]
TimeoutArgument = Union[float, None, _Default]
DEFAULT = _Default.TIMEOUT


def _name(text: Name, what: str) -> bytes:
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


def _seconds(timeout: Any, what: str) -> Seconds:
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"{what} must be a number of seconds or None, "
                        f"not {type(timeout).__name__}")
    if not timeout >= 0:
        raise ValueError(f"{what} must not be negative: {timeout}")
    return float(timeout)


def _raise_for(code: int, error: Error) -> None:
    if code != 0:
        raise PipeError(error.message.decode("utf-8", "replace"), error.code,
                        bool(error.pipe_exists))


class _Endpoint:
    """What a server and a client share: messages, state, closing and deleting.

    Usable as a context manager, which closes the endpoint and deletes it at
    the end. Calls after that raise PipeError with code 87.
    """

    def __init__(self, create: Callable[[Any, Any], int], timeout: Seconds) -> None:
        self._library = library()
        self._timeout = _seconds(timeout, "timeout")
        # Guards the handle and the count of calls in progress; delete()
        # waits on it until that count is 0.
        self._uses = threading.Condition(threading.Lock())
        self._in_progress = 0
        self._read_lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._handle = ctypes.c_void_p()
        error = Error()
        _raise_for(create(ctypes.byref(self._handle), ctypes.byref(error)), error)

    @property
    def timeout(self) -> Seconds:
        """The seconds connect, read and write wait when they are given no timeout; None
        for no limit."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: Seconds) -> None:
        self._timeout = _seconds(value, "timeout")

    def _enter(self) -> Optional[int]:
        """Counts a call in; the handle it uses (None once deleted: the library says 87)."""
        with self._uses:
            self._in_progress += 1
            return self._handle.value

    def _leave(self) -> None:
        with self._uses:
            self._in_progress -= 1
            if self._in_progress == 0:
                self._uses.notify_all()

    def _call(self, function: Any, *arguments: Any) -> None:
        """One call that does not wait."""
        error = Error()
        handle = self._enter()
        try:
            code = function(handle, *arguments, ctypes.byref(error))
        finally:
            self._leave()
        _raise_for(code, error)

    def _deadline(self, timeout: TimeoutArgument) -> Optional[float]:
        seconds = self._timeout if timeout is DEFAULT else _seconds(timeout, "timeout")
        return None if seconds is None else time.monotonic() + seconds

    def _blocking(self, what: str, locks: Sequence[threading.Lock], timeout: TimeoutArgument,
                  function: Any, *arguments: Any, finish: Optional[Callable[[Any], Any]] = None
                  ) -> Any:
        """One call that may wait, with the direction's locks held, ended at the deadline
        and, on the main thread, by a signal. finish(handle), when given, runs after
        the call succeeded, before the endpoint may go; its result is returned."""
        deadline = self._deadline(timeout)
        taken = []
        try:
            for lock in locks:
                if not lock.acquire(timeout=_lock_wait(deadline)):
                    raise Timeout(f"{what}: another thread's {what} did not end in time")
                taken.append(lock)
            while True:
                code, error, call, result = self._cancellable(deadline, function, arguments,
                                                              finish)
                if call is None or (code == 0 and not call.landed):
                    break
                if call.timed_out and (code == OPERATION_ABORTED or call.landed):
                    # A read or connect that succeeded is kept; a write whose
                    # wait for the peer was ended did not finish in time, nor
                    # did a call that failed otherwise once cancelled (a
                    # client's connect tries a busy pipe once more: 231).
                    if code == 0 and what != "write":
                        break
                    raise Timeout(_timeout_text(what, code, error))
                if call.signalled and code == OPERATION_ABORTED and what != "write":
                    # The signal's handler ran and did not raise: the call
                    # goes on, as Python's own calls do after EINTR.
                    continue
                break
        finally:
            for lock in reversed(taken):
                lock.release()
        _raise_for(code, error)
        return result

    def _cancellable(self, deadline: Optional[float], function: Any, arguments: Sequence[Any],
                     finish: Optional[Callable[[Any], Any]]
                     ) -> Tuple[int, Error, Optional[Call], Any]:
        error = Error()
        result = None
        handle = self._enter()
        try:
            call = canceller().begin(deadline)
            try:
                code = function(handle, *arguments, ctypes.byref(error))
            finally:
                canceller().end(call)
            if code == 0 and finish is not None:
                result = finish(handle)
        finally:
            self._leave()
        return code, error, call, result

    def connect(self, timeout: TimeoutArgument = DEFAULT) -> None:
        """A server waits for a client; a client opens the pipe, waiting up to 5 s if busy.

        ``timeout`` in seconds (None: no limit; by default the endpoint's)
        raises Timeout when it passes.
        """
        self._blocking("connect", (self._read_lock, self._write_lock), timeout,
                       self._library.quillrun_connect)

    def try_connect(self) -> bool:
        """A client tries once to open the pipe and says whether it did; a server says True."""
        connected = ctypes.c_int(0)
        with self._read_lock, self._write_lock:
            self._call(self._library.quillrun_try_connect, ctypes.byref(connected))
        return connected.value != 0

    def disconnect(self) -> None:
        """A server lets its client go; a client does nothing."""
        with self._read_lock, self._write_lock:
            self._call(self._library.quillrun_disconnect)

    def close(self) -> None:
        """Closes the endpoint's pipe handle; a call blocked in another thread then fails."""
        self._call(self._library.quillrun_close)

    def set_read_limit(self, max_message_size: int) -> None:
        """Makes read() deliver no message longer than max_message_size from now on: a
        longer one is read and dropped a piece at a time, and read() gives None, so a
        peer's messages never cost more memory than the limit. For a client, whose own
        limit takes any length; set it before the first read. The state then no longer
        follows the reads."""
        if not -2**31 <= max_message_size <= _LARGEST_MESSAGE:
            raise OverflowError(f"max_message_size {max_message_size} is not a C int")
        with self._read_lock:
            self._call(self._library.quillrun_set_read_limit, max_message_size)

    def write(self, data: Message, timeout: TimeoutArgument = DEFAULT) -> None:
        """Sends the bytes (any bytes-like object) as one message; returns once the peer
        has read it.

        ``timeout`` in seconds (None: no limit; by default the endpoint's)
        raises Timeout when it passes; the message may then be in the pipe for
        the peer already. On the main thread, a signal whose handler does not
        raise ends a write still waiting for room in the pipe with PipeError
        995 (a write is not made again: part of the message may be sent).
        """
        if isinstance(data, str):
            raise TypeError("write() takes bytes or another bytes-like object, not str: "
                            "encode the text first, e.g. text.encode()")
        try:
            view = memoryview(data)
        except TypeError:
            raise TypeError("write() takes bytes or another bytes-like object, "
                            f"not {type(data).__name__}") from None
        message = view.tobytes()
        if len(message) > _LARGEST_MESSAGE:
            raise OverflowError(
                f"a message of {len(message)} bytes is longer than the largest, "
                f"{_LARGEST_MESSAGE} bytes")
        self._blocking("write", (self._write_lock,), timeout, self._library.quillrun_write,
                       message, len(message))

    def read(self, timeout: TimeoutArgument = DEFAULT) -> Optional[bytes]:
        """The next message's bytes, or None for one over the endpoint's limit, which the
        library dropped.

        ``timeout`` in seconds (None: no limit; by default the endpoint's)
        raises Timeout when it passes, with nothing consumed. A frame the peer
        sent wrong raises PipeError with code 13 (ERROR_INVALID_DATA): one that
        ends short, or a negative length, after which a server disconnects its
        client and a client closes; code 8 when memory cannot hold the
        announced length.
        """
        buffer = ctypes.POINTER(ctypes.c_ubyte)()
        size = ctypes.c_int(0)

        def take(handle: Any) -> Optional[bytes]:
            if not buffer:
                return None
            try:
                return ctypes.string_at(buffer, size.value)
            finally:
                self._library.quillrun_free_buffer(handle, ctypes.byref(buffer))

        return self._blocking("read", (self._read_lock,), timeout, self._library.quillrun_read,
                              ctypes.byref(buffer), ctypes.byref(size), finish=take)

    @property
    def state(self) -> Union[State, int]:
        """The state of the endpoint's last call, a State; -1 once deleted."""
        handle = self._enter()
        try:
            value = self._library.quillrun_state(handle)
        finally:
            self._leave()
        try:
            return State(value)
        except ValueError:
            return int(value)

    def delete(self) -> None:
        """Destroys the endpoint, closing its handle if it is open. Idempotent.

        A call blocked in another thread is ended by the close; the endpoint
        goes once every call in progress has returned.
        """
        with self._uses:
            handle = self._handle.value
            if handle is None:
                return
            # Calls that start from now on get the library's 87.
            self._handle = ctypes.c_void_p()
        # Outside the lock: the calls in progress need it to leave.
        self._library.quillrun_close(handle, None)
        with self._uses:
            while self._in_progress:
                self._uses.wait()
        self._library.quillrun_delete(ctypes.byref(ctypes.c_void_p(handle)))

    def __enter__(self: "_Self") -> "_Self":
        return self

    def __exit__(self, *exception: Any) -> None:
        self.delete()

    def __del__(self) -> None:
        # A partly made endpoint (its factory failed) has no handle to delete.
        if getattr(self, "_uses", None) is not None and self._handle:
            self.delete()


_Self = TypeVar("_Self", bound=_Endpoint)


def _lock_wait(deadline: Optional[float]) -> float:
    """The seconds a lock may be waited for, as Lock.acquire takes them (-1: no limit)."""
    return -1 if deadline is None else max(0.0, deadline - time.monotonic())


def _timeout_text(what: str, code: int, error: Error) -> str:
    if code == 0:
        return f"{what}: the peer did not read the message in time; it stays in the pipe"
    return f"{what} timed out: {error.message.decode('utf-8', 'replace')}"


class Server(_Endpoint):
    """A pipe instance of "\\\\.\\pipe\\NAME" that serves one client after another.

    max_message_size is the largest message read() delivers; default_security
    False applies the library's own access list instead of the platform's
    default. timeout is the default of connect, read and write (seconds, None
    for no limit).
    """

    def __init__(self, name: Name, out_buffer_size: int = 65536, in_buffer_size: int = 65536,
                 max_message_size: int = 16 * 1024 * 1024, default_security: bool = True,
                 timeout: Seconds = None) -> None:
        pipe = _name(name, "pipe name")
        if not -2**31 <= max_message_size <= _LARGEST_MESSAGE:
            raise OverflowError(f"max_message_size {max_message_size} is not a C int")
        super().__init__(lambda endpoint, error: library().quillrun_server_new(
            pipe, out_buffer_size, in_buffer_size, max_message_size,
            1 if default_security else 0, endpoint, error), timeout)


class Client(_Endpoint):
    """A client of "\\\\SERVER\\pipe\\NAME", this machine's when server is None.

    Opens nothing until connect(). timeout is the default of connect, read
    and write (seconds, None for no limit); read_limit, when given, is
    set_read_limit's.
    """

    def __init__(self, name: Name, server: Optional[Name] = None,
                 timeout: Seconds = None, read_limit: Optional[int] = None) -> None:
        pipe = _name(name, "pipe name")
        host = None if server is None else _name(server, "server name")
        super().__init__(lambda endpoint, error: library().quillrun_client_new(
            pipe, host, endpoint, error), timeout)
        if read_limit is not None:
            self.set_read_limit(read_limit)
