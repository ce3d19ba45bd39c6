# SPDX-License-Identifier: MIT
"""zqdevice.service: the scanners a zqscand daemon holds, through its Unix socket.

    import zqdevice.service

    with zqdevice.service.connect() as client:
        for info in client.list():
            print(info.name, info.kind, info.connected)
        with client.open("front") as scanner:
            scanner.set_beep_volume(50)
            scanner.decode_start()
            for barcode in scanner.barcodes(timeout=5):
                print(barcode.type, barcode.data)

Pure Python (a socket and JSON lines), no libzq_device: the daemon holds the scanners, so
any number of programs share them. connect(path) takes the daemon's socket, by default
$ZQSCAND_SOCKET or /run/zqscand/zqscand.sock.

A Scanner (from Client.open) has the methods of zqdevice.Device that make sense through the
daemon, with the same names, arguments and results: decode_start/decode_stop, the get_*
and set_* pairs (the daemon's settings underneath: set_beep_volume is "volume", ...),
play_beep, reset, the raw cmd_get_process/cmd_set_process, get_version_info and
get_all_product_info, barcodes(timeout) and read_barcode(timeout) yielding zqdevice.Barcode,
on_barcode and on_state callbacks, close() and the context manager. Besides them: get(name)
and set(name, value) by the daemon's setting names, info(), states(timeout) and
read_state(timeout) (1 connected, 0 not; the first is the state at the open), and
claim()/release(): while this connection holds a scanner's claim, only it gets the
scanner's barcodes and may change it; another client's change fails with EBUSY.

A failure the daemon reports raises zqdevice.Error (an OSError) with the errno of the
error's name ("EBUSY" is errno.EBUSY), its strerror "EBUSY: <the daemon's text>", and the
name itself as error_name; EINVAL raises zqdevice.ArgumentError. A reply that does not come
in `timeout` seconds raises ETIMEDOUT; a request while the connection is down, ENOTCONN; a
request under way when it goes, ECONNRESET. Arguments of the wrong type raise TypeError
before anything is sent; ranges are the daemon's to check.

One thread of the client's reads the socket: it matches each reply to its request by id
and queues the events for the iterators, so a Client and its Scanners may be used from
several threads (one of them iterating barcodes, say, while others send commands). The
callbacks run on another thread of the client's, one at a time and in order, and may
issue commands. With reconnect (the default), a connection the daemon ends (it stopped or
restarted) is made again in the background: meanwhile each open scanner reports state 0,
its iterators wait on; once connected, the subscriptions and the claims are made again and
each scanner reports its state. wait_connected() waits for that.
"""

from __future__ import annotations

import builtins
import errno as _errno
import itertools
import json
import os
import queue as _queue
import socket
import sys
import threading
import traceback
from dataclasses import dataclass, fields
from typing import Callable, Iterator, Optional, Union

from . import (
    _END,
    ArgumentError,
    Barcode,
    Error,
    _affix_arg,
    _as_bytes,
    _callback,
    _flag,
    _int_in,
    _items,
    _next_item,
    _param_id,
    _timeout,
)

__all__ = ["Client", "DEFAULT_SOCKET", "ScannerInfo", "Scanner", "connect", "default_socket"]

DEFAULT_SOCKET = "/run/zqscand/zqscand.sock"

# The errors of a request that say the connection is gone or not answering.
_LOST = (_errno.ECONNRESET, _errno.ENOTCONN, _errno.ETIMEDOUT)


def default_socket() -> str:
    """The daemon's socket: $ZQSCAND_SOCKET when set, else DEFAULT_SOCKET."""
    return os.environ.get("ZQSCAND_SOCKET") or DEFAULT_SOCKET


@dataclass(frozen=True)
class ScannerInfo:
    """One scanner the daemon holds, as its `list` gives it. Texts are empty when unknown."""

    name: str
    kind: str  # "hidpos" or "serial"
    connected: bool
    path: str = ""
    serial_number: str = ""
    product: str = ""
    manufacturer: str = ""
    location: str = ""
    claimed: bool = False  # by any client
    claimed_by_you: bool = False  # by this connection

    @classmethod
    def from_reply(cls, entry: dict) -> "ScannerInfo":
        known = {f.name for f in fields(cls)}
        return cls(**{k: v for k, v in entry.items() if k in known and v is not None})


