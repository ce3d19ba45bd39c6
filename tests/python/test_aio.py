# SPDX-License-Identifier: MIT
"""zqdevice.aio on serial scanners: the driven context on an asyncio loop, against
zq_virtual_scanner on pseudo-terminals. Each test runs its own loop with asyncio.run."""

import asyncio
import errno
import gc
import re
import threading

import pytest

import zqdevice
import zqdevice.aio as aio
from conftest import DEADLINE, ROOT, ROUND_TRIPS, VirtualScanner
from test_arguments import NUMBERS
from test_serial import library_threads


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 6 * DEADLINE))


@pytest.fixture
def silent_scanner(request):
    """A virtual serial scanner that leaves the commands named by the test's parameter
    (zq_virtual_scanner --silent) unanswered."""
    s = VirtualScanner("--interval", "0", "--silent", request.param)
    yield s
    s.stop()


def test_the_binding_knows_every_function_and_command_number_of_the_header():
    header = (ROOT / "include" / "zq_device.h").read_text()
    functions = set(re.findall(r"ZQ_API\b[^;]*?\b(zqd_\w+)\s*\(", header))
    assert "zqd_submit" in functions and "zqd_context_dispatch" in functions
    assert functions == set(zqdevice._PROTOTYPES)
    block = re.search(r"enum \{\s*(ZQD_CMD_\w+ = 1,.*?)\};", header, re.S).group(1)
    names = re.findall(r"ZQD_CMD_(\w+)", block)
    assert names[-1] == "COUNT_"
    assert {n.lower(): i for i, n in enumerate(names[:-1], start=1)} == zqdevice._commands()


def test_barcodes_come_through_async_for_in_order(scanner):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            assert dev.connected and not dev.closed
            assert dev.get_path() == scanner.path
            scanner.send("one", "two", "three")
            got = []
            async for barcode in dev.barcodes(timeout=DEADLINE):
                got.append(barcode)
                if len(got) == 3:
                    break
            # Nothing more came: the iterator ends at its time-out.
            assert [b async for b in dev.barcodes(timeout=0.2)] == []
            return got

    assert run(main()) == [
        zqdevice.Barcode(3, b"one"),
        zqdevice.Barcode(3, b"two"),
        zqdevice.Barcode(3, b"three"),
    ]


def test_read_barcode_waits_polls_and_ends_at_the_close(scanner):
    async def main():
        dev = await aio.open_serial(scanner.path)
        assert await dev.read_barcode(0) is None  # nothing queued: at once
        scanner.send("late")
        first = await dev.read_barcode(DEADLINE)

        async def close_later():
            await asyncio.sleep(0.2)
            await dev.close()

        closer = asyncio.ensure_future(close_later())
        rest = [b async for b in dev.barcodes()]  # no time-out: only the close ends it
        await closer
        return first, rest, await dev.read_barcode(), dev.closed

    assert run(main()) == (zqdevice.Barcode(3, b"late"), [], None, True)



@pytest.mark.parametrize(
    "setter,getter,value,expected", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS]
)
def test_awaited_setting_reads_back_as_written(scanner, setter, getter, value, expected):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            await getattr(dev, setter)(value)
            return await getattr(dev, getter)()

    assert run(main()) == expected


def test_awaited_raw_parameter_and_version_read_back(scanner):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            await dev.cmd_set_process(0x1003, bytes([0x01, 0x2C]))
            number = int.from_bytes(await dev.cmd_get_process(0x1003), "little")
            await dev.cmd_set_process(b"\x08\x01", b"data")
            data = await dev.cmd_get_process(b"\x08\x01", length=3)  # cut to the length
            return number, data, await dev.get_version()

    assert run(main()) == (300, b"dat", zqdevice.library_version() + "[0]")


def test_actions_complete_and_the_information_is_the_synchronous_apis(scanner):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            for action in (
                dev.decode_start(),
                dev.decode_stop(),
                dev.no_time_decode_start(),
                dev.scan_sw(1),
                dev.cmd_setcode_sw(1),
                dev.play_beep(1),
                dev.reset(),
                dev.cmd_set_process(0x1003, b"\x00\x05", wait_ack=False),
            ):
                assert await action is None
            raw = await dev.cmd_get_process(0x1003)
            return raw, await dev.get_version_info(), await dev.get_all_product_info(length=8)

    raw, version_info, product_info = run(main())
    assert int.from_bytes(raw, "little") == 5  # the set without waiting went out too
    with zqdevice.open_serial(scanner.path) as dev:
        assert version_info == dev.get_version_info() and len(version_info) > 0
        assert product_info == dev.get_all_product_info(8) and len(product_info) == 8


def test_the_synchronous_api_sees_what_the_asynchronous_one_saved(tmp_path):
    # Saved settings survive the port's next open, by the other API.
    s = VirtualScanner("--interval", "0", "--state", str(tmp_path / "state"))
    try:

        async def main():
            async with aio.open_serial(s.path) as dev:
                await dev.set_beep_volume(61, save=True)
                await dev.set_suffix(b"\r\n", save=True)

        run(main())
        with zqdevice.open_serial(s.path) as dev:
            assert (dev.get_beep_volume(), dev.get_suffix()) == (61, b"\r\n")
    finally:
        s.stop()


