"""Every way a call fails reaches Python as PipeError, with the library's code and text."""

import errno
import os
import pickle

import pytest

import quillrun


def test_a_missing_pipe_is_code_2_and_no_pipe(pipe_name):
    with quillrun.Client(pipe_name + "-nobody") as client:
        with pytest.raises(quillrun.PipeError) as raised:
            client.connect()
        assert client.state == quillrun.State.IDLE
        assert client.try_connect() is False  # no error: it only tries
    error = raised.value
    assert isinstance(error, OSError)
    assert error.code == 2 and error.pipe_exists is False
    assert (error.errno, error.winerror) == (errno.ENOENT, 2)
    assert str(error) == (
        f"Error connecting to pipe  \\\\.\\pipe\\{pipe_name}-nobody. Internal error: 0X2")
    copy = pickle.loads(pickle.dumps(error))
    assert (str(copy), copy.code, copy.pipe_exists) == (str(error), 2, False)


def test_a_server_name_that_is_not_this_machine_is_code_53(pipe_name):
    with quillrun.Client(pipe_name, server="elsewhere") as client:
        with pytest.raises(quillrun.PipeError) as raised:
            client.connect()
    assert raised.value.code == 53 and raised.value.pipe_exists is True


def test_a_pipe_that_cannot_be_created_fails_in_the_constructor():
    with pytest.raises(quillrun.PipeError) as raised:
        quillrun.Server("x" * 300)
    assert raised.value.code != 0 and raised.value.pipe_exists is True
    assert str(raised.value).startswith("Error creating named pipe \\\\.\\pipe\\xxx")


@pytest.mark.parametrize("make", [
    lambda name: quillrun.Client(name),
    lambda name: quillrun.Client("fine", server=name),
    lambda name: quillrun.Server(name),
])
@pytest.mark.parametrize("name", [b"bad-\xff", "lone-\udc80", b"cut-\xe2\x82"])
def test_names_that_are_not_utf8_are_code_1113(make, name):
    with pytest.raises(quillrun.PipeError) as raised:
        make(name)
    assert raised.value.code == 1113 and "not valid UTF-8" in str(raised.value)


@pytest.mark.parametrize("make", [
    lambda: quillrun.Client("a\0b"), lambda: quillrun.Client("a", server="b\0"),
    lambda: quillrun.Server("a\0b"),
])
def test_names_with_a_nul_are_refused_before_the_library(make):
    with pytest.raises(ValueError, match="NUL"):
        make()


def test_names_of_another_type_are_refused():
    with pytest.raises(TypeError):
        quillrun.Client(42)


def test_a_read_after_the_server_let_go_fails_and_the_endpoint_is_failed(pipe_name, serve):
    server = serve(pipe_name, "--clients", "1", "--reply", "none")
    with quillrun.Client(pipe_name) as client:
        client.connect()
        server.stop()
        with pytest.raises(quillrun.PipeError) as raised:
            client.read()
        assert client.state == quillrun.State.FAILED
        with pytest.raises(quillrun.PipeError) as written:
            client.write(b"to nobody")
    assert raised.value.code != 0 and str(raised.value).startswith("Error reading from pipe")
    assert written.value.code != 0 and str(written.value).startswith("Error writing to pipe")


def test_calls_after_the_endpoint_is_deleted_are_code_87(pipe_name):
    client = quillrun.Client(pipe_name)
    with client:
        pass
    assert client.state == -1
    for call in (client.connect, client.try_connect, client.disconnect, client.close,
                 client.read, lambda: client.write(b"x")):
        with pytest.raises(quillrun.PipeError) as raised:
            call()
        assert raised.value.code == 87 and "NULL" in str(raised.value)
    client.delete()  # again: nothing


def test_limits_that_are_no_c_int_are_refused():
    with pytest.raises(OverflowError):
        quillrun.Server("never-made", max_message_size=2**31)


@pytest.mark.parametrize("code, posix", [
    (2, errno.ENOENT), (5, errno.EACCES), (109, errno.EPIPE), (232, errno.EPIPE),
    (231, errno.EBUSY), (995, errno.ECANCELED), (230, None)])
def test_errno_is_the_posix_code_and_winerror_the_systems(code, posix):
    error = quillrun.PipeError("the library's text", code)
    assert (error.errno, error.winerror, error.code) == (posix, code, code)
    assert str(error) == "the library's text"
    if posix is not None:
        assert os.strerror(error.errno)


def test_a_timeout_is_a_pipe_error_and_a_timeout_error_with_code_995():
    error = quillrun.Timeout("read timed out")
    assert isinstance(error, quillrun.PipeError) and isinstance(error, TimeoutError)
    assert (error.code, error.errno) == (995, errno.ECANCELED)
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is quillrun.Timeout and copy.code == 995


def test_a_state_prints_its_name_and_compares_as_its_number(pipe_name):
    with quillrun.Client(pipe_name) as client:
        assert str(client.state) == "State.IDLE" and client.state == 0
        assert isinstance(client.state, quillrun.State)
    assert f"{quillrun.State.OPENED:d}" == "7"


@pytest.mark.parametrize("message, named", [("text", "not str"), (5, "not int"),
                                            (None, "not NoneType"), ([1, 2], "not list")])
def test_writing_what_is_no_bytes_is_a_type_error_naming_the_type(pipe_name, message, named):
    with quillrun.Client(pipe_name) as client:
        with pytest.raises(TypeError, match=named):
            client.write(message)


def test_the_loaded_library_says_its_version():
    assert ".".join(map(str, quillrun.library_version())) == quillrun.__version__
