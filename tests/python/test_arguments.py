# SPDX-License-Identifier: MIT
"""zqdevice refuses arguments of the wrong type (TypeError) or value (ValueError, which is
also an Error with errno EINVAL) before anything reaches the scanner, instead of guessing
what they mean."""

import errno
import math

import pytest

import zqdevice
from conftest import DEADLINE

NAN, INF = math.nan, math.inf


@pytest.fixture
def dev(scanner):
    with zqdevice.open_serial(scanner.path) as d:
        d.set_prefix(b"keep")
        yield d


# method, arguments: each an int, float, None or other object where bytes (or a str) are
# expected. bytes(5) would be five NUL bytes, bytes(10**10) ten gigabytes.
NOT_BYTES = [
    ("set_prefix", (5,)),
    ("set_prefix", (10**10,)),
    ("set_suffix", (1.5,)),
    ("set_prefix", (None,)),
    ("set_prefix", ([0x41, 0x42],)),
    ("cmd_set_process", (0x0800, 5)),
    ("cmd_set_process", (0x0800, 10**10)),
    ("cmd_set_process", ("0800", b"AB")),
    ("cmd_set_process", (8.0, b"AB")),
    ("cmd_get_process", ("0800",)),
    ("cmd_get_process", (None,)),
]


@pytest.mark.parametrize("method,args", NOT_BYTES, ids=[f"{m}{a!r}"[:40] for m, a in NOT_BYTES])
def test_a_value_that_is_not_bytes_raises_typeerror_and_sends_nothing(dev, method, args):
    with pytest.raises(TypeError):
        getattr(dev, method)(*args)
    assert dev.get_prefix() == b"keep"


# Every bytes-like object is taken as its bytes; a str as UTF-8.
BYTES_LIKE = [b"AB", bytearray(b"AB"), memoryview(b"xABx")[1:3], "AB"]


@pytest.mark.parametrize("data", BYTES_LIKE, ids=lambda d: type(d).__name__)
def test_bytes_like_arguments_are_sent_as_their_bytes(dev, data):
    dev.set_prefix(data)
    assert dev.get_prefix() == b"AB"
    dev.cmd_set_process(memoryview(b"\x08\x01"), data)
    assert dev.cmd_get_process(bytearray(b"\x08\x01")) == b"AB"


# method, arguments: a number of the wrong type (TypeError) or out of range (ValueError).
NUMBERS = [
    ("set_beep_volume", ("5",), TypeError),
    ("set_beep_volume", (5.0,), TypeError),
    ("set_beep_volume", (None,), TypeError),
    ("set_beep_volume", (5, "no"), TypeError),  # "no" would be true: saved for good
    ("set_beep_volume", (5, None), TypeError),
    ("set_trigger_mode", (2**31,), ValueError),
    ("set_light_state", (-1,), ValueError),
    ("set_beep_volume", (256,), ValueError),
    ("set_once_scan_time", (2**16,), ValueError),
    ("set_heartbeat_gap_time", (2**32,), ValueError),
    ("set_prefix", (b"",), ValueError),
    ("set_prefix", (b"x" * 256,), ValueError),
    ("get_prefix", (0,), ValueError),
    ("get_prefix", (1.0,), TypeError),
    ("get_version_info", (2**16,), ValueError),
    ("cmd_set_process", (0x10000, b"AB"), ValueError),
    ("cmd_set_process", (b"\x08", b"AB"), ValueError),
    ("cmd_set_process", (0x0800, b"AB", False, "yes"), TypeError),
    ("cmd_get_process", (0x0800, 0), ValueError),
    ("play_beep", (2**31,), ValueError),
    ("scan_sw", (256,), ValueError),
]


@pytest.mark.parametrize(
    "method,args,error", NUMBERS, ids=[f"{m}{a!r}"[:40] for m, a, _ in NUMBERS]
)
def test_a_bad_number_is_refused_before_anything_is_sent(dev, method, args, error):
    with pytest.raises(error) as caught:
        getattr(dev, method)(*args)
    if error is ValueError:
        assert isinstance(caught.value, zqdevice.Error) and caught.value.errno == errno.EINVAL
    assert dev.get_prefix() == b"keep"
    assert dev.get_beep_volume() == 0


@pytest.mark.parametrize("timeout,error", [
    (NAN, ValueError),
    (-1, ValueError),
    (-INF, ValueError),
    ("1", TypeError),
    (b"1", TypeError),
], ids=["nan", "negative", "minus-inf", "str", "bytes"])
def test_a_bad_timeout_is_refused_at_the_call(dev, timeout, error):
    with pytest.raises(error):
        dev.read_barcode(timeout)
    with pytest.raises(error):
        dev.barcodes(timeout)  # at the call, before the first barcode is asked for


@pytest.mark.parametrize("timeout", [INF, None, DEADLINE], ids=["inf", "none", "float"])
def test_a_good_timeout_waits_for_the_barcode(scanner, timeout):
    with zqdevice.open_serial(scanner.path) as d:
        scanner.send("ABC", "DEF")
        assert d.read_barcode(timeout) == zqdevice.Barcode(3, b"ABC")
        assert next(d.barcodes(timeout)) == zqdevice.Barcode(3, b"DEF")


# opener, path: a NUL inside a path would cut it short (ValueError); a path of the wrong
# type raises TypeError.
PATHS = [
    (zqdevice.open_serial, "{path}\0junk", ValueError),
    (zqdevice.open_serial, b"{path}\0junk", ValueError),
    (zqdevice.open_hidpos, "/dev/hidraw0\0junk", ValueError),
    (zqdevice.open_hidpos, "serial\0", ValueError),
    (zqdevice.open_serial, 5, TypeError),
    (zqdevice.open_serial, None, TypeError),
    (zqdevice.open_hidpos, 5, TypeError),
]


@pytest.mark.parametrize(
    "opener,path,error", PATHS, ids=[f"{o.__name__}-{p!r}"[:40] for o, p, _ in PATHS]
)
def test_a_bad_path_is_refused(scanner, opener, path, error):
    if isinstance(path, str):
        path = path.format(path=scanner.path)
    elif isinstance(path, bytes):
        path = path.replace(b"{path}", scanner.path.encode())
    with pytest.raises(error):
        opener(path)


@pytest.mark.parametrize("settings,error", [
    ({"baud": 9600.0}, TypeError),
    ({"baud": 2**32}, ValueError),
    ({"parity": b"N"}, TypeError),
    ({"parity": "NO"}, ValueError),
    ({"flow": "cts"}, ValueError),
    ({"flow": 1.0}, TypeError),
    ({"wake_ms": -1}, ValueError),
    ({"on_barcode": "print"}, TypeError),
    ({"on_state": 1}, TypeError),
], ids=lambda v: repr(v)[:30])
def test_bad_line_settings_and_callbacks_are_refused(scanner, settings, error):
    with pytest.raises(error):
        zqdevice.open_serial(scanner.path, **settings)


def test_strerror_takes_an_int_only():
    assert zqdevice.strerror(errno.ETIMEDOUT).startswith("ETIMEDOUT")
    with pytest.raises(TypeError):
        zqdevice.strerror("110")
    with pytest.raises(ValueError):
        zqdevice.strerror(2**32 + errno.ETIMEDOUT)
