# SPDX-License-Identifier: MIT
"""zqdevice: the zq barcode scanners attached to this machine, from Python.

A thin layer over libzq_device (include/zq_device.h) through ctypes, so the package has no
dependency beyond the standard library: nothing is compiled when it is installed, and the
one binary interface it uses is the C library's own, which is the same for every Python
version and build.

    import zqdevice
    for info in zqdevice.list():
        print(info.kind, info.path, info.serial_number)
    with zqdevice.open_serial("/dev/ttyUSB0") as dev:
        dev.decode_start()
        for barcode in dev.barcodes(timeout=5):
            print(barcode.type, barcode.data)

The library is loaded on first use from $ZQDEVICE_LIBRARY when set, else by its soname
(libzq_device.so.2, through ctypes.util.find_library and the loader's search path), else
from build/lib of the source tree this package sits in.

Handles (Device) are safe to use from any thread. Every command waits for the scanner's
answer (at most about a second) with the GIL released. Results are the C library's; a
failure raises Error, an OSError whose errno is the library's and whose strerror is
zqd_strerror's text for it.

Arguments are checked before anything is sent, never guessed at: bytes arguments take
bytes-like objects (bytes, bytearray, memoryview, ...) or a str (sent as UTF-8), numbers
take ints, save and wait_ack take bools (or ints), paths take str, bytes or path objects.
Another type raises TypeError. A value out of range, a path with a NUL byte inside, or a
NaN or negative time-out raises ArgumentError, which is both an Error with errno EINVAL
and a ValueError; so does a value the library refuses (EINVAL).

Callbacks run on the handle's callback thread, one at a time and in order:
on_barcode(device, barcode) for each barcode and on_state(device, state) for each
connection change (1 connected, 0 not). The report of the connection an open makes
comes on the opening thread before the open returns. A callback may issue commands and
may close any device, its own included. Barcodes also go to a queue read by
Device.barcodes() and Device.read_barcode(): by default when no on_barcode is given
(queue_barcodes=True keeps both). The queue is unbounded: read it, or leave it off.

close() ends the handle: commands under way on other threads finish first (each within
its time-out), then the library stops the handle's threads; once close has returned no
callback of the handle runs, unless close was called from one. A Device that is dropped
without close is closed by its finalizer; one whose callbacks refer to it stays open until
closed, so close it (or use it as a context manager).

zqdevice.aio has the same devices on an asyncio event loop: every command a coroutine,
barcodes through `async for`, and no thread of the library's (see its text).
zqdevice.service has the scanners the daemon zqscand holds, through its socket, without
libzq_device.
"""

from __future__ import annotations

import atexit
import builtins
import ctypes
import ctypes.util
import errno as _errno
import itertools
import math
import numbers
import operator
import os
import queue as _queue
import sys
import threading
import traceback
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterator, Optional, Union

from ._commands import NUMBER_ARGS as _COMMAND_NUMBER_ARGS
from ._commands import PROTOTYPES as _COMMAND_PROTOTYPES

__all__ = [
    "ArgumentError",
    "Barcode",
    "Device",
    "Error",
    "FLOW_NONE",
    "FLOW_RTSCTS",
    "FLOW_XONXOFF",
    "Info",
    "library_version",
    "list",
    "open_hidpos",
    "open_serial",
    "strerror",
]

__version__ = "1.5.0"  # the SDK release

SONAME = "libzq_device.so.2"

FLOW_NONE = 0
FLOW_RTSCTS = 1
FLOW_XONXOFF = 2

_KIND_HIDPOS = 1
_KIND_SERIAL = 2

_BUFFER = 65535  # the largest buffer a command takes (its length is 16 bits)


class Error(OSError):
    """A call of libzq_device failed: errno is the library's, strerror zqd_strerror's text."""


class ArgumentError(Error, ValueError):
    """An argument was refused (errno EINVAL), by the binding or by the library; nothing
    was sent."""


@dataclass(frozen=True)
class Info:
    """One attached scanner, as zqd_list finds it. Texts are empty when unknown."""

    kind: str  # "hidpos" or "serial"
    path: str  # the node to open: /dev/hidrawN, or the tty node
    location: str  # HID-POS: the USB physical path; serial: its /dev/serial/by-path name
    by_id: str  # serial: its /dev/serial/by-id name
    serial_number: str  # the USB serial number
    product: str  # the USB product string (HID-POS not on USB: the kernel's HID name)
    vendor_id: int  # USB IDs; 0 for a serial port that is not on USB
    product_id: int
    manufacturer: str  # the USB manufacturer string


