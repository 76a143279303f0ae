"""A server in Python talks to the C++ `quillrun send` in another process."""

import subprocess
import threading

import quillrun
from quillrun import State

from conftest import WAIT_SECONDS


class Send:
    """`quillrun send NAME ARGS...` in another process. Should it end without
    connecting, a client of our own connects instead, so that the server's
    connect() returns and the test fails on the status rather than hanging."""

    def __init__(self, tool, name, *arguments):
        self.process = subprocess.Popen([tool, "send", name, *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.connected = threading.Event()
        self.output = None
        self._watch = threading.Thread(target=self._unblock, args=(name,))
        self._watch.start()

    def _unblock(self, name):
        self.output, _ = self.process.communicate(timeout=WAIT_SECONDS)
        if not self.connected.is_set():
            with quillrun.Client(name) as stand_in:
                stand_in.connect()

    def finish(self):
        self._watch.join(WAIT_SECONDS)
        return self.process.returncode


def serve_one_client(server, send, messages, status=0):
    server.connect()
    send.connected.set()
    assert server.state == State.CONNECTED
    received = []
    for _ in range(messages):
        message = server.read()
        received.append(message)
        server.write(b"" if message is None else message)
    server.disconnect()
    assert server.state == State.DISCONNECTED
    assert send.finish() == status, send.output
    return received


def test_serves_quillrun_send_one_client_after_another(pipe_name, tool, tmp_path):
    big = tmp_path / "big"
    big.write_bytes(bytes(2049))
    with quillrun.Server(pipe_name, max_message_size=2048) as server:
        assert server.state == State.CREATED
        send = Send(tool, pipe_name, "hello", "", "grüße")
        assert serve_one_client(server, send, 3) == [b"hello", b"", "grüße".encode()]
        assert 'sent 5 bytes "hello"; reply 5 bytes "hello"' in send.output
        assert "sent 0 bytes (empty); reply 0 bytes (empty)" in send.output

        # Over the limit: the library drops it, the empty answer ends the
        # wait, and `send` says with its status that the message was lost.
        send = Send(tool, pipe_name, "--file", str(big))
        assert serve_one_client(server, send, 1, status=1) == [None]
        assert "the server dropped the message" in send.output


def test_two_threads_drive_a_server_and_a_client(pipe_name):
    with quillrun.Server(pipe_name) as server, quillrun.Client(pipe_name) as client:
        echoed = []

        def serve():
            server.connect()
            message = server.read()
            echoed.append(message)
            server.write(message)

        thread = threading.Thread(target=serve)
        thread.start()
        client.connect()
        client.write(b"between threads")
        assert client.read() == b"between threads"
        thread.join(WAIT_SECONDS)
        assert not thread.is_alive() and echoed == [b"between threads"]