def _reply_error(name, text) -> Error:
    """The exception for an error reply: errno from the error's name."""
    name = name if isinstance(name, str) else "EIO"
    number = getattr(_errno, name, None) if name.startswith("E") else None
    if not isinstance(number, int):
        number = _errno.EIO
    text = text if isinstance(text, str) else ""
    if text.startswith(name + ":"):
        message = text
    else:
        message = f"{name}: {text}" if text else name
    error = (ArgumentError if number == _errno.EINVAL else Error)(number, message)
    error.error_name = name
    return error


def _local_error(number: int, text: str, filename: Optional[str] = None) -> Error:
    name = _errno.errorcode.get(number, "EIO")
    args = (number, f"{name}: {text}") + ((filename,) if filename is not None else ())
    error = (ArgumentError if number == _errno.EINVAL else Error)(*args)
    error.error_name = name
    return error


def _report(what: str) -> None:
    print(f"zqdevice.service: exception in {what} callback:", file=sys.stderr)
    traceback.print_exc()


class _Pending:
    """A request waiting for its reply."""

    __slots__ = ("done", "reply", "error", "at")

    def __init__(self):
        self.done = threading.Event()
        self.reply: Optional[dict] = None
        self.error: Optional[Error] = None
        self.at = 0  # the reply's place among the lines read (see Client._take)