@dataclass(frozen=True)
class Barcode:
    """A decoded barcode: the scanner's code-type byte and the barcode's bytes."""

    type: int
    data: bytes

    @property
    def text(self) -> str:
        """The data as text (UTF-8, undecodable bytes replaced)."""
        return self.data.decode("utf-8", "replace")


# ---- the C library ------------------------------------------------------------------------


class _CInfo(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int32),
        ("path", ctypes.c_char * 256),
        ("location", ctypes.c_char * 256),
        ("by_id", ctypes.c_char * 256),
        ("serial_number", ctypes.c_char * 128),
        ("product", ctypes.c_char * 128),
        ("vendor_id", ctypes.c_uint16),
        ("product_id", ctypes.c_uint16),
        ("manufacturer", ctypes.c_char * 128),
    ]


class _CSerialParams(ctypes.Structure):
    _fields_ = [
        ("baud", ctypes.c_uint32),
        ("data_bits", ctypes.c_uint8),
        ("stop_bits", ctypes.c_uint8),
        ("parity", ctypes.c_char),
        ("flow", ctypes.c_uint8),
        ("wake_ms", ctypes.c_int32),
    ]


class _CRequest(ctypes.Structure):
    """zqd_request: one command to submit."""

    _fields_ = [
        ("command", ctypes.c_int32),
        ("value", ctypes.c_int64),
        ("save", ctypes.c_uint8),
        ("wait_ack", ctypes.c_uint8),
        ("param_id", ctypes.c_uint8 * 2),
        ("data", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("timeout_ms", ctypes.c_uint32),
    ]


class _CCompletion(ctypes.Structure):
    """zqd_completion: how a submitted command ended."""

    _fields_ = [
        ("id", ctypes.c_uint64),
        ("command", ctypes.c_int32),
        ("result", ctypes.c_int32),
        ("error", ctypes.c_int32),
        ("data", ctypes.c_void_p),
        ("length", ctypes.c_uint32),
        ("cookie", ctypes.c_void_p),
    ]


_DECODE_CB = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint8, ctypes.c_void_p, ctypes.c_int32
)
_STATE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint8)
_DONE_CB = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(_CCompletion))
_LOG_CB = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)

_CONTEXT_THREADED = 0
_CONTEXT_DRIVEN = 1

# The commands a handle takes through zqd_submit (ZQD_CMD_*), by the name of the Device
# method that issues them: the library's own table names them (zqd_command_name), so the
# numbers are never written down twice.
_COMMAND_NUMBERS: dict = {}


def _commands() -> dict:
    if not _COMMAND_NUMBERS:
        lib = _library()
        number = 1
        while True:
            name = lib.zqd_command_name(number)
            if name is None:
                break
            _COMMAND_NUMBERS[name.decode("ascii")] = number
            number += 1
    return _COMMAND_NUMBERS


# The number argument of each command that takes one: its name and range (what the C
# function's parameter type holds), from the library's command list (_commands.py).
_NUMBER_ARGS = _COMMAND_NUMBER_ARGS


def _number_arg(command: str, value) -> int:
    name, lo, hi = _NUMBER_ARGS[command]
    return _int_in(value, lo, hi, name)

_h = ctypes.c_void_p
_u8, _u32, _i32 = ctypes.c_uint8, ctypes.c_uint32, ctypes.c_int32

