"""Ending a blocked call from outside it: at its deadline, and on a signal.

A call into the library holds no Python code that could run a signal handler
or watch a clock, so one helper thread per process does both for every call
that needs it: it cancels a timed call's thread when the deadline passes, and
the main thread's call when a signal arrives (signal.set_wakeup_fd tells it),
after which Python runs the handler (KeyboardInterrupt for Ctrl-C). The helper
is this package's, not the library's, which starts no threads.

A cancel is sent only while the call is registered here, under the lock the
call takes to leave: a call that finished is never cancelled afterwards. A
cancel that comes before the call reached its wait finds the thread in no
call and is not remembered, so the helper sends it again until it lands or
the call ends.
"""

import ctypes
import os
import select
import signal
import socket
import threading
import time
from typing import Optional, Set, Tuple

from ._errors import PipeError
from ._library import Error, library

_SUCCESS = 0
_NOT_FOUND = 1168  # the thread is in no call yet, or no more
# How soon a cancel that found the thread in no call is sent again.
_RETRY_SECONDS = 0.001

class _ThreadHandle:
    """The calling thread's handle for quillrun_cancel, closed with the thread's locals."""

    def __init__(self) -> None:
        self.pointer = ctypes.c_void_p()
        self._library = library()
        error = Error()
        if self._library.quillrun_thread_new(ctypes.byref(self.pointer), ctypes.byref(error)):
            raise PipeError(error.message.decode("utf-8", "replace"), error.code)

    def __del__(self) -> None:
        if self.pointer:
            self._library.quillrun_thread_delete(ctypes.byref(self.pointer))


_threads = threading.local()


def _own_handle() -> _ThreadHandle:
    handle = getattr(_threads, "handle", None)
    if handle is None:
        handle = _threads.handle = _ThreadHandle()
    return handle


class Call:
    """One call that may be cancelled: at its deadline, or by a signal on the main thread.

    Its fields change only under the helper's lock.
    """

    __slots__ = ("thread", "deadline", "on_main_thread", "wakeup_fd", "timed_out", "signalled",
                 "pending", "landed")

    def __init__(self, thread: _ThreadHandle, deadline: Optional[float],
                 on_main_thread: bool) -> None:
        self.thread = thread
        self.deadline = deadline
        self.on_main_thread = on_main_thread
        self.wakeup_fd = -1  # the main thread's wakeup descriptor before this call
        self.timed_out = False  # the deadline passed while the call was in progress
        self.signalled = False  # a signal arrived while the call was in progress
        self.pending = False  # a cancel is to be sent (again)
        self.landed = False  # a cancel ended one of the call's waits


def _socket_pair() -> Tuple[socket.socket, socket.socket]:
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    return reader, writer


class _Canceller:
    """The helper thread and the calls it watches."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._calls: Set[Call] = set()
        self._nudge_reader, self._nudge = _socket_pair()
        self._signals, self._signal_writer = _socket_pair()
        thread = threading.Thread(target=self._run, name="quillrun-canceller", daemon=True)
        thread.start()

    def begin(self, deadline: Optional[float]) -> Optional[Call]:
        """Registers the calling thread's next call; None when nothing can end it.

        On the main thread this also points the signal module's wakeup
        descriptor here until end().
        """
        on_main = threading.current_thread() is threading.main_thread()
        if deadline is None and not on_main:
            return None
        call = Call(_own_handle(), deadline, on_main)
        try:
            if on_main:
                try:
                    call.wakeup_fd = signal.set_wakeup_fd(self._signal_writer.fileno(),
                                                          warn_on_full_buffer=False)
                except ValueError:
                    # Not the main interpreter: signals go their own way there.
                    call.on_main_thread = False
            with self._lock:
                self._calls.add(call)
        except BaseException:
            # A KeyboardInterrupt may come between any two steps.
            self.end(call)
            raise
        if deadline is not None:
            self._wake()
        return call

    def end(self, call: Optional[Call]) -> None:
        """The call returned: no cancel reaches it from now on."""
        if call is None:
            return
        with self._lock:
            self._calls.discard(call)
            call.pending = False
        if call.on_main_thread:
            signal.set_wakeup_fd(call.wakeup_fd)

    def _wake(self) -> None:
        try:
            self._nudge.send(b"\0")
        except BlockingIOError:
            pass  # a nudge is pending already

    def _run(self) -> None:
        while True:
            with self._lock:
                wait = self._seconds_to_next()
            readable, _, _ = select.select([self._nudge_reader, self._signals], [], [], wait)
            if self._nudge_reader in readable:
                _drain(self._nudge_reader)
            numbers = _drain(self._signals) if self._signals in readable else b""
            with self._lock:
                if numbers:
                    self._signalled(numbers)
                self._cancel_due(time.monotonic())

    def _seconds_to_next(self) -> Optional[float]:
        """How long the helper may wait before something is due; None for no limit."""
        now = time.monotonic()
        soonest: Optional[float] = None
        for call in self._calls:
            if call.pending:
                due = _RETRY_SECONDS
            elif call.deadline is not None and not call.timed_out:
                due = max(0.0, call.deadline - now)
            else:
                continue
            soonest = due if soonest is None else min(soonest, due)
        return soonest

    def _signalled(self, numbers: bytes) -> None:
        for call in self._calls:
            if call.on_main_thread:
                call.signalled = call.pending = True
                # Whoever set a wakeup descriptor before us still hears of it.
                if call.wakeup_fd >= 0:
                    _forward(call.wakeup_fd, numbers)

    def _cancel_due(self, now: float) -> None:
        cancel = library().quillrun_cancel
        for call in self._calls:
            if call.deadline is not None and not call.timed_out and now >= call.deadline:
                call.timed_out = call.pending = True
            if not call.pending:
                continue
            code = cancel(call.thread.pointer, None)
            if code == _SUCCESS:
                call.landed = True
                call.pending = False
            elif code != _NOT_FOUND:
                call.pending = False  # this handle cannot cancel: nothing to retry


def _drain(ready: socket.socket) -> bytes:
    received = b""
    while True:
        try:
            chunk = ready.recv(4096)
        except (BlockingIOError, InterruptedError):
            return received
        if not chunk:
            return received
        received += chunk


def _forward(fd: int, numbers: bytes) -> None:
    try:
        os.write(fd, numbers)
    except OSError:
        pass  # a full or closed descriptor: as the signal module itself would drop it


_canceller: Optional[_Canceller] = None
_canceller_lock = threading.Lock()


def _forget_after_fork() -> None:
    # A child has none of the parent's other threads, and its own thread
    # ids: handles and helper are made again there when needed.
    global _threads, _canceller, _canceller_lock
    _threads = threading.local()
    _canceller = None
    _canceller_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


def canceller() -> _Canceller:
    """The process's helper, started on first use (in a forked child again)."""
    global _canceller
    made = _canceller
    if made is not None:
        return made
    with _canceller_lock:
        if _canceller is None:
            _canceller = _Canceller()
        return _canceller
