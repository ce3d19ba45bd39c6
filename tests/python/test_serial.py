# SPDX-License-Identifier: MIT
"""zqdevice over libzq_device on serial scanners: zq_virtual_scanner on a pseudo-terminal
answers every command and sends the barcodes the test writes to it."""

import errno
import gc
import os
import re
import threading
import time
import weakref

import pytest

import zqdevice
from conftest import DEADLINE, ROUND_TRIPS


def test_list_gives_info_records_of_both_kinds():
    found = zqdevice.list()
    assert all(isinstance(i, zqdevice.Info) for i in found)
    assert all(i.kind in ("hidpos", "serial") and i.path.startswith("/dev/") for i in found)


def test_library_version_needs_no_handle_and_matches_the_soname():
    version = zqdevice.library_version()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    assert zqdevice.SONAME == "libzq_device.so." + version.split(".")[0]


def test_device_is_a_context_manager_that_closes_once(scanner):
    with zqdevice.open_serial(scanner.path) as dev:
        assert not dev.closed
        assert dev.get_path() == scanner.path
        info = dev.info()
        assert (info.kind, info.path) == ("serial", scanner.path)
        # libzq_device's own version, the one its SONAME carries the major of.
        assert dev.get_version() == zqdevice.library_version() + "[0]"
    assert dev.closed
    dev.close()  # again: nothing happens
    with pytest.raises(zqdevice.Error) as caught:
        dev.get_beep_volume()
    assert caught.value.errno == errno.ESHUTDOWN


