"""A host of the installed quillrun package alone: prints the versions,
connects to `quillrun serve NAME`, times out a read that the echo server
does not answer, checks one echo, then opens a pipe that does not exist and
expects ENOENT. Exit status 0 when all went as they should."""

import errno
import os
import sys

import quillrun


def main(name: str) -> int:
    here = os.path.dirname(quillrun.__file__)
    print(f"python host: quillrun {quillrun.__version__} from {here}, library "
          + ".".join(map(str, quillrun.library_version())))
    typed = os.path.exists(os.path.join(here, "py.typed"))
    with quillrun.Client(name, timeout=60) as client:
        client.connect()
        try:
            client.read(timeout=0.2)  # the echo server says nothing unasked
            timed_out = False
        except quillrun.Timeout as error:
            timed_out = error.code == 995
        message = b"hello from a Python host"
        client.write(message)
        echoed = client.read() == message
    try:
        quillrun.Client(name + "-nobody").connect()
        missing = False
    except quillrun.PipeError as error:
        missing = error.errno == errno.ENOENT and error.winerror == 2
    print(f"python host: typed {typed}, timeout {timed_out}, echo {echoed}, missing {missing}")
    return 0 if typed and timed_out and echoed and missing else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
