"""What the tests share: unique pipe names and the C++ tool in another process.

CTest passes the tool's path in QUILLRUN_TOOL and the C library's in
QUILLRUN_C_LIBRARY.
"""

import itertools
import os
import selectors
import subprocess

import pytest

# Generous: only a hang reaches it.
WAIT_SECONDS = 60

_counter = itertools.count()


@pytest.fixture
def pipe_name():
    return f"quillrun-py-{os.getpid()}-{next(_counter)}"


@pytest.fixture
def tool():
    path = os.environ.get("QUILLRUN_TOOL")
    if not path:
        pytest.skip("QUILLRUN_TOOL names no quillrun tool")
    return path


def read_line(process, deadline=WAIT_SECONDS):
    """The process's next line of output, waiting at most `deadline` seconds for it."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(deadline):
            raise TimeoutError(f"no output from {process.args} in {deadline} s")
    return process.stdout.readline()


class Serve:
    """`quillrun serve NAME ...` in another process, listening once started."""

    def __init__(self, tool, name, *options):
        self.process = subprocess.Popen(
            [tool, "serve", name, *options], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        self.lines = []
        while True:
            line = read_line(self.process)
            if not line:
                raise RuntimeError(f"quillrun serve ended before it listened: {self.lines}")
            self.lines.append(line.rstrip("\n"))
            if line.startswith("listening"):
                return

    def finish(self):
        """Waits for the server to end by itself (--clients) and returns its status."""
        output, _ = self.process.communicate(timeout=WAIT_SECONDS)
        self.lines.extend(output.splitlines())
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate(timeout=WAIT_SECONDS)


@pytest.fixture
def serve(tool):
    """Starts servers for a test and kills any still running at its end."""
    started = []

    def start(name, *options):
        server = Serve(tool, name, *options)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()