# Every function of zq_device.h: name, argument types; all but those of _RESTYPES return
# int32_t. Those of the commands follow from the library's command list (_commands.py).
_PROTOTYPES = {
    "zqd_list": [ctypes.POINTER(_CInfo), _u32],
    "zqd_context_new": [_i32],
    "zqd_context_free": [_h],
    "zqd_context_get_fd": [_h],
    "zqd_context_dispatch": [_h, _i32],
    "zqd_context_open_hidpos": [_h, ctypes.c_char_p, _DECODE_CB, _STATE_CB, ctypes.c_void_p],
    "zqd_context_open_serial": [
        _h,
        ctypes.c_char_p,
        ctypes.POINTER(_CSerialParams),
        _DECODE_CB,
        _STATE_CB,
        ctypes.c_void_p,
    ],
    "zqd_set_timeouts": [_h, _u32, _u32],
    "zqd_submit": [_h, ctypes.POINTER(_CRequest), _DONE_CB, ctypes.c_void_p],
    "zqd_cancel": [_h, ctypes.c_uint64],
    "zqd_command_name": [_i32],
    "zqd_set_log_callback": [_LOG_CB, ctypes.c_void_p],
    "zqd_set_log_level": [_i32],
    "zqd_context_set_log_callback": [_h, _LOG_CB, ctypes.c_void_p],
    "zqd_context_set_log_level": [_h, _i32],
    "zqd_open_hidpos": [ctypes.c_char_p, _DECODE_CB, _STATE_CB, ctypes.c_void_p],
    "zqd_open_serial": [
        ctypes.c_char_p,
        ctypes.POINTER(_CSerialParams),
        _DECODE_CB,
        _STATE_CB,
        ctypes.c_void_p,
    ],
    "zqd_close": [_h],
    "zqd_get_path": [_h, ctypes.c_char_p, _u32],
    "zqd_get_info": [_h, ctypes.POINTER(_CInfo)],
    "zqd_strerror": [_i32],
    "zqd_library_version": [],
    "zqd_get_version": [_h, ctypes.c_char_p, _u8],
    **_COMMAND_PROTOTYPES,
}
_RESTYPES = {
    "zqd_open_hidpos": ctypes.c_void_p,
    "zqd_open_serial": ctypes.c_void_p,
    "zqd_context_new": ctypes.c_void_p,
    "zqd_context_open_hidpos": ctypes.c_void_p,
    "zqd_context_open_serial": ctypes.c_void_p,
    "zqd_submit": ctypes.c_uint64,
    "zqd_strerror": ctypes.c_char_p,
    "zqd_command_name": ctypes.c_char_p,
    "zqd_library_version": ctypes.c_char_p,
}

_lib_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> builtins.list:
    """Where the library is looked for, in order."""
    named = os.environ.get("ZQDEVICE_LIBRARY")
    if named:
        return [named]  # named explicitly: nothing else is tried
    found = ctypes.util.find_library("zq_device")
    names = [found] if found else []
    names.append(SONAME)
    # Run from the source tree: python/zqdevice/ next to the plain build's build/lib/.
    names.append(str(Path(__file__).resolve().parents[2] / "build" / "lib" / SONAME))
    return names


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is not None:
            return _lib
        tried = []
        for name in _candidates():
            try:
                lib = ctypes.CDLL(name, use_errno=True)
            except OSError as e:
                tried.append(f"{name}: {e}")
                continue
            for fn, argtypes in _PROTOTYPES.items():
                f = getattr(lib, fn)
                f.argtypes = argtypes
                f.restype = _RESTYPES.get(fn, ctypes.c_int32)
            _lib = lib
            return lib
        raise Error(
            _errno.ENOENT,
            f"{SONAME} not found (set ZQDEVICE_LIBRARY to its path); tried " + "; ".join(tried),
        )


def strerror(error: int) -> str:
    """zqd_strerror's text for an errno value of the library's results."""
    text = _library().zqd_strerror(_int_in(error, -(2**31), 2**31 - 1, "error"))
    return text.decode("utf-8", "replace") if text else "unknown error"


def library_version() -> str:
    """libzq_device's own version ("2.3.0"); needs no handle and no scanner."""
    return _library().zqd_library_version().decode("ascii", "replace")


def _error(error: int, filename: Optional[str] = None) -> Error:
    if error == 0:
        error = _errno.EIO  # a failure that named no reason
    kind = ArgumentError if error == _errno.EINVAL else Error
    if filename is None:
        return kind(error, strerror(error))
    return kind(error, strerror(error), filename)


def _refuse(what: str) -> ArgumentError:
    return ArgumentError(_errno.EINVAL, f"{strerror(_errno.EINVAL)}: {what}")


def _type_error(name: str, expected: str, value) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def _int_in(value, lo: int, hi: int, name: str) -> int:
    try:
        v = operator.index(value)
    except TypeError:
        raise _type_error(name, "an int", value) from None
    if not lo <= v <= hi:
        raise _refuse(f"{name} must be {lo}..{hi}, not {v}")
    return v


def _flag(value, name: str) -> bool:
    """A bool argument: True, False or an int (non-zero is True); anything else is refused
    rather than taken for its truth value ("no" would be true)."""
    try:
        return operator.index(value) != 0
    except TypeError:
        raise _type_error(name, "a bool", value) from None


def _save(save) -> bool:
    return _flag(save, "save")


def _as_bytes(data: Union[bytes, bytearray, memoryview, str], name: str) -> bytes:
    """The bytes of a bytes-like object, or a str's UTF-8. An int is refused: bytes(n)
    would make n NUL bytes."""
    if isinstance(data, str):
        return data.encode("utf-8")
    try:
        view = memoryview(data)
    except TypeError:
        raise _type_error(name, "bytes-like or str", data) from None
    with view:
        return view.tobytes()


