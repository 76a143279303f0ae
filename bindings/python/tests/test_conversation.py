"""A Python client holds a conversation with the C++ `quillrun serve` in another process."""

import quillrun
from quillrun import State


def test_messages_of_every_size_come_back_whole(pipe_name, serve):
    server = serve(pipe_name, "--clients", "1")
    several_mib = bytes(range(256)) * (5 * 4096 + 3)  # 5 MiB and 768 bytes
    with quillrun.Client(pipe_name) as client:
        assert client.state == State.IDLE
        client.connect()
        assert client.state == State.OPENED
        for message in (b"", b"\x00", b"hello, server", "grüße".encode(), several_mib):
            client.write(message)
            assert client.state == State.FLUSHED
            assert client.read() == message
            assert client.state == State.READ_DONE
    assert server.finish() == 0
    assert any("client 1 gone after 5 messages" in line for line in server.lines)


def test_a_message_over_the_servers_limit_is_dropped_and_the_next_arrives(pipe_name, serve):
    server = serve(pipe_name, "--clients", "1", "--limit", "1024")
    with quillrun.Client(pipe_name) as client:
        client.connect()
        client.write(bytes(1024))
        assert client.read() == bytes(1024)
        client.write(bytes(1025))
        assert client.read() == b""  # the server's answer to a drop
        client.write(b"after the drop")
        assert client.read() == b"after the drop"
    assert server.finish() == 0
    assert any("dropped, over the limit of 1024 bytes" in line for line in server.lines)


def test_bytes_like_messages_are_sent(pipe_name, serve):
    serve(pipe_name, "--clients", "1")
    with quillrun.Client(pipe_name, server=".") as client:
        client.connect()
        for message in (bytearray(b"array"), memoryview(b"view")):
            client.write(message)
            assert client.read() == bytes(message)
