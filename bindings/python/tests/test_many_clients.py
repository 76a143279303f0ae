"""Many clients at once, one endpoint per thread: 16 server threads, each
with an instance of one pipe, and 16 client threads that connect at the same
time, check the echo of every message byte for byte, leave and come again."""

import threading
import time

import quillrun

from conftest import WAIT_SECONDS

SERVERS = 16
CLIENTS = 16
ROUNDS = 3
MESSAGES = 6
FAREWELL = b"farewell"
BUSY = 231


def connect_while_busy(client):
    """A client that comes again the moment it left can find every instance
    busy, its own not yet listening again, and lose the one that frees to
    another client that waited too (on Windows as here): it tries again."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            client.connect()
            return
        except quillrun.PipeError as error:
            if error.code != BUSY or time.monotonic() > deadline:
                raise


def message(client, round_, number):
    """Sizes from empty to past the rings' 128 KiB, in bytes that say whose
    message it is, so that one delivered to the wrong client is seen."""
    size = (client * 7919 + round_ * 4099 + number * 65537) % 300000
    return bytes((i * 7 + client * 13 + number) & 0xFF for i in range(size))


def serve(server, clients_served, failures):
    while True:
        try:
            server.connect()
        except quillrun.PipeError as error:
            failures.append(f"connect: {error}")
            return
        clients_served.append(1)
        while True:
            try:
                received = server.read()
            except quillrun.PipeError:
                break  # the client has gone
            if received == FAREWELL:
                server.disconnect()
                return
            try:
                server.write(received)
            except quillrun.PipeError:
                break
        server.disconnect()


def converse(name, number, failures):
    for round_ in range(ROUNDS):
        try:
            with quillrun.Client(name) as client:
                connect_while_busy(client)
                for each in range(MESSAGES):
                    sent = message(number, round_, each)
                    client.write(sent)
                    if client.read() != sent:
                        failures.append(f"client {number}: echo differs, round {round_}")
        except quillrun.PipeError as error:
            failures.append(f"client {number}, round {round_}: {error}")


def test_sixteen_server_threads_serve_sixteen_clients_at_once(pipe_name):
    failures = []
    clients_served = []
    servers = [quillrun.Server(pipe_name, max_message_size=1 << 20) for _ in range(SERVERS)]
    server_threads = [threading.Thread(target=serve, args=(server, clients_served, failures))
                      for server in servers]
    client_threads = [threading.Thread(target=converse, args=(pipe_name, number, failures))
                      for number in range(CLIENTS)]
    for thread in server_threads + client_threads:
        thread.start()
    for thread in client_threads:
        thread.join(WAIT_SECONDS)
        assert not thread.is_alive(), "a client hangs"
    # One farewell reaches each server: a server that has had it listens no more.
    for _ in range(SERVERS):
        with quillrun.Client(pipe_name) as client:
            connect_while_busy(client)
            client.write(FAREWELL)
    for thread in server_threads:
        thread.join(WAIT_SECONDS)
        assert not thread.is_alive(), "a server hangs"
    for server in servers:
        server.close()
    assert failures == []
    assert len(clients_served) == CLIENTS * ROUNDS + SERVERS