def _affix_arg(data) -> bytes:
    """A prefix's or suffix's bytes: 1 to 255 of them here (the library takes up to 125)."""
    raw = _as_bytes(data, "data")
    _int_in(len(raw), 1, 255, "the data's length")
    return raw


def _param_id(param_id: Union[int, bytes]) -> ctypes.Array:
    """A parameter ID: an int, or its two bytes (bytes-like) high first."""
    if hasattr(type(param_id), "__index__"):
        v = _int_in(param_id, 0, 0xFFFF, "param_id")
        return (ctypes.c_uint8 * 2)(v >> 8, v & 0xFF)
    if isinstance(param_id, str):
        raise _type_error("param_id", "an int or two bytes", param_id)
    try:
        raw = _as_bytes(param_id, "param_id")
    except TypeError:
        raise _type_error("param_id", "an int or two bytes", param_id) from None
    if len(raw) != 2:
        raise _refuse(f"param_id must be two bytes, not {len(raw)}")
    return (ctypes.c_uint8 * 2)(*raw)


def _timeout(value) -> Optional[float]:
    """A time-out in seconds: None or infinity wait without limit (as does one beyond what
    a wait can take); NaN and negative values are refused."""
    if value is None:
        return None
    if not isinstance(value, numbers.Real):
        raise _type_error("timeout", "a number of seconds or None", value)
    v = float(value)
    if math.isnan(v) or v < 0:
        raise _refuse(f"timeout must be 0 seconds or more, or None, not {v}")
    return None if v > threading.TIMEOUT_MAX else v


def _timeout_ms(value, name: str) -> int:
    """A command's time-out in seconds (None: unchanged) as the library's milliseconds (0:
    unchanged), rounded up to a whole millisecond."""
    if value is None:
        return 0
    if not isinstance(value, numbers.Real):
        raise _type_error(name, "a number of seconds or None", value)
    v = float(value)
    if not 0 < v <= (2**32 - 1) / 1000:
        limit = (2**32 - 1) / 1000
        raise _refuse(f"{name} must be more than 0 and at most {limit} seconds, not {v}")
    return min(math.ceil(v * 1000), 2**32 - 1)


def _path(value, name: str):
    """A path (str, bytes or os.PathLike) as text and as the bytes the library gets."""
    try:
        path = os.fspath(value)
    except TypeError:
        raise _type_error(name, "a str, bytes or os.PathLike", value) from None
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise _refuse(f"{name} holds a NUL byte: {path!r}")
    return os.fsdecode(path), encoded


def _callback(value, name: str):
    if value is not None and not callable(value):
        raise _type_error(name, "callable or None", value)
    return value


def _addr(buffer) -> int:
    return ctypes.addressof(buffer)


def list() -> builtins.list:  # noqa: A001 - the package's own name for zqd_list
    """Every attached HID-POS scanner, then every serial port the kernel has a device for."""
    lib = _library()
    capacity = 16
    while True:
        entries = (_CInfo * capacity)()
        ctypes.set_errno(0)
        n = lib.zqd_list(entries, capacity)
        if n < 0:
            raise _error(ctypes.get_errno())
        if n <= capacity:
            break
        capacity = n + 8  # more appeared since: ask again with room to spare
    return [_info(e) for e in entries[:n]]


def _info(e: _CInfo) -> Info:
    return Info(
        kind={_KIND_HIDPOS: "hidpos", _KIND_SERIAL: "serial"}.get(e.kind, str(e.kind)),
        path=os.fsdecode(e.path),
        location=os.fsdecode(e.location),
        by_id=os.fsdecode(e.by_id),
        serial_number=e.serial_number.decode("utf-8", "replace"),
        product=e.product.decode("utf-8", "replace"),
        vendor_id=e.vendor_id,
        product_id=e.product_id,
        manufacturer=e.manufacturer.decode("utf-8", "replace"),
    )


# ---- callbacks ----------------------------------------------------------------------------

# The open handles by the token their callbacks carry as user data. The two C callbacks are
# module objects, alive as long as the module, so as long as any handle.
_open: dict = {}
_tokens = itertools.count(1)
_on_callback_thread = threading.local()
_END = object()  # the end of a queue of barcodes or events


def _next_item(q: _queue.Queue, timeout: Optional[float]):
    """The next item of `q`; None after `timeout` seconds without one, or once the queue has
    ended (its end stays for every other reader)."""
    try:
        item = q.get(timeout=timeout)
    except _queue.Empty:
        return None
    if item is _END:
        q.put(_END)  # for every other reader
        return None
    return item