@pytest.mark.parametrize("setter,getter,value,expected", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_setting_reads_back_as_written(scanner, setter, getter, value, expected):
    with zqdevice.open_serial(scanner.path) as dev:
        getattr(dev, setter)(value)
        assert getattr(dev, getter)() == expected


def test_raw_parameter_reads_back_as_written(scanner):
    with zqdevice.open_serial(scanner.path) as dev:
        dev.cmd_set_process(0x1003, bytes([0x01, 0x2C]))
        assert int.from_bytes(dev.cmd_get_process(0x1003), "little") == 300
        dev.cmd_set_process(b"\x08\x01", b"data")
        assert dev.cmd_get_process(b"\x08\x01") == b"data"


def test_barcodes_come_through_the_iterator_in_order(scanner):
    with zqdevice.open_serial(scanner.path) as dev:
        scanner.send("one", "two", "three")
        got = [b for _, b in zip(range(3), dev.barcodes(timeout=DEADLINE))]
    assert got == [zqdevice.Barcode(3, b"one"), zqdevice.Barcode(3, b"two"), zqdevice.Barcode(3, b"three")]


def test_iterator_ends_when_the_device_closes(scanner):
    dev = zqdevice.open_serial(scanner.path)
    closer = threading.Timer(0.2, dev.close)
    closer.start()
    assert list(dev.barcodes()) == []  # no time-out: only the close ends it
    closer.join()


def test_barcodes_and_states_come_to_the_callbacks(scanner):
    heard = []
    done = threading.Event()

    def on_barcode(device, barcode):
        heard.append((device, barcode))
        if len(heard) == 2:
            done.set()

    states = []
    with zqdevice.open_serial(
        scanner.path, on_barcode=on_barcode, on_state=lambda d, s: states.append(s)
    ) as dev:
        assert states == [1]  # the open's own report, before it returned
        scanner.send("first", "second")
        assert done.wait(DEADLINE)
        with pytest.raises(RuntimeError):
            dev.read_barcode(0)  # a callback was given: nothing is queued
    assert heard == [(dev, zqdevice.Barcode(3, b"first")), (dev, zqdevice.Barcode(3, b"second"))]
    assert states == [1, 0]


def test_callback_issues_commands_and_closes_its_own_device(scanner):
    answers = []
    closed = threading.Event()

    def on_barcode(device, barcode):
        answers.append(device.get_beep_volume())
        device.close()
        closed.set()

    dev = zqdevice.open_serial(scanner.path, on_barcode=on_barcode)
    dev.set_beep_volume(77)
    scanner.send("x")
    assert closed.wait(DEADLINE)
    dev.close()  # waits for nothing: closed already
    assert answers == [77] and dev.closed


def library_threads():
    """How many of this process's threads are the library's (named zq_...)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except OSError:
            pass  # ended meanwhile
    return sum(name.startswith("zq_") for name in names)


def test_close_from_the_opens_own_report_closes_it_once_the_open_returns(scanner):
    states = []

    def on_state(device, state):
        states.append(state)
        if state == 1:
            device.close()  # the library refuses a close here; the open closes it after

    before = library_threads()
    dev = zqdevice.open_serial(scanner.path, on_state=on_state)
    assert dev.closed and states == [1]
    # The library's handle is closed too, not left running (a joined thread may linger in
    # /proc for a moment).
    deadline = time.monotonic() + DEADLINE
    while library_threads() != before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert library_threads() == before


def test_last_reference_dropped_on_the_callback_thread_closes_it(scanner):
    in_callback = threading.Event()
    dropped = threading.Event()
    states = []
    closed = threading.Event()

    def on_barcode(device, barcode):
        in_callback.set()
        dropped.wait(DEADLINE)  # the caller lets go of its reference meanwhile

    def on_state(device, state):
        states.append(state)
        if state == 0:
            closed.set()

    dev = zqdevice.open_serial(scanner.path, on_barcode=on_barcode, on_state=on_state)
    freed = threading.Event()
    gone = weakref.ref(dev, lambda _: freed.set())
    scanner.send("last")
    assert in_callback.wait(DEADLINE)
    del dev
    gc.collect()
    assert gone() is not None  # the callback still holds it
    dropped.set()
    # Its finalizer runs on the callback thread and closes the handle from its own callback.
    assert closed.wait(DEADLINE)
    assert freed.wait(DEADLINE)
    assert states == [1, 0]


def test_close_waits_for_commands_under_way_on_other_threads(scanner):
    dev = zqdevice.open_serial(scanner.path)
    outcomes = []
    started = threading.Barrier(5)

    def ask():
        started.wait()
        for _ in range(50):
            try:
                outcomes.append(dev.get_beep_volume())
            except zqdevice.Error as e:
                outcomes.append(e.errno)

    threads = [threading.Thread(target=ask) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    dev.close()
    for t in threads:
        t.join(DEADLINE)
    assert not any(t.is_alive() for t in threads)
    # Each call either got its answer or was refused; none ran on a freed handle.
    assert len(outcomes) == 200
    assert set(outcomes) <= {0, errno.ESHUTDOWN, errno.ECANCELED}
    assert outcomes[-1] == errno.ESHUTDOWN


def test_open_serial_of_a_missing_node_raises_enoent():
    with pytest.raises(zqdevice.Error) as caught:
        zqdevice.open_serial("/dev/no-such-scanner")
    assert isinstance(caught.value, OSError)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.strerror == zqdevice.strerror(errno.ENOENT)
    assert caught.value.filename == "/dev/no-such-scanner"


def test_a_system_error_carries_the_system_text():
    # A directory is no serial port: the library passes on the system's EISDIR.
    with pytest.raises(zqdevice.Error) as caught:
        zqdevice.open_serial("/")
    assert caught.value.errno == errno.EISDIR
    assert caught.value.strerror == "EISDIR: is a directory" == zqdevice.strerror(errno.EISDIR)
    assert "EISDIR: is a directory" in str(caught.value)


@pytest.mark.parametrize(
    "settings", [{"data_bits": 9}, {"parity": "X"}, {"stop_bits": 3}, {"flow": 5}, {"baud": 0}]
)
def test_line_settings_the_library_refuses_raise_einval(scanner, settings):
    with pytest.raises(zqdevice.Error) as caught:
        zqdevice.open_serial(scanner.path, **settings)
    assert caught.value.errno == errno.EINVAL
    assert caught.value.strerror == zqdevice.strerror(errno.EINVAL)


def test_command_without_an_answer_raises_etimedout():
    master, slave = os.openpty()  # a line with nothing behind it
    try:
        with zqdevice.open_serial(os.ttyname(slave)) as dev:
            with pytest.raises(zqdevice.Error) as caught:
                dev.get_beep_volume()
        assert caught.value.errno == errno.ETIMEDOUT
        assert caught.value.strerror.startswith("ETIMEDOUT")
    finally:
        os.close(master)
        os.close(slave)
