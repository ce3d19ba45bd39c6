# SPDX-License-Identifier: MIT
"""zqdevice.aio: the scanners from an asyncio event loop, with no thread of the library's.

    import asyncio
    import zqdevice.aio

    async def main():
        async with zqdevice.aio.open_serial("/dev/ttyUSB0") as dev:
            await dev.set_beep_volume(50)
            await dev.decode_start()
            async for barcode in dev.barcodes(timeout=10):
                print(barcode.type, barcode.text)

    asyncio.run(main())

Each event loop has one libzq_device context in the driven mode, made when the loop's first
device opens and freed when its last one closes: its descriptor is watched with
loop.add_reader, and every callback of the library (barcodes, connection changes, the
completions of commands) runs inside zqd_context_dispatch on the loop's thread, between the
loop's other work. A device belongs to the loop it was opened on: use it from that loop's
thread only (another thread raises RuntimeError).

Every command is a coroutine method with the name and arguments of the synchronous
Device's (await dev.get_beep_volume(), await dev.set_prefix(b"pre", save=True), ...). It is
submitted with zqd_submit and resolves when the scanner has answered, so the loop never
waits for a scanner; commands of one device go out one at a time in the order they were
awaited, those of different devices at the same time. Results and failures are those of
the synchronous API: zqdevice.Error with the library's errno (ETIMEDOUT when the scanner
does not answer in time), ArgumentError for a refused argument. Cancelling the task that
awaits a command (asyncio.wait_for's time-out among others) cancels the command
(zqd_cancel): a frame not sent yet is not sent, and an answer that comes later is dropped.

Barcodes go to a queue read with `async for barcode in dev.barcodes(timeout)` and
`await dev.read_barcode(timeout)`, by default when no on_barcode is given (queue_barcodes
True keeps both). on_barcode(device, barcode) and on_state(device, state) are plain
functions, called on the loop soon after the library reports (never inside it), in order;
to await something there, start a task.

close() (or leaving `async with`) closes the device: commands still under way fail with
ECANCELED, barcode iterators end, on_state hears 0. A device dropped without close() is
closed by its finalizer on its loop.

Opening a serial scanner, and a HID-POS scanner that is not attached yet, returns at once;
opening an attached HID-POS scanner waits for the answer to its connection set-up (under a
second), as the synchronous open does.
"""

from __future__ import annotations

import asyncio
import ctypes
import errno as _errno
import itertools
import os
import sys
import threading
import traceback
import weakref
from typing import AsyncIterator, Awaitable, Callable, Optional, Union

from . import (
    _BUFFER,
    _commands,
    _CONTEXT_DRIVEN,
    _DECODE_CB,
    _DONE_CB,
    _STATE_CB,
    FLOW_NONE,
    Barcode,
    Error,
    _affix_arg,
    _as_bytes,
    _callback,
    _CRequest,
    _error,
    _flag,
    _hidpos_name,
    _int_in,
    _library,
    _number_arg,
    _param_id,
    _path,
    _save,
    _serial_params,
    _timeout,
    _timeout_ms,
)

__all__ = ["Device", "open_hidpos", "open_serial"]

_END = object()  # the end of a device's barcode queue


def _report(what: str) -> None:
    print(f"zqdevice.aio: exception in the {what} callback:", file=sys.stderr)
    traceback.print_exc()


# ---- the loop's context -------------------------------------------------------------------