def _items(q: _queue.Queue, timeout: Optional[float]) -> Iterator:
    """The items of `q` as they come, until `timeout` seconds pass without one or it ends."""

    def each() -> Iterator:
        while True:
            item = _next_item(q, timeout)
            if item is None:
                return
            yield item

    return each()


def _report(what: str) -> None:
    print(f"zqdevice: exception in {what} callback:", file=sys.stderr)
    traceback.print_exc()


def _enter_callback(user: Optional[int], device: Optional[int]):
    handle = _open.get(user or 0)
    if handle is not None and handle.ptr is None and device:
        with handle.cond:
            if handle.ptr is None and not handle.closing:
                # The open's own report, before the open has returned: commands work there.
                handle.ptr = device
    return handle


@_DECODE_CB
def _decode_trampoline(device, user, code_type, data, length):
    handle = _enter_callback(user, device)
    if handle is None:
        return 0
    outer = getattr(_on_callback_thread, "depth", 0)
    _on_callback_thread.depth = outer + 1
    try:
        barcode = Barcode(code_type, ctypes.string_at(data, length) if length > 0 else b"")
        if handle.queue is not None:
            handle.queue.put(barcode)
        if handle.on_barcode is not None:
            dev = handle.device()
            if dev is not None:
                try:
                    handle.on_barcode(dev, barcode)
                except BaseException:
                    _report("on_barcode")
                # The last reference may go here: its finalizer closes the handle from its
                # own callback, which the library allows and does not wait for.
                del dev
    except BaseException:
        _report("decode")
    finally:
        _on_callback_thread.depth = outer
    return 0


@_STATE_CB
def _state_trampoline(device, user, state):
    handle = _enter_callback(user, device)
    if handle is None:
        return
    outer = getattr(_on_callback_thread, "depth", 0)
    _on_callback_thread.depth = outer + 1
    try:
        if handle.on_state is not None:
            dev = handle.device()
            if dev is not None:
                try:
                    handle.on_state(dev, int(state))
                except BaseException:
                    _report("on_state")
                del dev
    except BaseException:
        _report("state")
    finally:
        _on_callback_thread.depth = outer


# ---- handles ------------------------------------------------------------------------------


class _Handle:
    """One libzq_device handle: its pointer, the calls under way on it, its callbacks."""

    def __init__(self, on_barcode, on_state, queue_barcodes: bool):
        self.ptr: Optional[int] = None
        self.path = ""
        self.closing = False
        self.busy = 0  # calls into the library on this handle under way
        # Closed from the open's own connection report, which the library refuses
        # (EDEADLK): the open closes it once it has returned.
        self.close_after_open = False
        self.cond = threading.Condition(threading.RLock())
        self.closed = threading.Event()
        self.on_barcode = on_barcode
        self.on_state = on_state
        self.queue: Optional[_queue.Queue] = _queue.Queue() if queue_barcodes else None
        self.device: Callable[[], Optional["Device"]] = lambda: None
        self.token = next(_tokens)

    def call(self, fn: str, *args, value: bool = False) -> int:
        """Calls fn on the handle; a value-returning get (value=True) gives -1 as a value
        when the library left errno alone."""
        with self.cond:
            if self.ptr is None or self.closing:
                raise _error(_errno.ESHUTDOWN)
            self.busy += 1
            ptr = self.ptr
        try:
            ctypes.set_errno(0)
            r = getattr(_library(), fn)(ptr, *args)
            error = ctypes.get_errno()
        finally:
            with self.cond:
                self.busy -= 1
                if self.busy == 0:
                    self.cond.notify_all()
        if r < 0 and not (value and r == -1 and error == 0):
            raise _error(error)
        return r

    def close(self) -> None:
        in_callback = getattr(_on_callback_thread, "depth", 0) > 0
        with self.cond:
            if self.closing:
                owner = False
            else:
                owner = True
                self.closing = True
                # The library frees the handle in zqd_close: no call may be left on it.
                while self.busy > 0:
                    self.cond.wait()
            ptr = self.ptr
        if not owner:
            # Closed, or being closed by another thread; that close may be waiting for
            # this very callback to return, so a callback does not wait for it.
            if not in_callback:
                self.closed.wait()
            return
        try:
            if ptr is not None:
                ctypes.set_errno(0)
                if _library().zqd_close(ptr) != 0 and ctypes.get_errno() == _errno.EDEADLK:
                    self.close_after_open = True
        finally:
            with self.cond:
                self.ptr = None
            _open.pop(self.token, None)
            if self.queue is not None:
                self.queue.put(_END)
            self.closed.set()


def _close_all() -> None:
    for handle in builtins.list(_open.values()):
        try:
            handle.close()
        except Exception:
            pass


