"""Calls that end on time: timeout= raises Timeout, Ctrl-C raises KeyboardInterrupt.

The bound the package gives for a timeout: the call raises Timeout no sooner
than its timeout and at most TIMEOUT_BOUND seconds later (the helper thread's
wake-up and the cancel; about 1 ms on an idle machine).
"""

import errno
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillrun
from quillrun import State

from conftest import WAIT_SECONDS

TIMEOUT_BOUND = 0.1
# How soon KeyboardInterrupt must follow SIGINT.
INTERRUPT_BOUND = 0.1


@pytest.fixture
def pair(pipe_name):
    """A server and a client of one pipe, connected, in this process."""
    with quillrun.Server(pipe_name) as server, quillrun.Client(pipe_name) as client:
        client.connect()
        server.connect()
        yield server, client


def in_thread(work):
    thread = threading.Thread(target=work)
    thread.start()
    return thread


def test_a_read_on_a_silent_server_times_out_in_time_and_takes_nothing(pair):
    server, client = pair
    for timeout in (0.2, 0.05):
        started = time.monotonic()
        with pytest.raises(quillrun.Timeout) as raised:
            client.read(timeout=timeout)
        late = time.monotonic() - started - timeout
        assert 0 <= late <= TIMEOUT_BOUND, f"Timeout came {late:.3f} s after {timeout} s"
        error = raised.value
        assert isinstance(error, quillrun.PipeError) and isinstance(error, TimeoutError)
        assert (error.code, error.winerror, error.errno) == (995, 995, errno.ECANCELED)
        assert client.state == State.FAILED  # as the library leaves a cancelled read
    writer = in_thread(lambda: server.write(b"after the timeouts"))
    assert client.read(timeout=WAIT_SECONDS) == b"after the timeouts"
    writer.join(WAIT_SECONDS)


def test_timed_calls_that_finish_in_time_are_never_cancelled(pair):
    server, client = pair
    count = 3000

    def echo():
        for _ in range(count):
            server.write(server.read(timeout=WAIT_SECONDS), timeout=WAIT_SECONDS)

    echoing = in_thread(echo)
    # Short deadlines, many of them pending in the helper at once, each far
    # longer than a round trip.
    for i in range(count):
        message = b"%d" % i
        client.write(message, timeout=2)
        assert client.read(timeout=2) == message
    echoing.join(WAIT_SECONDS)
    assert not echoing.is_alive()


def test_a_connect_times_out_and_the_server_connects_the_next_client(pipe_name):
    with quillrun.Server(pipe_name, timeout=0.1) as server:
        assert server.timeout == 0.1
        started = time.monotonic()
        with pytest.raises(quillrun.Timeout):
            server.connect()  # the endpoint's default
        assert 0.1 <= time.monotonic() - started <= 0.1 + TIMEOUT_BOUND
        with quillrun.Client(pipe_name) as client:
            client.connect()
            server.connect(timeout=WAIT_SECONDS)
            assert server.state == State.CONNECTED
            writer = in_thread(lambda: client.write(b"connected"))
            assert server.read() == b"connected"
            writer.join(WAIT_SECONDS)


def test_a_client_waiting_for_a_busy_pipe_times_out(pair, pipe_name):
    # The pipe's one instance serves the pair's client: the next one waits.
    with quillrun.Client(pipe_name) as waiting:
        started = time.monotonic()
        with pytest.raises(quillrun.Timeout) as raised:
            waiting.connect(timeout=0.1)
        assert 0.1 <= time.monotonic() - started <= 0.1 + TIMEOUT_BOUND
        assert isinstance(raised.value, TimeoutError)


def test_a_write_the_peer_does_not_read_times_out_and_the_message_stays(pair):
    server, client = pair
    with pytest.raises(quillrun.Timeout) as raised:
        client.write(b"unread", timeout=0.1)
    assert raised.value.code == 995 and "stays in the pipe" in str(raised.value)
    assert server.read(timeout=WAIT_SECONDS) == b"unread"


@pytest.mark.parametrize("timeout, error", [
    (-1, ValueError), (float("nan"), ValueError), ("1", TypeError), (True, TypeError)])
def test_timeouts_that_are_no_seconds_are_refused(pipe_name, timeout, error):
    with quillrun.Client(pipe_name) as client:
        with pytest.raises(error):
            client.read(timeout=timeout)
        with pytest.raises(error):
            client.timeout = timeout
    with pytest.raises(error):
        quillrun.Client(pipe_name, timeout=timeout)


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="POSIX signals")
def test_a_signal_whose_handler_returns_runs_at_once_and_the_read_goes_on(pair):
    server, client = pair
    events = []
    handled = threading.Event()

    def handler(number, frame):
        events.append("handled")
        handled.set()

    def signal_then_write():
        while client.state != State.READING:
            handled.wait(0.001)
        os.kill(os.getpid(), signal.SIGUSR1)
        # The handler runs on the main thread, blocked in read() meanwhile.
        handled.wait(WAIT_SECONDS)
        server.write(b"after the signal")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        sender = in_thread(signal_then_write)
        events.append(client.read(timeout=WAIT_SECONDS))
        sender.join(WAIT_SECONDS)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert events == ["handled", b"after the signal"]


# A Python host blocked in one call on its main thread; it says "blocked" once
# the library is in the call (the endpoint's state says so), and on
# KeyboardInterrupt prints when it got it.
HOST = r"""
import sys, threading, time
import quillrun
call, timeout, name = sys.argv[1], eval(sys.argv[2]), sys.argv[3]
server = quillrun.Server(name)
client = quillrun.Client(name)
waits = {"connect": (server, quillrun.State.CONNECTING),
         "read": (client, quillrun.State.READING),
         "write": (client, quillrun.State.FLUSHING)}
if call != "connect":
    client.connect()
    server.connect()
endpoint, waiting = waits[call]

def report():
    while endpoint.state != waiting:
        time.sleep(0.001)
    print("blocked", flush=True)

threading.Thread(target=report, daemon=True).start()
try:
    if call == "write":
        endpoint.write(b"never read", timeout=timeout)
    else:
        getattr(endpoint, call)(timeout=timeout)
    print("returned", flush=True)
except KeyboardInterrupt:
    print("interrupted at", time.monotonic(), flush=True)
    # The endpoint is usable and the next call waits again.
    try:
        client.read(timeout=0.05) if call != "connect" else server.connect(timeout=0.05)
    except quillrun.Timeout:
        print("usable", flush=True)
"""


@pytest.mark.skipif(os.name == "nt", reason="SIGINT from another process")
@pytest.mark.parametrize("timeout", [None, 60])
@pytest.mark.parametrize("call", ["connect", "read", "write"])
def test_sigint_ends_a_blocked_call_with_keyboard_interrupt_at_once(pipe_name, call, timeout):
    host = subprocess.Popen([sys.executable, "-c", HOST, call, repr(timeout), pipe_name],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert host.stdout.readline() == "blocked\n"
        sent = time.monotonic()
        host.send_signal(signal.SIGINT)
        output, errors = host.communicate(timeout=WAIT_SECONDS)
    finally:
        host.kill()
    lines = output.splitlines()
    assert lines and lines[0].startswith("interrupted at"), (output, errors)
    latency = float(lines[0].split()[-1]) - sent
    print(f"{call}, timeout {timeout}: KeyboardInterrupt {latency * 1000:.2f} ms after SIGINT")
    assert latency <= INTERRUPT_BOUND
    assert lines[1:] == ["usable"], (output, errors)