class _LoopContext:
    """The driven context of one event loop, and its descriptor on the loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop):
        lib = _library()
        ctypes.set_errno(0)
        ptr = lib.zqd_context_new(_CONTEXT_DRIVEN)
        if not ptr:
            raise _error(ctypes.get_errno())
        self.loop = loop
        self.thread = threading.get_ident()
        self.ptr: Optional[int] = ptr
        self.devices = 0
        self.kicked = False
        self.fd = lib.zqd_context_get_fd(ptr)
        try:
            loop.add_reader(self.fd, self.dispatch)
        except BaseException:
            lib.zqd_context_free(ptr)
            raise

    def dispatch(self) -> None:
        """Runs what the context has ready; its callbacks run here."""
        self.kicked = False
        if self.ptr is None:
            return
        ctypes.set_errno(0)
        if _library().zqd_context_dispatch(self.ptr, 0) < 0:
            error = ctypes.get_errno()
            self.loop.call_exception_handler(
                {"message": "zqdevice.aio: zqd_context_dispatch failed", "exception": _error(error)}
            )

    def kick(self) -> None:
        """A dispatch soon: a call that may have made work (an open, a submit) asks for one."""
        if not self.kicked:
            self.kicked = True
            self.loop.call_soon(self.dispatch)

    def release(self) -> None:
        """A device of the context closed: the last one frees it."""
        self.devices -= 1
        if self.devices > 0:
            return
        if _contexts.get(self.loop) is self:
            del _contexts[self.loop]
        if not self.loop.is_closed():
            self.loop.remove_reader(self.fd)
        ptr, self.ptr = self.ptr, None
        if ptr is not None:
            _library().zqd_context_free(ptr)


_contexts: dict = {}  # event loop -> its _LoopContext while it has devices


def _context_for(loop: asyncio.AbstractEventLoop) -> _LoopContext:
    ctx = _contexts.get(loop)
    if ctx is None:
        ctx = _contexts[loop] = _LoopContext(loop)
    ctx.devices += 1
    return ctx


# ---- callbacks ----------------------------------------------------------------------------

# The open devices by the token their callbacks carry as user data, and the commands under
# way by the cookie their completion carries. The C callbacks are module objects, alive as
# long as the module: every pending completion finds its callback.
_handles: dict = {}
_tokens = itertools.count(1)
_pending: dict = {}  # cookie -> (future, finish)
_cookies = itertools.count(1)


@_DECODE_CB
def _on_decode(device, user, code_type, data, length):
    handle = _handles.get(user or 0)
    if handle is not None:
        try:
            raw = ctypes.string_at(data, length) if length > 0 else b""
            handle.barcode(Barcode(code_type, raw))
        except BaseException:
            _report("barcode")
    return 0


@_STATE_CB
def _on_state(device, user, state):
    handle = _handles.get(user or 0)
    if handle is not None:
        try:
            handle.state(int(state))
        except BaseException:
            _report("state")


@_DONE_CB
def _on_done(device, user, done):
    try:
        c = done.contents
        entry = _pending.pop(c.cookie or 0, None)
        if entry is None:
            return
        future, finish = entry
        if future.done():  # cancelled
            return
        data = ctypes.string_at(c.data, c.length) if c.data and c.length else b""
        try:
            outcome = finish(c.result, c.error, data)
        except Error as e:
            future.set_exception(e)
        else:
            future.set_result(outcome)
    except BaseException:
        _report("completion")


# How a completion becomes the command's result (or its exception).
def _status(result: int, error: int, data: bytes) -> None:
    if result < 0:
        raise _error(error)


def _number(result: int, error: int, data: bytes) -> int:
    # A value of 0xFFFFFFFF comes as -1 with no error.
    if result < 0 and not (result == -1 and error == 0):
        raise _error(error)
    return result & 0xFFFFFFFF


def _bytes(result: int, error: int, data: bytes) -> bytes:
    if result < 0:
        raise _error(error)
    return data[:result]


# ---- devices ------------------------------------------------------------------------------


class _Handle:
    """One libzq_device handle on a loop's context: its pointer, queue and callbacks."""

    def __init__(self, ctx: _LoopContext, on_barcode, on_state, queue_barcodes: bool):
        self.ctx = ctx
        self.ptr: Optional[int] = None
        self.path = ""
        self.closing = False
        self.connected = False
        self.on_barcode = on_barcode
        self.on_state = on_state
        self.queue: Optional[asyncio.Queue] = asyncio.Queue() if queue_barcodes else None
        self.device: Callable[[], Optional["Device"]] = lambda: None
        self.token = next(_tokens)

    # From the library, inside a dispatch (or an open or close) on the loop's thread.
    def barcode(self, barcode: Barcode) -> None:
        if self.queue is not None:
            self.queue.put_nowait(barcode)
        if self.on_barcode is not None:
            self.ctx.loop.call_soon(self._call_back, self.on_barcode, barcode)

    def state(self, state: int) -> None:
        self.connected = state == 1
        if self.on_state is not None:
            self.ctx.loop.call_soon(self._call_back, self.on_state, state)

    def _call_back(self, fn, argument) -> None:
        device = self.device()
        if device is None:
            return
        try:
            fn(device, argument)
        except Exception as e:
            self.ctx.loop.call_exception_handler(
                {"message": f"zqdevice.aio: exception in {fn!r}", "exception": e}
            )

    def live(self) -> int:
        """The pointer of the open handle, on the loop's thread; else raises."""
        if threading.get_ident() != self.ctx.thread:
            raise RuntimeError("a zqdevice.aio device is used from its event loop's thread only")
        if self.ptr is None or self.closing:
            raise _error(_errno.ESHUTDOWN)
        return self.ptr

    async def submit(self, request: _CRequest, finish):
        ptr = self.live()
        future = self.ctx.loop.create_future()
        cookie = next(_cookies)
        _pending[cookie] = (future, finish)
        ctypes.set_errno(0)
        ident = _library().zqd_submit(ptr, ctypes.byref(request), _on_done, cookie)
        if ident == 0:
            error = ctypes.get_errno()
            del _pending[cookie]
            raise _error(error)
        self.ctx.kick()
        try:
            return await future
        except asyncio.CancelledError:
            if future.cancelled() and self.ptr is not None:
                # Its completion (ECANCELED) finds the future done and is dropped; ENOENT
                # when it had ended meanwhile.
                _library().zqd_cancel(self.ptr, ident)
            raise

    def close(self) -> None:
        if self.closing:
            return
        self.closing = True
        ptr, self.ptr = self.ptr, None
        try:
            if ptr is not None:
                # Commands under way complete here (ECANCELED), and the last state comes.
                _library().zqd_close(ptr)
        finally:
            _handles.pop(self.token, None)
            if self.queue is not None:
                self.queue.put_nowait(_END)
            self.ctx.release()

    def close_soon(self) -> None:
        """Closes the handle on its loop (from a finalizer, which may run anywhere)."""
        if self.closing:
            return
        loop = self.ctx.loop
        if not loop.is_closed():
            try:
                loop.call_soon_threadsafe(self.close)
                return
            except RuntimeError:
                pass  # closed meanwhile: nobody dispatches any more
        self.close()