atexit.register(_close_all)


class Device:
    """An open scanner (from open_hidpos or open_serial); a context manager that closes it.

    Setters take save=True to store the setting permanently. Numeric getters return the
    value as an unsigned 32-bit number."""

    def __init__(self, handle: _Handle):
        self._h = handle
        handle.device = weakref.ref(self)

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        handle = getattr(self, "_h", None)
        if handle is not None:
            try:
                handle.close()
            except Exception:
                pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zqdevice.Device {self._h.path!r} {state}>"

    def close(self) -> None:
        """Closes the handle; again is a no-op. See the package's text for what it waits for."""
        self._h.close()

    @property
    def closed(self) -> bool:
        return self._h.closing

    @property
    def path(self) -> str:
        """The path (or serial number) the handle was opened on."""
        return self._h.path

    def set_timeouts(self, ack: Optional[float] = None, reply: Optional[float] = None) -> None:
        """How long each command waits for the scanner from now on, in seconds (None keeps
        the current value): `ack` for a command answered by an ACK (0.8 by default), `reply`
        for a get answered by its value (1.0)."""
        self._call("zqd_set_timeouts", _timeout_ms(ack, "ack"), _timeout_ms(reply, "reply"))

    def get_path(self) -> str:
        """The path the library has for the handle (zqd_get_path)."""
        buffer = ctypes.create_string_buffer(4096)
        n = self._call("zqd_get_path", buffer, 4096)
        if n >= 4096:
            buffer = ctypes.create_string_buffer(n + 1)
            self._call("zqd_get_path", buffer, n + 1)
        return os.fsdecode(buffer.value)

    def info(self) -> Optional[Info]:
        """The scanner the handle holds now (its node, serial number and USB strings), or
        None while it is away (zqd_get_info)."""
        entry = _CInfo()
        if self._call("zqd_get_info", ctypes.byref(entry)) == 0:
            return None
        return _info(entry)

    # ---- barcodes ------------------------------------------------------------------------

    def read_barcode(self, timeout: Optional[float] = None) -> Optional[Barcode]:
        """The next queued barcode; None after `timeout` seconds without one (None or
        math.inf: no limit), or once the handle is closed and its queue read out."""
        return _next_item(self._barcode_queue(), _timeout(timeout))

    def barcodes(self, timeout: Optional[float] = None) -> Iterator[Barcode]:
        """The queued barcodes as they come, until `timeout` seconds pass without one (None:
        until the handle is closed). The arguments are checked at the call."""
        return _items(self._barcode_queue(), _timeout(timeout))

    def _barcode_queue(self) -> _queue.Queue:
        q = self._h.queue
        if q is None:
            raise RuntimeError("barcodes are not queued: open with queue_barcodes=True")
        return q

    # ---- commands --------------------------------------------------------------------------

    def _call(self, fn: str, *args) -> int:
        return self._h.call(fn, *args)

    def _get(self, fn: str) -> int:
        return self._h.call(fn, value=True) & 0xFFFFFFFF

    def _set_number(self, command: str, value: int, save: bool) -> None:
        self._call("zqd_" + command, _number_arg(command, value), _save(save))

    def decode_start(self) -> None:
        self._call("zqd_decode_start")

    def decode_stop(self) -> None:
        self._call("zqd_decode_stop")

    def no_time_decode_start(self) -> None:
        self._call("zqd_no_time_decode_start")

    def set_trigger_mode(self, mode: int, save: bool = False) -> None:
        """0 level, 1 pulse, 2 continuous, 3 auto-sense."""
        self._set_number("set_trigger_mode", mode, save)

    def get_trigger_mode(self) -> int:
        return self._get("zqd_get_trigger_mode")

    def set_light_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        self._set_number("set_light_state", state, save)

    def get_light_state(self) -> int:
        return self._get("zqd_get_light_state")

    def set_focus_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        self._set_number("set_focus_state", state, save)

    def get_focus_state(self) -> int:
        return self._get("zqd_get_focus_state")

    def set_en_prefix(self, enable: int, save: bool = False) -> None:
        self._set_number("set_en_prefix", enable, save)

    def get_en_prefix(self) -> int:
        return self._get("zqd_get_en_prefix")

    def set_en_suffix(self, enable: int, save: bool = False) -> None:
        self._set_number("set_en_suffix", enable, save)

    def get_en_suffix(self) -> int:
        return self._get("zqd_get_en_suffix")

    def _set_text(self, fn: str, data, save: bool) -> None:
        raw = _affix_arg(data)
        buffer = (ctypes.c_uint8 * len(raw)).from_buffer_copy(raw)
        self._call(fn, _addr(buffer), len(raw), _save(save))

    def _get_bytes(self, fn: str, length: int, hi: int) -> bytes:
        length = _int_in(length, 1, hi, "length")
        buffer = (ctypes.c_uint8 * length)()
        n = self._call(fn, _addr(buffer), length)
        return bytes(buffer[: min(n, length)])

    def set_prefix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The prefix's bytes (1 to 125 bytes, a longer one is refused; a str is sent as UTF-8)."""
        self._set_text("zqd_set_prefix", data, save)

    def set_suffix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The suffix's bytes (1 to 125 bytes, a longer one is refused; a str is sent as UTF-8)."""
        self._set_text("zqd_set_suffix", data, save)

    def get_prefix(self, length: int = 255) -> bytes:
        """The stored prefix, at most `length` bytes."""
        return self._get_bytes("zqd_get_prefix", length, 255)

    def get_suffix(self, length: int = 255) -> bytes:
        """The stored suffix, at most `length` bytes."""
        return self._get_bytes("zqd_get_suffix", length, 255)

    def set_once_scan_time(self, time: int, save: bool = False) -> None:
        self._set_number("set_once_scan_time", time, save)

    def get_once_scan_time(self) -> int:
        return self._get("zqd_get_once_scan_time")

    def set_beep_volume(self, volume: int, save: bool = False) -> None:
        """0 to 100."""
        self._set_number("set_beep_volume", volume, save)

    def get_beep_volume(self) -> int:
        return self._get("zqd_get_beep_volume")

    def set_heartbeat_type(self, type: int, save: bool = False) -> None:
        """0 off, 1 heartbeats without ACK, 2 heartbeats with ACK."""
        self._set_number("set_heartbeat_type", type, save)

    def get_heartbeat_type(self) -> int:
        return self._get("zqd_get_heartbeat_type")

    def set_heartbeat_gap_time(self, time: int, save: bool = False) -> None:
        self._set_number("set_heartbeat_gap_time", time, save)

    def get_heartbeat_gap_time(self) -> int:
        return self._get("zqd_get_heartbeat_gap_time")

    def set_heartbeat_wait_ack_time(self, time: int, save: bool = False) -> None:
        self._set_number("set_heartbeat_wait_ack_time", time, save)

    def get_heartbeat_wait_ack_time(self) -> int:
        return self._get("zqd_get_heartbeat_wait_ack_time")

    def get_version(self) -> str:
        """libzq_device's version text ("2.3.0[0]"), the same for every handle (needs no
        scanner); library_version() gives it without a handle."""
        buffer = ctypes.create_string_buffer(255)
        self._call("zqd_get_version", buffer, 255)
        return buffer.value.decode("utf-8", "replace")

    def get_version_info(self, length: int = _BUFFER) -> bytes:
        """The scanner's version information, raw, at most `length` bytes."""
        return self._get_bytes("zqd_get_version_info", length, _BUFFER)

    def get_all_product_info(self, length: int = _BUFFER) -> bytes:
        """The scanner's product information, raw, at most `length` bytes."""
        return self._get_bytes("zqd_get_all_product_info", length, _BUFFER)

    def reset(self) -> None:
        self._call("zqd_reset")

    def scan_sw(self, enable: int) -> None:
        self._call("zqd_scan_sw", _number_arg("scan_sw", enable))

    def cmd_setcode_sw(self, enable: int, save: bool = False) -> None:
        self._set_number("cmd_setcode_sw", enable, save)

    def play_beep(self, beep_type: int) -> None:
        self._call("zqd_play_beep", _number_arg("play_beep", beep_type))

    def cmd_set_process(
        self,
        param_id: Union[int, bytes],
        data: Union[bytes, str] = b"",
        save: bool = False,
        wait_ack: bool = True,
    ) -> None:
        """Raw set of the parameter `param_id` (0x0800..0x0BFF data, 0x1000..0x1FFF numeric;
        an int, or its two bytes high first). With wait_ack False it returns once queued."""
        pid = _param_id(param_id)
        raw = _as_bytes(data, "data")
        _int_in(len(raw), 0, _BUFFER, "the data's length")
        buffer = (ctypes.c_uint8 * max(len(raw), 1)).from_buffer_copy(raw.ljust(1, b"\0"))
        self._call(
            "zqd_cmd_set_process",
            _addr(pid),
            _addr(buffer),
            len(raw),
            _save(save),
            _flag(wait_ack, "wait_ack"),
        )

    def cmd_get_process(self, param_id: Union[int, bytes], length: int = _BUFFER) -> bytes:
        """Raw get of the parameter `param_id`: a numeric one gives its value as four bytes,
        least significant first (int.from_bytes(..., "little")); others their bytes, at most
        `length`."""
        pid = _param_id(param_id)
        length = _int_in(length, 1, _BUFFER, "length")
        buffer = (ctypes.c_uint8 * length)()
        n = self._call("zqd_cmd_get_process", _addr(pid), _addr(buffer), length)
        return bytes(buffer[: min(n, length)])