class Client:
    """A connection to zqscand (see connect)."""

    def __init__(self, path: str, timeout: float, reconnect: bool):
        self.path = path
        self.timeout = timeout
        self.reconnect = reconnect
        self._lock = threading.RLock()
        self._write_lock = threading.Lock()
        self._ids = itertools.count(1)
        self._pending: dict = {}
        self._scanners: builtins.list = []  # the open Scanners
        self._claims: set = set()  # names this connection claimed
        self._closed = False
        self._received = 0  # lines read from the daemon, for the order of replies and events
        self._ready = threading.Event()  # connected, subscriptions and claims made
        self._sock = self._connect()  # raises when the daemon is not there
        self._ready.set()
        self._callbacks: Optional[_queue.Queue] = None
        self._callback_thread: Optional[threading.Thread] = None
        self._reader = threading.Thread(
            target=self._read_loop, args=(self._sock,), name="zqscand-client", daemon=True
        )
        self._reader.start()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closed else "connected" if self.connected else "reconnecting"
        return f"<zqdevice.service.Client {self.path!r} {state}>"

    # ---- the connection -------------------------------------------------------------------

    def _connect(self) -> socket.socket:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            sock.connect(self.path)
        except OSError as e:
            sock.close()
            raise _local_error(
                e.errno or _errno.EIO, f"cannot connect to zqscand: {e.strerror}", self.path
            ) from None
        return sock

    @property
    def connected(self) -> bool:
        """Whether the connection is up (and, after a reconnection, restored)."""
        return self._ready.is_set() and not self._closed

    @property
    def closed(self) -> bool:
        return self._closed

    def wait_connected(self, timeout: Optional[float] = None) -> bool:
        """Waits until the connection is up and restored; False after `timeout` seconds
        without, or once the client is closed."""
        wait = _timeout(timeout)
        return self._ready.wait(wait) and not self._closed

    def close(self) -> None:
        """Ends the connection (the daemon ends its claims) and every open scanner's
        iterators; again is a no-op."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            sock, self._sock = self._sock, None
            scanners = builtins.list(self._scanners)
            self._scanners.clear()
            self._ready.set()  # wakes wait_connected, which then sees the close
        if sock is not None:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if threading.current_thread() is not self._reader:
            self._reader.join()
        self._fail_pending(_local_error(_errno.ECONNRESET, "the connection was closed"))
        for s in scanners:
            s._end()
        if self._callbacks is not None:
            self._callbacks.put(_END)
        if sock is not None:
            sock.close()

    def _fail_pending(self, error: Error) -> None:
        with self._lock:
            pending = builtins.list(self._pending.values())
            self._pending.clear()
        for p in pending:
            p.error = error
            p.done.set()

    def _read_loop(self, sock: socket.socket) -> None:
        while True:
            self._read_lines(sock)
            with self._lock:
                if self._sock is sock:
                    self._sock = None
                self._ready.clear()
                closed = self._closed
                scanners = builtins.list(self._scanners)
            self._fail_pending(_local_error(_errno.ECONNRESET, "the daemon closed the connection"))
            if closed:
                self._ready.set()
                return
            sock.close()
            for s in scanners:
                s._state(False)
            if not self.reconnect:
                with self._lock:
                    self._closed = True
                    self._ready.set()
                for s in scanners:
                    s._end()
                if self._callbacks is not None:
                    self._callbacks.put(_END)
                return
            sock = self._reconnect()
            if sock is None:
                return
            threading.Thread(target=self._restore, name="zqscand-restore", daemon=True).start()

    def _read_lines(self, sock: socket.socket) -> None:
        buffer = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buffer += chunk
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                try:
                    message = json.loads(line)
                except ValueError:
                    continue  # not the daemon's: nothing to match it with
                if isinstance(message, dict):
                    self._take(message)

    def _reconnect(self) -> Optional[socket.socket]:
        delay = 0.02
        while True:
            with self._lock:
                if self._closed:
                    return None
            try:
                sock = self._connect()
            except Error:
                sock = None
            if sock is not None:
                with self._lock:
                    if self._closed:
                        sock.close()
                        return None
                    self._sock = sock
                return sock
            # A closing client ends the wait through _ready.
            if self._ready.wait(delay):
                return None
            delay = min(delay * 2, 0.5)

    def _restore(self) -> None:
        """After a reconnection: the subscriptions, the claims and each scanner's state.
        A scanner the daemon holds no more stays at state 0; a claim another client took
        meanwhile is not made."""
        scanners = self._open_named(None)
        for s in scanners:
            s._settle()
        try:
            held = {i.name for i in self._list()}
            names = sorted({s.name for s in scanners} & held)
            if names:
                self._request("subscribe", {"scanners": names})
            with self._lock:
                claims = sorted(self._claims)
            for name in claims:
                try:
                    self._request("claim", {"scanner": name})
                except Error as e:
                    if e.errno in _LOST:
                        raise
                    with self._lock:
                        self._claims.discard(name)
            result, at = self._request_at("list", {})
        except Error:
            # Lost again, or no reply: the reader reconnects once the socket is down.
            with self._lock:
                sock = self._sock
            if sock is not None:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return
        connected = {
            e.get("name"): e.get("connected") is True for e in result if isinstance(e, dict)
        }
        for s in scanners:
            s._settled(connected.get(s.name, False), at, opening=False)
        with self._lock:
            if self._sock is not None and not self._closed:
                self._ready.set()

    # ---- requests -------------------------------------------------------------------------

    def request(self, cmd: str, **arguments):
        """Sends one request ({"cmd": cmd, ...arguments}) and gives its result, or raises
        the error it got; for commands this module has no method for."""
        if not isinstance(cmd, str):
            raise TypeError(f"cmd must be a str, not {type(cmd).__name__}")
        if not self._ready.is_set() or self._closed:
            raise _local_error(_errno.ENOTCONN, "not connected to zqscand")
        return self._request(cmd, arguments)

    def _request(self, cmd: str, arguments: dict):
        return self._request_at(cmd, arguments)[0]

    def _request_at(self, cmd: str, arguments: dict):
        """The result, and the reply's place among the lines read."""
        ident = next(self._ids)
        line = json.dumps({"id": ident, "cmd": cmd, **arguments}, separators=(",", ":"))
        p = _Pending()
        with self._lock:
            sock = self._sock
            if sock is None or self._closed:
                raise _local_error(_errno.ENOTCONN, "not connected to zqscand")
            self._pending[ident] = p
        try:
            with self._write_lock:
                sock.sendall(line.encode("utf-8") + b"\n")
        except OSError:
            with self._lock:
                self._pending.pop(ident, None)
            raise _local_error(_errno.ECONNRESET, "the daemon closed the connection") from None
        if not p.done.wait(self.timeout):
            with self._lock:
                self._pending.pop(ident, None)
            raise _local_error(_errno.ETIMEDOUT, f"no reply from zqscand to {cmd}")
        if p.error is not None:
            raise p.error
        reply = p.reply
        if reply.get("ok") is True:
            return reply.get("result"), p.at
        raise _reply_error(reply.get("error"), reply.get("text"))

    def _take(self, message: dict) -> None:
        """One line from the daemon: a reply or an event."""
        self._received += 1  # only this thread counts
        at = self._received
        if "event" not in message:
            with self._lock:
                p = self._pending.pop(message.get("id"), None)
            if p is not None:
                p.reply = message
                p.at = at
                p.done.set()
            return
        event = message.get("event")
        name = message.get("scanner")
        if event == "barcode":
            raw = message.get("hex")
            try:
                data = bytes.fromhex(raw) if isinstance(raw, str) else None
            except ValueError:
                data = None
            if data is None:
                data = str(message.get("data", "")).encode("utf-8")
            barcode = Barcode(int(message.get("type", 0)), data)
            for s in self._open_named(name):
                s._barcode(barcode)
        elif event == "state":
            for s in self._open_named(name):
                s._state(bool(message.get("connected")), at)
        elif event == "removed":
            for s in self._open_named(name):
                s._state(False, at)
        elif event == "claim" and message.get("claimed") is False:
            with self._lock:
                self._claims.discard(name)

    def _open_named(self, name: Optional[str]) -> builtins.list:
        with self._lock:
            return [s for s in self._scanners if name is None or s.name == name]

    def _resubscribe(self, removed: Optional[str]) -> None:
        """Subscribes to the open scanners; unsubscribes `removed` when no scanner of that
        name stays open."""
        with self._lock:
            names = sorted({s.name for s in self._scanners})
        if names:
            self._request("subscribe", {"scanners": names})
        if removed is not None and removed not in names:
            self._request("unsubscribe", {"scanners": [removed]})

    def _run_callback(self, fn, *args) -> None:
        with self._lock:
            if self._callbacks is None:
                self._callbacks = _queue.Queue()
                self._callback_thread = threading.Thread(
                    target=self._callback_loop, name="zqscand-callback", daemon=True
                )
                self._callback_thread.start()
            self._callbacks.put((fn, args))

    def _callback_loop(self) -> None:
        while True:
            item = self._callbacks.get()
            if item is _END:
                return
            fn, args = item
            try:
                fn(*args)
            except BaseException:
                _report(getattr(fn, "__name__", "a"))

    # ---- commands of the daemon -----------------------------------------------------------

    def _list(self) -> builtins.list:
        result = self._request("list", {})
        return [ScannerInfo.from_reply(e) for e in result if isinstance(e, dict)]

    def list(self) -> builtins.list:  # noqa: A003 - the daemon's name
        """Every scanner the daemon holds, as ScannerInfo."""
        return [ScannerInfo.from_reply(e) for e in self.request("list") if isinstance(e, dict)]

    def settings(self) -> builtins.list:
        """The daemon's setting names with their kinds: [{"name": "volume", ...}, ...]."""
        return self.request("settings")

    def open(
        self,
        name: str,
        on_barcode: Optional[Callable] = None,
        on_state: Optional[Callable] = None,
        queue_barcodes: Optional[bool] = None,
    ) -> "Scanner":
        """The scanner the daemon holds as `name` (ENODEV when it holds none of that name),
        subscribed to: its barcodes and connection changes come from now on. on_barcode(
        scanner, barcode) and on_state(scanner, state) as for zqdevice.open_serial; the
        state at the open comes to on_state before open returns."""
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, not {type(name).__name__}")
        _callback(on_barcode, "on_barcode")
        _callback(on_state, "on_state")
        if queue_barcodes is None:
            queue_barcodes = on_barcode is None
        queue_barcodes = _flag(queue_barcodes, "queue_barcodes")
        listed = {i.name: i for i in self.list()}
        if name not in listed:
            raise _local_error(_errno.ENODEV, f"no such scanner: {name}")
        s = Scanner(self, name, on_barcode, on_state, queue_barcodes)
        with self._lock:
            self._scanners.append(s)
        try:
            self._resubscribe(None)
            # Asked again once subscribed: what changes after this reply comes as events.
            result, at = self._request_at("list", {})
        except BaseException:
            with self._lock:
                self._scanners.remove(s)
            raise
        entry = next((e for e in result if isinstance(e, dict) and e.get("name") == name), {})
        s._settled(entry.get("connected") is True, at, opening=True)
        return s

    def _forget(self, s: "Scanner") -> None:
        with self._lock:
            if s not in self._scanners:
                return
            self._scanners.remove(s)
            still_open = any(o.name == s.name for o in self._scanners)
            claimed = s.name in self._claims and not still_open
            if claimed:
                self._claims.discard(s.name)  # not claimed again after a reconnection
        if not self.connected:
            return
        try:
            if claimed:
                self._request("release", {"scanner": s.name})
            self._resubscribe(s.name)
        except Error:
            pass  # the connection went: nothing is left to undo