async def _next_barcode(q: asyncio.Queue, timeout: Optional[float]) -> Optional[Barcode]:
    if not q.empty():
        item = q.get_nowait()
    elif timeout == 0:
        return None
    else:
        try:
            item = await asyncio.wait_for(q.get(), timeout)
        except asyncio.TimeoutError:
            return None
    if item is _END:
        q.put_nowait(_END)  # for every other reader
        return None
    return item


class Device:
    """An open scanner on an event loop (from open_hidpos or open_serial); an asynchronous
    context manager that closes it. Every command is a coroutine; setters take save=True
    to store the setting permanently, numeric getters return the value as an unsigned
    32-bit number."""

    def __init__(self, handle: _Handle):
        self._h = handle
        handle.device = weakref.ref(self)

    async def __aenter__(self) -> "Device":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    def __del__(self):
        handle = getattr(self, "_h", None)
        if handle is not None:
            try:
                handle.close_soon()
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zqdevice.aio.Device {self._h.path!r} {state}>"

    async def close(self) -> None:
        """Closes the device; again is a no-op."""
        if not self._h.closing:
            self._h.live()  # on the loop's thread
        self._h.close()

    @property
    def closed(self) -> bool:
        return self._h.closing

    @property
    def connected(self) -> bool:
        """Whether the library last reported the scanner connected."""
        return self._h.connected

    @property
    def path(self) -> str:
        """The path (or serial number) the device was opened on."""
        return self._h.path

    def get_path(self) -> str:
        """The path the library has for the handle (zqd_get_path)."""
        ptr = self._h.live()
        buffer = ctypes.create_string_buffer(4096)
        ctypes.set_errno(0)
        n = _library().zqd_get_path(ptr, buffer, 4096)
        if n < 0:
            raise _error(ctypes.get_errno())
        if n >= 4096:
            buffer = ctypes.create_string_buffer(n + 1)
            _library().zqd_get_path(ptr, buffer, n + 1)
        return os.fsdecode(buffer.value)

    def set_timeouts(self, ack: Optional[float] = None, reply: Optional[float] = None) -> None:
        """How long each command waits for the scanner from now on, in seconds (None keeps
        the current value): `ack` for a command answered by an ACK (0.8 by default), `reply`
        for a get answered by its value (1.0)."""
        ack_ms, reply_ms = _timeout_ms(ack, "ack"), _timeout_ms(reply, "reply")
        ctypes.set_errno(0)
        if _library().zqd_set_timeouts(self._h.live(), ack_ms, reply_ms) != 0:
            raise _error(ctypes.get_errno())

    # ---- barcodes ------------------------------------------------------------------------

    def read_barcode(self, timeout: Optional[float] = None) -> Awaitable[Optional[Barcode]]:
        """The next queued barcode, awaited; None after `timeout` seconds without one (None
        or math.inf: no limit), or once the device is closed and its queue read out. The
        arguments are checked at the call."""
        return _next_barcode(self._barcode_queue(), _timeout(timeout))

    def barcodes(self, timeout: Optional[float] = None) -> AsyncIterator[Barcode]:
        """The queued barcodes as they come (async for), until `timeout` seconds pass without
        one (None: until the device is closed). The arguments are checked at the call."""
        q, wait = self._barcode_queue(), _timeout(timeout)

        async def each() -> AsyncIterator[Barcode]:
            while True:
                barcode = await _next_barcode(q, wait)
                if barcode is None:
                    return
                yield barcode

        return each()

    def _barcode_queue(self) -> asyncio.Queue:
        q = self._h.queue
        if q is None:
            raise RuntimeError("barcodes are not queued: open with queue_barcodes=True")
        return q

    # ---- commands --------------------------------------------------------------------------

    async def _run(self, command: str, finish, **fields):
        return await self._h.submit(_CRequest(command=_commands()[command], **fields), finish)

    async def _set_number(self, command: str, value: int, save: bool) -> None:
        await self._run(command, _status, value=_number_arg(command, value), save=_save(save))

    async def _send_bytes(self, command: str, raw: bytes, **fields) -> None:
        buffer = (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))
        # The library copies the data at the submit.
        await self._run(command, _status, data=ctypes.addressof(buffer), length=len(raw), **fields)

    async def decode_start(self) -> None:
        await self._run("decode_start", _status)

    async def decode_stop(self) -> None:
        await self._run("decode_stop", _status)

    async def no_time_decode_start(self) -> None:
        await self._run("no_time_decode_start", _status)

    async def set_trigger_mode(self, mode: int, save: bool = False) -> None:
        """0 level, 1 pulse, 2 continuous, 3 auto-sense."""
        await self._set_number("set_trigger_mode", mode, save)

    async def get_trigger_mode(self) -> int:
        return await self._run("get_trigger_mode", _number)

    async def set_light_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        await self._set_number("set_light_state", state, save)

    async def get_light_state(self) -> int:
        return await self._run("get_light_state", _number)

    async def set_focus_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        await self._set_number("set_focus_state", state, save)

    async def get_focus_state(self) -> int:
        return await self._run("get_focus_state", _number)

    async def set_en_prefix(self, enable: int, save: bool = False) -> None:
        await self._set_number("set_en_prefix", enable, save)

    async def get_en_prefix(self) -> int:
        return await self._run("get_en_prefix", _number)

    async def set_en_suffix(self, enable: int, save: bool = False) -> None:
        await self._set_number("set_en_suffix", enable, save)

    async def get_en_suffix(self) -> int:
        return await self._run("get_en_suffix", _number)

    async def set_prefix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The prefix's bytes (1 to 125 bytes, a longer one is refused; a str is sent as UTF-8)."""
        await self._send_bytes("set_prefix", _affix_arg(data), save=_save(save))

    async def set_suffix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The suffix's bytes (1 to 125 bytes, a longer one is refused; a str is sent as UTF-8)."""
        await self._send_bytes("set_suffix", _affix_arg(data), save=_save(save))

    async def get_prefix(self, length: int = 255) -> bytes:
        """The stored prefix, at most `length` bytes."""
        return await self._run("get_prefix", _bytes, length=_int_in(length, 1, 255, "length"))

    async def get_suffix(self, length: int = 255) -> bytes:
        """The stored suffix, at most `length` bytes."""
        return await self._run("get_suffix", _bytes, length=_int_in(length, 1, 255, "length"))

    async def set_once_scan_time(self, time: int, save: bool = False) -> None:
        await self._set_number("set_once_scan_time", time, save)

    async def get_once_scan_time(self) -> int:
        return await self._run("get_once_scan_time", _number)

    async def set_beep_volume(self, volume: int, save: bool = False) -> None:
        """0 to 100."""
        await self._set_number("set_beep_volume", volume, save)

    async def get_beep_volume(self) -> int:
        return await self._run("get_beep_volume", _number)

    async def set_heartbeat_type(self, type: int, save: bool = False) -> None:
        """0 off, 1 heartbeats without ACK, 2 heartbeats with ACK."""
        await self._set_number("set_heartbeat_type", type, save)

    async def get_heartbeat_type(self) -> int:
        return await self._run("get_heartbeat_type", _number)

    async def set_heartbeat_gap_time(self, time: int, save: bool = False) -> None:
        await self._set_number("set_heartbeat_gap_time", time, save)

    async def get_heartbeat_gap_time(self) -> int:
        return await self._run("get_heartbeat_gap_time", _number)

    async def set_heartbeat_wait_ack_time(self, time: int, save: bool = False) -> None:
        await self._set_number("set_heartbeat_wait_ack_time", time, save)

    async def get_heartbeat_wait_ack_time(self) -> int:
        return await self._run("get_heartbeat_wait_ack_time", _number)

    async def get_version(self) -> str:
        """libzq_device's version text ("2.0.0[0]"), the same for every handle (asks no
        scanner)."""
        buffer = ctypes.create_string_buffer(255)
        ctypes.set_errno(0)
        if _library().zqd_get_version(self._h.live(), buffer, 255) < 0:
            raise _error(ctypes.get_errno())
        return buffer.value.decode("utf-8", "replace")

    async def get_version_info(self, length: int = _BUFFER) -> bytes:
        """The scanner's version information, raw, at most `length` bytes."""
        return await self._run(
            "get_version_info", _bytes, length=_int_in(length, 1, _BUFFER, "length")
        )

    async def get_all_product_info(self, length: int = _BUFFER) -> bytes:
        """The scanner's product information, raw, at most `length` bytes."""
        return await self._run(
            "get_all_product_info", _bytes, length=_int_in(length, 1, _BUFFER, "length")
        )

    async def reset(self) -> None:
        await self._run("reset", _status)

    async def scan_sw(self, enable: int) -> None:
        await self._run("scan_sw", _status, value=_number_arg("scan_sw", enable))

    async def cmd_setcode_sw(self, enable: int, save: bool = False) -> None:
        await self._set_number("cmd_setcode_sw", enable, save)

    async def play_beep(self, beep_type: int) -> None:
        await self._run("play_beep", _status, value=_number_arg("play_beep", beep_type))

    async def cmd_set_process(
        self,
        param_id: Union[int, bytes],
        data: Union[bytes, str] = b"",
        save: bool = False,
        wait_ack: bool = True,
    ) -> None:
        """Raw set of the parameter `param_id` (0x0800..0x0BFF data, 0x1000..0x1FFF numeric;
        an int, or its two bytes high first). With wait_ack False it completes once sent."""
        pid = _param_id(param_id)
        raw = _as_bytes(data, "data")
        _int_in(len(raw), 0, _BUFFER, "the data's length")
        await self._send_bytes(
            "cmd_set_process",
            raw,
            param_id=pid,
            save=_save(save),
            wait_ack=_flag(wait_ack, "wait_ack"),
        )

    async def cmd_get_process(self, param_id: Union[int, bytes], length: int = _BUFFER) -> bytes:
        """Raw get of the parameter `param_id`: a numeric one gives its value as four bytes,
        least significant first (int.from_bytes(..., "little")); others their bytes, at most
        `length`."""
        pid = _param_id(param_id)
        return await self._run(
            "cmd_get_process", _bytes, param_id=pid, length=_int_in(length, 1, _BUFFER, "length")
        )


