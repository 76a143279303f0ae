#!/usr/bin/env python3
"""A soak with faults: `quillrun serve --instances 16` and 64 client processes
(the Python package) that connect, exchange messages of random sizes from
0 B to 1 MiB, check every echo byte for byte, disconnect and come again.
Every few seconds a random client is killed with SIGKILL while it is in the
middle of a message, and once a minute the server is killed with SIGKILL and
started again.

It fails (exit status 1) when an echo differs from what was sent, when a
client whose server died never got through to the new one, or when the
server's descriptors or threads grow from one start to the next. It prints
the round trips, kills, reconnects, and the server's RSS, descriptors and
threads at the start, middle and end of the run.

    bench/soak.py --tool build/linux/bin/quillrun --seconds 600

The package is found through PYTHONPATH (bindings/python) and the C library
through QUILLRUN_C_LIBRARY, as the package's tests find them.
"""

import argparse
import multiprocessing
import os
import random
import signal
import subprocess
import sys
import threading
import time

INSTANCES = 16
CLIENTS = 64
MOST_BYTES = 1 << 20
BUSY = 231

# Per client, in a shared array: its slots, in this order. PENDING is 1
# from a broken connection until the client's next round trip.
ROUND_TRIPS, MISMATCHES, FAILED_CONNECTS, BROKEN, RECOVERED, IN_MESSAGE, LAST_OK, PENDING = range(8)
SLOTS = 8


def client(index, name, stats, stop_at):
    """One client process: exchanges until stop_at. A connection that breaks
    (its server was killed) or a pipe that is missing or busy makes it come
    again; once an exchange succeeds after a break, that counts as a
    reconnect."""
    import quillrun  # here, in the child: the parent never loads the library

    base = index * SLOTS
    rng = random.Random(os.getpid() * 7919 + index)
    broken = False
    while time.time() < stop_at:
        try:
            with quillrun.Client(name) as endpoint:
                endpoint.connect()
                for _ in range(rng.randint(1, 6)):
                    sent = rng.randbytes(rng.randint(0, MOST_BYTES))
                    stats[base + IN_MESSAGE] = 1
                    endpoint.write(sent)
                    echo = endpoint.read()
                    stats[base + IN_MESSAGE] = 0
                    if echo != sent:
                        stats[base + MISMATCHES] += 1
                    else:
                        stats[base + ROUND_TRIPS] += 1
                        stats[base + LAST_OK] = int(time.time() * 1000)
                        if broken:
                            stats[base + RECOVERED] += 1
                            stats[base + PENDING] = 0
                            broken = False
        except quillrun.PipeError as error:
            stats[base + IN_MESSAGE] = 0
            if error.code in (2, BUSY):
                stats[base + FAILED_CONNECTS] += 1  # server away or every instance busy
            else:
                stats[base + BROKEN] += 1
                stats[base + PENDING] = 1
                broken = True
            time.sleep(0.005)