# ---- opening ------------------------------------------------------------------------------

_Callback = Optional[Callable[..., object]]


def _open_with(open_call, path_text: str, on_barcode, on_state, queue_barcodes) -> Device:
    _callback(on_barcode, "on_barcode")
    _callback(on_state, "on_state")
    if queue_barcodes is None:
        queue_barcodes = on_barcode is None
    handle = _Handle(on_barcode, on_state, _flag(queue_barcodes, "queue_barcodes"))
    handle.path = path_text
    device = Device(handle)  # before the open: its own report of the connection names it
    _open[handle.token] = handle
    try:
        ctypes.set_errno(0)
        ptr = open_call(handle.token)
        error = ctypes.get_errno()
    except BaseException:
        _open.pop(handle.token, None)
        raise
    if not ptr:
        _open.pop(handle.token, None)
        with handle.cond:
            handle.ptr = None
            handle.closing = True
        handle.closed.set()
        raise _error(error, path_text or None)
    with handle.cond:
        if not handle.closing:  # else a callback of the open closed it already
            handle.ptr = ptr
    if handle.close_after_open:
        _library().zqd_close(ptr)
    return device


def _hidpos_name(path_or_serial):
    """The name of open_hidpos as text and as the library's argument (None: the first)."""
    if path_or_serial is None:
        return "", None
    named, encoded = _path(path_or_serial, "path_or_serial")
    return named, encoded or None  # "" takes the first scanner found, as None does