# ---- opening ------------------------------------------------------------------------------

_Callback = Optional[Callable[..., object]]


class _Opening:
    """An open to come: await it for the Device, or enter it with `async with`, which
    closes the device at the end."""

    def __init__(self, open_on: Callable[[asyncio.AbstractEventLoop], Device]):
        self._open_on = open_on
        self._device: Optional[Device] = None

    def __await__(self):
        return self._open().__await__()

    async def _open(self) -> Device:
        return self._open_on(asyncio.get_running_loop())

    async def __aenter__(self) -> Device:
        self._device = await self._open()
        return self._device

    async def __aexit__(self, *exc) -> None:
        device, self._device = self._device, None
        if device is not None:
            await device.close()


def _opening(open_call, path_text: str, on_barcode, on_state, queue_barcodes) -> _Opening:
    _callback(on_barcode, "on_barcode")
    _callback(on_state, "on_state")
    if queue_barcodes is None:
        queue_barcodes = on_barcode is None
    queue_barcodes = _flag(queue_barcodes, "queue_barcodes")

    def open_on(loop: asyncio.AbstractEventLoop) -> Device:
        ctx = _context_for(loop)
        handle = _Handle(ctx, on_barcode, on_state, queue_barcodes)
        handle.path = path_text
        device = Device(handle)  # before the open: its own report of the connection finds it
        _handles[handle.token] = handle
        ptr, error = None, 0
        try:
            ctypes.set_errno(0)
            ptr = open_call(ctx.ptr, handle.token)
            error = ctypes.get_errno()
        finally:
            if not ptr:
                _handles.pop(handle.token, None)
                handle.closing = True
                ctx.release()
        if not ptr:
            raise _error(error, path_text or None)
        handle.ptr = ptr
        ctx.kick()
        return device

    return _Opening(open_on)


