"""Threads sharing one endpoint never corrupt it: calls of one direction take
turns, and a close or a delete from another thread ends a blocked call and
waits for it."""

import threading

import pytest

import quillrun
from quillrun import State

from conftest import WAIT_SECONDS


@pytest.fixture
def pair(pipe_name):
    with quillrun.Server(pipe_name) as server, quillrun.Client(pipe_name) as client:
        client.connect()
        server.connect()
        yield server, client


class Blocked:
    """A call in another thread, known to be inside the library once started."""

    def __init__(self, endpoint, call, state):
        self.outcome = None
        self.returned = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(call,))
        self._thread.start()
        for _ in range(WAIT_SECONDS * 1000):
            if endpoint.state == state or self.returned.is_set():
                break
            self.returned.wait(0.001)

    def _run(self, call):
        try:
            self.outcome = call()
        except quillrun.PipeError as error:
            self.outcome = error
        self.returned.set()

    def join(self):
        self._thread.join(WAIT_SECONDS)
        assert not self._thread.is_alive()
        return self.outcome


@pytest.mark.parametrize("end", ["close", "delete", "with"])
def test_a_read_blocked_in_another_thread_ends_when_the_endpoint_is_closed(pipe_name, end):
    server = quillrun.Server(pipe_name)
    client = quillrun.Client(pipe_name)
    client.connect()
    server.connect()
    reading = Blocked(client, client.read, State.READING)
    assert not reading.returned.is_set()
    if end == "close":
        client.close()
    elif end == "delete":
        client.delete()
        # The delete returned only after the read did.
        assert reading.returned.is_set()
    else:
        with client:
            pass
        assert reading.returned.is_set()
    outcome = reading.join()
    assert isinstance(outcome, quillrun.PipeError) and outcome.code not in (0, 995)
    client.delete()
    server.delete()


def test_two_threads_reading_one_client_get_every_message_whole(pair):
    server, client = pair
    messages = [bytes([i]) * (1000 + 37 * i) for i in range(32)]
    received = []

    def read_half():
        for _ in range(len(messages) // 2):
            received.append(client.read(timeout=WAIT_SECONDS))

    readers = [threading.Thread(target=read_half) for _ in range(2)]
    for reader in readers:
        reader.start()
    for message in messages:
        server.write(message, timeout=WAIT_SECONDS)
    for reader in readers:
        reader.join(WAIT_SECONDS)
    assert sorted(received) == sorted(messages)


def test_two_threads_writing_one_client_deliver_every_message_whole(pair):
    server, client = pair
    messages = [[bytes([16 * w + i]) * (5000 + i) for i in range(16)] for w in range(2)]
    writers = [threading.Thread(target=lambda own=own: [client.write(m) for m in own])
               for own in messages]
    for writer in writers:
        writer.start()
    received = [server.read(timeout=WAIT_SECONDS) for _ in range(32)]
    for writer in writers:
        writer.join(WAIT_SECONDS)
    assert sorted(received) == sorted(messages[0] + messages[1])
    # Each writer's messages arrive in the order it wrote them.
    for own in messages:
        assert [m for m in received if m in own] == own


def test_a_second_reader_whose_timeout_passes_while_the_first_reads_times_out(pair):
    server, client = pair
    first = Blocked(client, lambda: client.read(timeout=WAIT_SECONDS), State.READING)
    with pytest.raises(quillrun.Timeout, match="another thread's read"):
        client.read(timeout=0.05)
    server.write(b"for the first")
    assert first.join() == b"for the first"