def open_hidpos(
    path_or_serial: Optional[str] = None,
    on_barcode: _Callback = None,
    on_state: _Callback = None,
    queue_barcodes: Optional[bool] = None,
) -> Device:
    """Opens a HID-POS scanner by its hidraw node ("/dev/hidraw3") or USB serial number;
    None takes the first one found. A scanner not attached yet is waited for (on_state hears
    1 when it comes); the handle follows it across unplug and replug."""
    named, encoded = _hidpos_name(path_or_serial)
    lib = _library()
    return _open_with(
        lambda token: lib.zqd_open_hidpos(encoded, _decode_trampoline, _state_trampoline, token),
        named,
        on_barcode,
        on_state,
        queue_barcodes,
    )


_FLOWS = {"none": FLOW_NONE, "rtscts": FLOW_RTSCTS, "xonxoff": FLOW_XONXOFF}


def _serial_params(baud, data_bits, parity, stop_bits, flow, wake_ms) -> _CSerialParams:
    """The line settings of open_serial, checked, as the library takes them."""
    if isinstance(flow, str):
        if flow.lower() not in _FLOWS:
            raise _refuse(f"flow must be one of {', '.join(_FLOWS)}")
        flow = _FLOWS[flow.lower()]
    if not isinstance(parity, str):
        raise _type_error("parity", "a str", parity)
    if len(parity) != 1 or not parity.isascii():
        raise _refuse("parity must be 'N', 'O' or 'E'")
    return _CSerialParams(
        _int_in(baud, 0, 2**32 - 1, "baud"),
        _int_in(data_bits, 0, 255, "data_bits"),
        _int_in(stop_bits, 0, 255, "stop_bits"),
        parity.upper().encode("ascii"),
        _int_in(flow, 0, 255, "flow"),
        -1 if wake_ms is None else _int_in(wake_ms, 0, 2**31 - 1, "wake_ms"),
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
) -> Device:
    """Opens the serial scanner on `path` with the line settings given (flow: FLOW_NONE,
    FLOW_RTSCTS, FLOW_XONXOFF or their names "none", "rtscts", "xonxoff"; wake_ms: the pause
    after the wake byte before each frame, None for the library's default). A lost line is
    reported 0 and, when the node comes back, reopened and reported 1."""
    named, encoded = _path(path, "path")
    params = _serial_params(baud, data_bits, parity, stop_bits, flow, wake_ms)
    lib = _library()
    return _open_with(
        lambda token: lib.zqd_open_serial(
            encoded, ctypes.byref(params), _decode_trampoline, _state_trampoline, token
        ),
        named,
        on_barcode,
        on_state,
        queue_barcodes,
    )
