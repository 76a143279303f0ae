"""Frames a peer sends wrong, and a client's read limit: the codes PipeError carries, and
the messages that follow. The peer is a pipe server end written directly through the
platform's own calls."""

import ctypes
import os
import struct
import threading

import pytest

import quillrun

_PIPE_ACCESS_DUPLEX = 0x3
_PIPE_TYPE_MESSAGE_READMODE_MESSAGE = 0x4 | 0x2


def _platform():
    if os.name == "nt":
        return ctypes.WinDLL("kernel32")
    beside = os.path.dirname(os.environ.get("QUILLRUN_C_LIBRARY", ""))
    return ctypes.CDLL(os.path.join(beside, "libquillrun_platform.so.0"))


class RawServer:
    """A server end that writes bytes as pipe messages, as no library endpoint would."""

    def __init__(self, name):
        self._calls = _platform()
        self._calls.CreateNamedPipeW.restype = ctypes.c_void_p
        self._calls.CreateNamedPipeW.argtypes = [ctypes.c_wchar_p] + [ctypes.c_uint32] * 6 + [
            ctypes.c_void_p]
        self._calls.WriteFile.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint32,
                                          ctypes.POINTER(ctypes.c_uint32), ctypes.c_void_p]
        self._calls.CloseHandle.argtypes = [ctypes.c_void_p]
        self._handle = self._calls.CreateNamedPipeW(
            "\\\\.\\pipe\\" + name, _PIPE_ACCESS_DUPLEX, _PIPE_TYPE_MESSAGE_READMODE_MESSAGE,
            255, 1 << 20, 1 << 20, 0, None)
        assert self._handle not in (None, ctypes.c_void_p(-1).value)

    def send(self, data):
        count = ctypes.c_uint32(0)
        assert self._calls.WriteFile(self._handle, data, len(data), ctypes.byref(count), None)

    def send_frame(self, body):
        self.send(struct.pack("<i", len(body)))
        self.send(body)

    def close(self):
        self._calls.CloseHandle(self._handle)


@pytest.fixture
def raw_server(pipe_name):
    server = RawServer(pipe_name)
    yield server
    server.close()


def test_a_negative_length_is_code_13_and_leaves_the_state_reading(pipe_name, raw_server):
    with quillrun.Client(pipe_name) as client:
        client.connect()
        raw_server.send(struct.pack("<i", -1))
        raw_server.send(struct.pack("<i", 3))
        with pytest.raises(quillrun.PipeError) as raised:
            client.read()
        assert raised.value.code == 13 and client.state == quillrun.State.READING


def test_a_frame_that_ends_short_is_code_13_and_the_next_arrives(pipe_name, raw_server):
    with quillrun.Client(pipe_name) as client:
        client.connect()
        raw_server.send(struct.pack("<i", 100))
        raw_server.send(b"0123456789")
        raw_server.send_frame(b"abc")
        with pytest.raises(quillrun.PipeError) as raised:
            client.read()
        assert raised.value.code == 13 and client.state == quillrun.State.FAILED
        assert str(raised.value) == "Error reading from pipe. Internal error: 0XD"
        assert client.read() == b"abc"


def test_a_read_limit_drops_longer_messages_and_the_next_arrives(pipe_name, raw_server):
    with quillrun.Client(pipe_name, read_limit=1000) as client:
        client.connect()
        writer = threading.Thread(target=lambda: [
            raw_server.send_frame(b"x" * 300000), raw_server.send_frame(b"y" * 1000),
            raw_server.send_frame(b"abc")])
        writer.start()
        assert client.read() is None
        assert client.read() == b"y" * 1000
        assert client.read() == b"abc"
        writer.join()
    with pytest.raises(OverflowError):
        quillrun.Client(pipe_name, read_limit=2**31)