# The commands the scanner leaves unanswered, a call that sends one, and a call it answers.
SILENT = [
    ("get", lambda dev: dev.get_beep_volume(), lambda dev: dev.set_en_prefix(1)),
    ("get", lambda dev: dev.get_prefix(), lambda dev: dev.set_en_prefix(1)),
    ("set", lambda dev: dev.set_beep_volume(5), lambda dev: dev.get_beep_volume()),
    ("decode-start", lambda dev: dev.decode_start(), lambda dev: dev.get_beep_volume()),
]


@pytest.mark.parametrize(
    "silent_scanner,call,answered",
    SILENT,
    indirect=["silent_scanner"],
    ids=["get", "get-bytes", "set", "decode-start"],
)
def test_an_unanswered_command_raises_etimedout_while_the_loop_runs_on(
    silent_scanner, call, answered
):
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        async with aio.open_serial(silent_scanner.path) as dev:
            dev.set_timeouts(ack=0.3, reply=0.3)
            beat = asyncio.ensure_future(ticker())
            with pytest.raises(zqdevice.Error) as caught:
                await call(dev)
            beat.cancel()
            await answered(dev)  # the device still works after the time-out
        return caught.value, ticks

    error, ticks = run(main())
    assert error.errno == errno.ETIMEDOUT
    assert error.strerror == zqdevice.strerror(errno.ETIMEDOUT)
    assert ticks > 0  # the loop ran other tasks while the command waited


@pytest.mark.parametrize("silent_scanner", ["get"], indirect=True)
def test_set_timeouts_sets_how_long_a_command_waits(silent_scanner):
    async def main():
        async with aio.open_serial(silent_scanner.path) as dev:
            dev.set_timeouts(reply=5)  # longer than the 1 s default: wait_for ends it first
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(dev.get_beep_volume(), 2)
            dev.set_timeouts(ack=None, reply=0.2)
            with pytest.raises(zqdevice.Error) as caught:
                await asyncio.wait_for(dev.get_beep_volume(), 2)
            return caught.value.errno

    assert run(main()) == errno.ETIMEDOUT


@pytest.mark.parametrize(
    "settings,error",
    [
        ({"ack": 0}, ValueError),
        ({"reply": -1}, ValueError),
        ({"ack": float("nan")}, ValueError),
        ({"reply": 2**32}, ValueError),
        ({"ack": "1"}, TypeError),
    ],
    ids=lambda v: repr(v)[:30],
)
def test_set_timeouts_refuses_what_is_no_time_out_in_both_apis(scanner, settings, error):
    with zqdevice.open_serial(scanner.path) as dev:
        with pytest.raises(error):
            dev.set_timeouts(**settings)

    async def main():
        async with aio.open_serial(scanner.path) as dev:
            with pytest.raises(error):
                dev.set_timeouts(**settings)

    run(main())


@pytest.mark.parametrize("silent_scanner", ["decode-start"], indirect=True)
def test_cancelling_the_awaiting_task_cancels_the_command_sent_or_queued(silent_scanner):
    async def main():
        async with aio.open_serial(silent_scanner.path) as dev:
            # Without the cancels the line would be held for the whole minute.
            dev.set_timeouts(ack=60)
            sent = asyncio.ensure_future(dev.decode_start())  # never answered
            queued = asyncio.ensure_future(dev.set_beep_volume(99))  # waits behind it
            await asyncio.sleep(0.3)
            assert not sent.done() and not queued.done()
            queued.cancel()
            sent.cancel()
            for task in (queued, sent):
                with pytest.raises(asyncio.CancelledError):
                    await task
            # asyncio.wait_for's time-out cancels the same way.
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(dev.decode_start(), 0.3)
            # The line is free again, and the queued set never reached the scanner.
            volume = await asyncio.wait_for(dev.get_beep_volume(), DEADLINE)
            await asyncio.wait_for(dev.set_beep_volume(7), DEADLINE)
            return volume, await dev.get_beep_volume()

    assert run(main()) == (0, 7)


@pytest.mark.parametrize("silent_scanner", ["get"], indirect=True)
def test_close_fails_commands_under_way_with_ecanceled_and_refuses_later_ones(silent_scanner):
    async def main():
        dev = await aio.open_serial(silent_scanner.path)
        dev.set_timeouts(reply=60)
        waiting = asyncio.ensure_future(dev.get_beep_volume())
        iterating = asyncio.ensure_future(dev.read_barcode())
        await asyncio.sleep(0.2)
        await dev.close()
        await dev.close()  # again: nothing happens
        results = await asyncio.gather(waiting, iterating, return_exceptions=True)
        with pytest.raises(zqdevice.Error) as after:
            await dev.get_beep_volume()
        return results, after.value.errno

    (waited, barcode), after = run(main())
    assert isinstance(waited, zqdevice.Error) and waited.errno == errno.ECANCELED
    assert barcode is None
    assert after == errno.ESHUTDOWN