def open_hidpos(
    path_or_serial: Optional[str] = None,
    on_barcode: _Callback = None,
    on_state: _Callback = None,
    queue_barcodes: Optional[bool] = None,
) -> _Opening:
    """Opens a HID-POS scanner on the running loop, by its hidraw node ("/dev/hidraw3") or
    USB serial number; None takes the first one found. A scanner not attached yet is waited
    for (on_state hears 1 when it comes); the device follows it across unplug and replug.
    `await` it, or use it with `async with`. The arguments are checked at the call."""
    named, encoded = _hidpos_name(path_or_serial)
    lib = _library()
    return _opening(
        lambda ctx, token: lib.zqd_context_open_hidpos(ctx, encoded, _on_decode, _on_state, token),
        named,
        on_barcode,
        on_state,
        queue_barcodes,
    )


def open_serial(
    path: Union[str, os.PathLike],
    baud: int = 115200,
    data_bits: int = 8,
    parity: str = "N",
    stop_bits: int = 1,
    flow: Union[int, str] = FLOW_NONE,
    wake_ms: Optional[int] = None,
    on_barcode: _Callback = None,
    on_state: _Callback = None,
    queue_barcodes: Optional[bool] = None,
) -> _Opening:
    """Opens the serial scanner on `path` on the running loop, with the line settings of
    zqdevice.open_serial. `await` it, or use it with `async with`. The arguments are checked
    at the call."""
    named, encoded = _path(path, "path")
    params = _serial_params(baud, data_bits, parity, stop_bits, flow, wake_ms)
    lib = _library()
    return _opening(
        lambda ctx, token: lib.zqd_context_open_serial(
            ctx, encoded, ctypes.byref(params), _on_decode, _on_state, token
        ),
        named,
        on_barcode,
        on_state,
        queue_barcodes,
    )