class Scanner:
    """A scanner the daemon holds, opened by Client.open; a context manager that closes it.

    Setters take save=True to store the setting permanently. Numeric getters give the
    value as the daemon reads it."""

    def __init__(self, client: Client, name: str, on_barcode, on_state, queue_barcodes: bool):
        self._client = client
        self.name = name
        self.on_barcode = on_barcode
        self.on_state = on_state
        self._barcodes: Optional[_queue.Queue] = _queue.Queue() if queue_barcodes else None
        self._states: _queue.Queue = _queue.Queue()
        self._lock = threading.Lock()
        self._connected: Optional[bool] = None
        # Until the open has settled the state: the changes reported meanwhile, with their
        # place among the lines read.
        self._settling = True
        self._early: builtins.list = []
        self._closed = False

    def __enter__(self) -> "Scanner":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<zqdevice.service.Scanner {self.name!r} {'closed' if self._closed else 'open'}>"

    # ---- what the client's reader hands on ------------------------------------------------

    def _barcode(self, barcode: Barcode) -> None:
        if self._closed:
            return
        if self._barcodes is not None:
            self._barcodes.put(barcode)
        if self.on_barcode is not None:
            self._client._run_callback(self.on_barcode, self, barcode)

    def _state(self, connected: bool, at: int = 0) -> None:
        with self._lock:
            if self._closed:
                return
            if self._settling:
                self._early.append((at, connected))
                return
            self._change(connected)

    def _change(self, connected: bool) -> None:
        """A connection change (under the lock): queued, and to on_state in order."""
        if self._connected == connected:
            return
        self._connected = connected
        self._states.put(int(connected))
        if self.on_state is not None:
            self._client._run_callback(self.on_state, self, int(connected))

    def _settle(self) -> None:
        """From now until _settled, changes are kept aside with their place."""
        with self._lock:
            self._settling = True
            self._early = []

    def _settled(self, connected: bool, at: int, opening: bool) -> None:
        """The state as the list read as line `at` gave it, then the changes read after
        that line. At the open, that state comes first in the queue and to on_state on the
        opening thread (the caller's); after a reconnection, only if it changed."""
        with self._lock:
            if opening:
                self._connected = connected
                self._states.put(int(connected))
            else:
                self._change(connected)
        if opening and self.on_state is not None:
            try:
                self.on_state(self, int(connected))
            except BaseException:
                _report("on_state")
        with self._lock:
            for when, state in self._early:
                if when > at:
                    self._change(state)
            self._early = []
            self._settling = False

    def _end(self) -> None:
        with self._lock:
            self._closed = True
        if self._barcodes is not None:
            self._barcodes.put(_END)
        self._states.put(_END)

    # ---- the handle -----------------------------------------------------------------------

    def close(self) -> None:
        """Unsubscribes (and releases this connection's claim when no other scanner of the
        name is open on it); the iterators end. Again is a no-op."""
        with self._lock:
            if self._closed:
                return
        self._client._forget(self)
        self._end()

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def connected(self) -> bool:
        """Whether the scanner is attached, as last reported."""
        return bool(self._connected)

    @property
    def path(self) -> str:
        """The name the scanner was opened by."""
        return self.name

    def get_path(self) -> str:
        """The node or port the daemon holds the scanner on."""
        return self._listed().path

    def _listed(self) -> ScannerInfo:
        for i in self._client.list():
            if i.name == self.name:
                return i
        raise _local_error(_errno.ENODEV, f"no such scanner: {self.name}")

    @property
    def claimed(self) -> bool:
        """Whether this connection holds the scanner's claim (asks the daemon)."""
        return self._listed().claimed_by_you

    # ---- barcodes and states --------------------------------------------------------------

    def read_barcode(self, timeout: Optional[float] = None) -> Optional[Barcode]:
        """The next queued barcode; None after `timeout` seconds without one (None: no
        limit), or once the scanner is closed and its queue read out."""
        return _next_item(self._barcode_queue(), _timeout(timeout))

    def barcodes(self, timeout: Optional[float] = None) -> Iterator[Barcode]:
        """The queued barcodes as they come, until `timeout` seconds pass without one (None:
        until closed)."""
        return _items(self._barcode_queue(), _timeout(timeout))

    def read_state(self, timeout: Optional[float] = None) -> Optional[int]:
        """The next connection state (1 connected, 0 not; the first is the state at the
        open); None after `timeout` seconds without one, or once closed and read out."""
        return _next_item(self._states, _timeout(timeout))

    def states(self, timeout: Optional[float] = None) -> Iterator[int]:
        """The connection states as they come (see read_state)."""
        return _items(self._states, _timeout(timeout))

    def _barcode_queue(self) -> _queue.Queue:
        if self._barcodes is None:
            raise RuntimeError("barcodes are not queued: open with queue_barcodes=True")
        return self._barcodes

    # ---- requests -------------------------------------------------------------------------

    def _run(self, cmd: str, **arguments):
        if self._closed:
            raise _local_error(_errno.ESHUTDOWN, "the scanner is closed")
        return self._client.request(cmd, scanner=self.name, **arguments)

    def claim(self) -> None:
        """Claims the scanner for this connection (EBUSY when another client holds it)."""
        self._run("claim")
        with self._client._lock:
            self._client._claims.add(self.name)

    def release(self) -> None:
        """Ends this connection's claim (EPERM when it holds none)."""
        self._run("release")
        with self._client._lock:
            self._client._claims.discard(self.name)

    def info(self) -> dict:
        """The daemon's info: version_info, product_info and the list's fields."""
        return self._run("info")

    def get(self, setting: Optional[str] = None):
        """One setting by the daemon's name ("volume"), or a dict of every setting."""
        if setting is None:
            return self._run("get")
        _text(setting, "setting")
        return self._run("get", setting=setting)

    def set(self, setting: str, value: Union[int, str], save: bool = False) -> None:
        """One setting by the daemon's name: a number, or a text (prefix, suffix)."""
        _text(setting, "setting")
        if not isinstance(value, (int, str)):
            raise TypeError(f"value must be an int or a str, not {type(value).__name__}")
        self._run("set", setting=setting, value=value, save=_flag(save, "save"))

    def _get_number(self, setting: str) -> int:
        return int(self._run("get", setting=setting))

    def _set_number(self, setting: str, value, name: str, save) -> None:
        self.set(setting, _int_in(value, -(2**63), 2**63 - 1, name), save)

    def _get_text(self, setting: str, length: int) -> bytes:
        length = _int_in(length, 1, 255, "length")
        try:
            value = self._run("get", setting=setting)
        except Error as e:
            if e.errno == _errno.EBADMSG:
                return b""  # the scanner holds none: its reply carries no byte
            raise
        return str(value).encode("utf-8")[:length]

    def _set_text(self, setting: str, data, save) -> None:
        raw = _affix_arg(data)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise ArgumentError(
                _errno.EINVAL, f"EINVAL: {setting} must be UTF-8 text through the daemon"
            ) from None
        self.set(setting, text, save)

    def decode_start(self) -> None:
        self._run("decode", action="start")

    def decode_stop(self) -> None:
        self._run("decode", action="stop")

    def no_time_decode_start(self) -> None:
        self._run("decode", action="start-no-timeout")

    def set_trigger_mode(self, mode: int, save: bool = False) -> None:
        """0 level, 1 pulse, 2 continuous, 3 auto-sense."""
        self._set_number("trigger-mode", mode, "mode", save)

    def get_trigger_mode(self) -> int:
        return self._get_number("trigger-mode")

    def set_light_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        self._set_number("light", state, "state", save)

    def get_light_state(self) -> int:
        return self._get_number("light")

    def set_focus_state(self, state: int, save: bool = False) -> None:
        """0 working light, 1 always off, 2 always on."""
        self._set_number("focus", state, "state", save)

    def get_focus_state(self) -> int:
        return self._get_number("focus")

    def set_en_prefix(self, enable: int, save: bool = False) -> None:
        self._set_number("prefix-enable", enable, "enable", save)

    def get_en_prefix(self) -> int:
        return self._get_number("prefix-enable")

    def set_en_suffix(self, enable: int, save: bool = False) -> None:
        self._set_number("suffix-enable", enable, "enable", save)

    def get_en_suffix(self) -> int:
        return self._get_number("suffix-enable")

    def set_prefix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The prefix's bytes (1 to 125, UTF-8 text through the daemon)."""
        self._set_text("prefix", data, save)

    def set_suffix(self, data: Union[bytes, str], save: bool = False) -> None:
        """The suffix's bytes (1 to 125, UTF-8 text through the daemon)."""
        self._set_text("suffix", data, save)

    def get_prefix(self, length: int = 255) -> bytes:
        """The stored prefix, at most `length` bytes."""
        return self._get_text("prefix", length)

    def get_suffix(self, length: int = 255) -> bytes:
        """The stored suffix, at most `length` bytes."""
        return self._get_text("suffix", length)

    def set_once_scan_time(self, time: int, save: bool = False) -> None:
        self._set_number("scan-time", time, "time", save)

    def get_once_scan_time(self) -> int:
        return self._get_number("scan-time")

    def set_beep_volume(self, volume: int, save: bool = False) -> None:
        """0 to 100."""
        self._set_number("volume", volume, "volume", save)

    def get_beep_volume(self) -> int:
        return self._get_number("volume")

    def set_heartbeat_type(self, type: int, save: bool = False) -> None:
        """0 off, 1 heartbeats without ACK, 2 heartbeats with ACK."""
        self._set_number("heartbeat-type", type, "type", save)

    def get_heartbeat_type(self) -> int:
        return self._get_number("heartbeat-type")

    def set_heartbeat_gap_time(self, time: int, save: bool = False) -> None:
        self._set_number("heartbeat-gap", time, "time", save)

    def get_heartbeat_gap_time(self) -> int:
        return self._get_number("heartbeat-gap")

    def set_heartbeat_wait_ack_time(self, time: int, save: bool = False) -> None:
        self._set_number("heartbeat-ack-wait", time, "time", save)

    def get_heartbeat_wait_ack_time(self) -> int:
        return self._get_number("heartbeat-ack-wait")

    def get_version_info(self, length: int = 65535) -> bytes:
        """The scanner's version information, at most `length` bytes."""
        length = _int_in(length, 1, 65535, "length")
        return str(self.info().get("version_info", "")).encode("utf-8")[:length]

    def get_all_product_info(self, length: int = 65535) -> bytes:
        """The scanner's product information, at most `length` bytes."""
        length = _int_in(length, 1, 65535, "length")
        return str(self.info().get("product_info", "")).encode("utf-8")[:length]

    def reset(self) -> None:
        self._run("reset")

    def play_beep(self, beep_type: int = 0) -> None:
        self._run("beep", type=_int_in(beep_type, -(2**31), 2**31 - 1, "beep_type"))

    def cmd_set_process(
        self, param_id: Union[int, bytes], data: Union[bytes, str] = b"", save: bool = False
    ) -> None:
        """Raw set of the parameter `param_id` (an int, or its two bytes high first)."""
        pid = bytes(_param_id(param_id))
        raw = _as_bytes(data, "data")
        save = _flag(save, "save")
        self._run("raw_set", param=pid.hex().upper(), data=raw.hex().upper(), save=save)

    def cmd_get_process(self, param_id: Union[int, bytes], length: int = 65535) -> bytes:
        """Raw get of the parameter `param_id`, as zqdevice.Device gives it: a numeric one
        (0x1000..0x1FFF) as four bytes, least significant first; others their bytes, at most
        `length`."""
        pid = bytes(_param_id(param_id))
        length = _int_in(length, 1, 65535, "length")
        result = self._run("raw_get", param=pid.hex().upper())
        try:
            raw = bytes.fromhex(result)
        except (TypeError, ValueError):
            raise _local_error(_errno.EBADMSG, f"not hex from zqscand: {result!r}") from None
        if 0x10 <= pid[0] <= 0x1F and len(raw) == 4:
            raw = raw[::-1]  # the daemon writes a number most significant byte first
        return raw[:length]


def _text(value, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return value


def connect(
    path: Optional[Union[str, os.PathLike]] = None,
    timeout: float = 60.0,
    reconnect: bool = True,
) -> Client:
    """A connection to zqscand on `path` (None: default_socket()). `timeout`: the longest
    wait for a reply, in seconds (the daemon answers once the scanner has: about a second a
    command, and get() of every setting is twelve); `reconnect`: make the connection again
    when the daemon ends it (else the client closes then). Raises zqdevice.Error (ENOENT, ECONNREFUSED,
    EACCES, ...) when the daemon cannot be reached."""
    path = default_socket() if path is None else os.fsdecode(os.fspath(path))
    wait = _timeout(timeout)
    return Client(path, wait, _flag(reconnect, "reconnect"))