def server_figures(pid):
    """RSS in KiB, descriptors, threads of the server process."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def start_server(tool, name):
    server = subprocess.Popen([tool, "serve", name, "--instances", str(INSTANCES), "--quiet"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = server.stdout.readline()
    if not line.startswith("listening on"):
        raise RuntimeError(f"the server did not start: {line!r}")
    # Its lines are not needed, but a closed pipe would end it at its next.
    threading.Thread(target=server.stdout.read, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the quillrun program")
    parser.add_argument("--seconds", type=float, default=600)
    parser.add_argument("--client-kill-every", type=float, default=3.0)
    parser.add_argument("--server-kill-every", type=float, default=60.0)
    options = parser.parse_args()

    name = f"quillrun-soak-{os.getpid()}"
    context = multiprocessing.get_context("fork")
    stats = context.Array("q", CLIENTS * SLOTS, lock=False)
    started = time.time()
    stop_at = started + options.seconds
    rng = random.Random(os.getpid())

    server = start_server(options.tool, name)
    server_started = time.time()
    clients = []
    for index in range(CLIENTS):
        process = context.Process(target=client, args=(index, name, stats, stop_at))
        process.start()
        clients.append(process)

    samples = []  # (seconds into the run, server start, rss, fds, threads)
    client_kills = server_kills = 0
    next_client_kill = started + options.client_kill_every
    next_server_kill = started + options.server_kill_every
    next_sample = started + 2
    while time.time() < stop_at:
        now = time.time()
        if now >= next_sample:
            # After the server has settled from its start.
            if now - server_started >= 2:
                samples.append((now - started, server_started - started, *server_figures(server.pid)))
            next_sample = now + 2
        if now >= next_client_kill:
            busy = [i for i in range(CLIENTS) if stats[i * SLOTS + IN_MESSAGE] == 1]
            if busy:
                victim = rng.choice(busy)
                os.kill(clients[victim].pid, signal.SIGKILL)
                clients[victim].join()
                client_kills += 1
                stats[victim * SLOTS + IN_MESSAGE] = 0
                clients[victim] = context.Process(target=client,
                                                  args=(victim, name, stats, stop_at))
                clients[victim].start()
            next_client_kill = now + options.client_kill_every * rng.uniform(0.5, 1.5)
        # Not near the end: a client the kill cuts off has time to get in again.
        if now >= next_server_kill and stop_at - now > min(30.0, options.seconds / 2):
            server.kill()
            server.wait()
            server_kills += 1
            server = start_server(options.tool, name)
            server_started = time.time()
            next_server_kill = now + options.server_kill_every
        time.sleep(0.05)

    for process in clients:
        process.join(30)
    final = server_figures(server.pid)
    server.send_signal(signal.SIGINT)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()

    total = [sum(stats[i * SLOTS + slot] for i in range(CLIENTS)) for slot in range(SLOTS)]
    # A client whose connection broke (its server died) and that never got
    # through again, though the new server ran on for a while.
    stranded = [i for i in range(CLIENTS) if stats[i * SLOTS + PENDING] == 1]
    # An instance goes to whoever asks first, and a client that has just left
    # asks again at once, before the waits of the others look again: how
    # evenly the clients got their turns.
    per_client = sorted(stats[i * SLOTS + ROUND_TRIPS] for i in range(CLIENTS))
    ended = time.time()
    idle_last_minute = sum(1 for i in range(CLIENTS)
                           if stats[i * SLOTS + LAST_OK] < (ended - 60) * 1000)
    print(f"soak: {options.seconds:.0f} s, {CLIENTS} clients, {INSTANCES} instances")
    print(f"  round trips {total[ROUND_TRIPS]}, mismatched echoes {total[MISMATCHES]}")
    print(f"  clients killed {client_kills}, servers killed {server_kills}")
    print(f"  connections broken {total[BROKEN]}, reconnects after a break {total[RECOVERED]}, "
          f"opens that found the pipe away or busy {total[FAILED_CONNECTS]}")
    print(f"  round trips per client: least {per_client[0]}, median {per_client[CLIENTS // 2]}, "
          f"most {per_client[-1]}; {idle_last_minute} clients without one in the last minute")
    if samples:
        for label, sample in (("start", samples[0]), ("middle", samples[len(samples) // 2]),
                              ("end", samples[-1])):
            print(f"  server at {label} ({sample[0]:.0f} s): RSS {sample[2]} KiB, "
                  f"{sample[3]} descriptors, {sample[4]} threads")
        print(f"  most over the run: RSS {max(s[2] for s in samples)} KiB, "
              f"{max(s[3] for s in samples)} descriptors, {max(s[4] for s in samples)} threads")
    print(f"  at the end: RSS {final[0]} KiB, {final[1]} descriptors, {final[2]} threads")

    failures = []
    if total[MISMATCHES]:
        failures.append(f"{total[MISMATCHES]} echoes differ from what was sent")
    if total[ROUND_TRIPS] == 0:
        failures.append("no round trip at all")
    if stranded:
        failures.append(f"clients {stranded} never got through again after a broken connection")
    if samples:
        # Descriptors and threads of a server that serves 16 clients at
        # once: the same bound at every sample, whatever came before.
        first_fds, first_threads = samples[0][3], samples[0][4]
        grown = [s for s in samples if s[3] > first_fds + 4 * INSTANCES or s[4] > first_threads + 2]
        if grown:
            failures.append(f"the server's descriptors or threads grew: {grown[-1]}")
    for index in stranded:
        base = index * SLOTS
        print(f"  client {index}: last round trip {stats[base + LAST_OK] / 1000 - started:.1f} s "
              f"into the run, {stats[base + ROUND_TRIPS]} round trips, "
              f"{stats[base + FAILED_CONNECTS]} opens away or busy, {stats[base + BROKEN]} broken")
    for failure in failures:
        print(f"soak: FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