def test_two_scanners_concurrently_on_one_loop_with_no_library_thread():
    scanners = [VirtualScanner("--interval", "0") for _ in range(2)]
    try:
        before = library_threads()

        async def drive(s, n):
            async with aio.open_serial(s.path) as dev:
                await dev.set_beep_volume(10 + n)
                await dev.decode_start()
                s.send(f"scanner-{n}-a", f"scanner-{n}-b")
                barcodes = []
                async for barcode in dev.barcodes(timeout=DEADLINE):
                    barcodes.append(barcode.text)
                    if len(barcodes) == 2:
                        break
                volume, threads = await dev.get_beep_volume(), library_threads()
                return volume, barcodes, threads, len(aio._contexts)

        async def main():
            return await asyncio.gather(*(drive(s, n) for n, s in enumerate(scanners)))

        results = run(main())
    finally:
        for s in scanners:
            s.stop()
    for n, (volume, barcodes, threads, contexts) in enumerate(results):
        assert volume == 10 + n
        assert barcodes == [f"scanner-{n}-a", f"scanner-{n}-b"]
        assert threads <= before  # the driven context starts none
        assert contexts == 1  # both devices on the loop's one context
    assert aio._contexts == {}  # freed with the last device


def test_callbacks_run_on_the_loop_after_the_library_reports(scanner):
    async def main():
        loop_thread = threading.get_ident()
        heard = []
        got = asyncio.Event()

        def on_barcode(device, barcode):
            heard.append(("barcode", device, barcode, threading.get_ident()))
            got.set()

        def on_state(device, state):
            heard.append(("state", device, state, threading.get_ident()))

        async with aio.open_serial(scanner.path, on_barcode=on_barcode, on_state=on_state) as dev:
            with pytest.raises(RuntimeError):
                dev.read_barcode()  # a callback was given: nothing is queued
            scanner.send("cb")
            await asyncio.wait_for(got.wait(), DEADLINE)
        await asyncio.sleep(0)  # the last state's callback
        return heard, dev, loop_thread

    heard, dev, loop_thread = run(main())
    assert heard == [
        ("state", dev, 1, loop_thread),
        ("barcode", dev, zqdevice.Barcode(3, b"cb"), loop_thread),
        ("state", dev, 0, loop_thread),
    ]


def test_a_device_is_used_from_its_loops_thread_only(scanner):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            outcome = []

            def elsewhere():
                try:
                    dev.set_timeouts(ack=1)
                except RuntimeError as e:
                    outcome.append(e)

            t = threading.Thread(target=elsewhere)
            t.start()
            t.join(DEADLINE)
            return outcome

    assert len(run(main())) == 1


def test_a_dropped_device_is_closed_by_its_finalizer(scanner):
    async def main():
        dev = await aio.open_serial(scanner.path)
        with pytest.raises(zqdevice.Error) as busy:
            await aio.open_serial(scanner.path)  # the port is taken exclusively
        del dev
        gc.collect()
        await asyncio.sleep(0.1)  # the close runs on the loop
        async with aio.open_serial(scanner.path) as again:
            return busy.value.errno, await again.get_beep_volume()

    assert run(main()) == (errno.EBUSY, 0)


def test_opens_raise_the_errors_of_the_synchronous_api(scanner):
    async def main():
        with pytest.raises(zqdevice.Error) as missing:
            await aio.open_serial("/dev/no-such-scanner")
        with pytest.raises(zqdevice.ArgumentError):
            await aio.open_serial(scanner.path, data_bits=9)  # refused by the library
        with pytest.raises(TypeError):
            aio.open_serial(scanner.path, baud=9600.0)  # at the call
        with pytest.raises(ValueError):
            aio.open_serial(scanner.path + "\0junk")
        assert aio._contexts == {}  # a failed open leaves no context behind
        return missing.value

    missing = run(main())
    assert missing.errno == errno.ENOENT and missing.filename == "/dev/no-such-scanner"


@pytest.mark.parametrize(
    "method,args,error", NUMBERS, ids=[f"{m}{a!r}"[:40] for m, a, _ in NUMBERS]
)
def test_a_bad_argument_is_refused_as_the_synchronous_api_refuses_it(scanner, method, args, error):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            await dev.set_prefix(b"keep")
            with pytest.raises(error) as caught:
                await getattr(dev, method)(*args)
            return caught.value, await dev.get_prefix(), await dev.get_beep_volume()

    refused, prefix, volume = run(main())
    if error is ValueError:
        assert isinstance(refused, zqdevice.ArgumentError) and refused.errno == errno.EINVAL
    assert (prefix, volume) == (b"keep", 0)  # nothing was sent


def test_a_prefix_the_library_refuses_raises_argumenterror(scanner):
    async def main():
        async with aio.open_serial(scanner.path) as dev:
            with pytest.raises(zqdevice.ArgumentError) as caught:
                await dev.set_prefix(b"x" * 126)  # the binding takes it, the library does not
            with pytest.raises(ValueError):
                dev.set_timeouts(ack=0)
            with pytest.raises(TypeError):
                dev.barcodes("1")
            return caught.value.errno

    assert run(main()) == errno.EINVAL
