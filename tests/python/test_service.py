# SPDX-License-Identifier: MIT
"""zqdevice.service against the real zqscand: the daemon runs as a process on a socket of
the test's, holding a virtual serial scanner (zq_virtual_scanner on a pseudo-terminal) or
the virtual HID-POS scanner of the preload object loaded into the daemon."""

import errno
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import zqdevice
import zqdevice.service as service
from conftest import DEADLINE, ROOT, ROUND_TRIPS, VIRTUAL_HIDRAW, ZQSCAND, VirtualScanner

pytestmark = pytest.mark.skipif(not ZQSCAND, reason="zqscand is not built (ZQ_BUILD_DAEMON)")


class Daemon:
    """zqscand --foreground on its own socket and configuration; start() returns once it
    has told its readiness (sd_notify READY=1) on a notify socket of the test's."""

    def __init__(self, tmp_path, config: str, env=None):
        self.socket = str(tmp_path / "zqscand.sock")
        self.config = tmp_path / "zqscand.conf"
        self.config.write_text(config)
        self.log = tmp_path / "zqscand.log"
        self.notify_path = str(tmp_path / "notify")
        self.env = dict(os.environ, **(env or {}))
        self.process = None

    def start(self) -> None:
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if os.path.exists(self.notify_path):
            os.unlink(self.notify_path)
        notify.bind(self.notify_path)
        notify.settimeout(DEADLINE)
        env = dict(self.env, NOTIFY_SOCKET=self.notify_path)
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(
                [ZQSCAND, "--foreground", "--socket", self.socket, "--config", str(self.config)],
                env=env,
                stderr=log,
            )
        try:
            while b"READY=1" not in notify.recv(4096).split(b"\n"):
                pass
        except socket.timeout:
            self.process.kill()
            pytest.fail("zqscand did not become ready: " + self.log.read_text())
        finally:
            notify.close()

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=DEADLINE)
        self.process = None
        return code

    def kill(self) -> None:
        if self.process is not None:
            self.process.kill()
            self.process.wait()


@pytest.fixture
def serial_daemon(tmp_path):
    """A daemon holding one virtual serial scanner as "till"; yields (daemon, scanner)."""
    scanner = VirtualScanner("--interval", "0", "--state", str(tmp_path / "serial.state"))
    daemon = Daemon(tmp_path, f"[serial till]\nport = {scanner.path}\nwake_ms = 0\n")
    daemon.start()
    yield daemon, scanner
    try:
        if daemon.process is not None:
            assert daemon.stop() == 0, daemon.log.read_text()
    finally:
        daemon.kill()
        scanner.stop()


@pytest.fixture
def hidpos_daemon(tmp_path):
    """A daemon whose process holds the virtual HID-POS scanner on /dev/hidraw0 as "front"
    (its saved settings in a state file)."""
    if not os.path.exists(VIRTUAL_HIDRAW):
        pytest.fail(f"{VIRTUAL_HIDRAW} not built")
    state = tmp_path / "hidpos.state"
    daemon = Daemon(
        tmp_path,
        "[hidpos front]\npath = /dev/hidraw0\n",
        env={
            "LD_PRELOAD": VIRTUAL_HIDRAW,
            "ZQ_VIRTUAL_SCANNER": "1",
            "ZQ_VIRTUAL_SCANNER_STATE": str(state),
            # "unplug" and "plug" written here unplug and plug in the scanner
            "ZQ_VIRTUAL_SCANNER_CONTROL": str(tmp_path / "control"),
        },
    )
    daemon.start()
    daemon.control = tmp_path / "control"
    yield daemon, state
    try:
        assert daemon.stop() == 0, daemon.log.read_text()
    finally:
        daemon.kill()


def take(iterator, n):
    return [item for _, item in zip(range(n), iterator)]


# ---- barcodes, settings, information ------------------------------------------------------


def test_list_names_the_scanner_and_open_subscribes_to_its_barcodes(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as client:
        [info] = client.list()
        assert (info.name, info.kind, info.path, info.connected) == (
            "till",
            "serial",
            scanner.path,
            True,
        )
        assert (info.claimed, info.claimed_by_you) == (False, False)
        heard = []
        three = threading.Event()

        def on_barcode(scanner, barcode):
            heard.append((scanner, barcode, threading.current_thread()))
            if len(heard) == 3:
                three.set()

        states = []
        with client.open(
            "till",
            on_barcode=on_barcode,
            on_state=lambda s, state: states.append(state),
            queue_barcodes=True,
        ) as s:
            assert states == [1]  # the state at the open, before open returned
            assert s.read_state(0) == 1  # and first in the states' queue
            assert s.get_path() == scanner.path
            scanner.send("one", "two", "three")
            got = take(s.barcodes(timeout=DEADLINE), 3)
            assert three.wait(DEADLINE)
        expected = [zqdevice.Barcode(3, b) for b in (b"one", b"two", b"three")]
        assert got == expected
        assert [(sc, b) for sc, b, _ in heard] == [(s, b) for b in expected]
        assert threading.current_thread() not in {t for _, _, t in heard}
        assert s.closed and list(s.barcodes()) == []


def test_barcodes_keep_their_exact_bytes(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as client, client.open("till") as s:
        scanner.send("caf\u00e9 \\ \"q\" \x01")
        [barcode] = take(s.barcodes(timeout=DEADLINE), 1)
    assert barcode.data == "caf\u00e9 \\ \"q\" \x01".encode()


def test_settings_read_back_as_written_and_are_held_by_the_scanner(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as client, client.open("till") as s:
        assert s.get_prefix() == b""  # a fresh scanner holds none
        for setter, getter, value, expected in ROUND_TRIPS:
            getattr(s, setter)(value, save=True)
            assert getattr(s, getter)() == expected, setter
        every = s.get()
        assert every["volume"] == 42 and every["prefix"] == "pre:" and every["suffix"] == "\r\n"
        s.set("volume", 43)
        assert s.get("volume") == 43
        s.cmd_set_process(0x1003, bytes([0x01, 0x2C]))
        assert int.from_bytes(s.cmd_get_process(0x1003), "little") == 300
        s.cmd_set_process(b"\x08\x01", b"data")
        assert s.cmd_get_process(b"\x08\x01") == b"data"
        info = s.info()
        assert info["name"] == "till" and info["version_info"] == "ZQ-VS 1.0"
        assert s.get_version_info() == b"ZQ-VS 1.0"
        assert s.get_all_product_info().startswith(b"ZQ-VS virtual scanner;")
        for action in (s.decode_start, s.decode_stop, s.no_time_decode_start, s.reset):
            assert action() is None
        s.play_beep(2)
    # The scanner itself holds them: with the daemon gone, libzq_device reads them there.
    assert daemon.stop() == 0
    with zqdevice.open_serial(scanner.path) as dev:
        assert (dev.get_beep_volume(), dev.get_prefix(), dev.get_en_suffix()) == (43, b"pre:", 2)


def test_hidpos_scanner_through_the_daemon(hidpos_daemon):
    daemon, state = hidpos_daemon
    with service.connect(daemon.socket) as client:
        [info] = client.list()
        assert (info.name, info.kind, info.path, info.connected) == (
            "front",
            "hidpos",
            "/dev/hidraw0",
            True,
        )
        assert (info.manufacturer, info.product) == ("ZQ", "HID-POS Scanner")
        with client.open("front") as s:
            s.set_beep_volume(37, save=True)
            s.set_prefix(b"hid")
            assert (s.get_beep_volume(), s.get_prefix()) == (37, b"hid")
            s.decode_start()
            [barcode] = take(s.barcodes(timeout=DEADLINE), 1)
            s.decode_stop()
    assert barcode == zqdevice.Barcode(3, b"ABC")
    # The virtual scanner keeps what was saved: the volume, not the unsaved prefix.
    saved = state.read_text()
    assert re.search(r"^numeric [0-9A-Fa-f]{4} 37$", saved, re.M), saved
    assert "686964" not in saved.lower(), saved


def test_states_follow_the_scanner_unplugged_and_plugged_in(hidpos_daemon):
    daemon, _ = hidpos_daemon
    heard = []
    all_heard = threading.Event()

    def on_state(scanner, state):
        heard.append(state)
        if len(heard) == 4:
            all_heard.set()

    with service.connect(daemon.socket) as client, client.open("front", on_state=on_state) as s:
        assert s.read_state(0) == 1 and s.connected
        for word, state in (("unplug", 0), ("plug", 1), ("unplug", 0)):
            with open(daemon.control, "w") as control:
                control.write(word + "\n")
            assert s.read_state(DEADLINE) == state, word
            assert s.connected == bool(state)
        assert [i.connected for i in client.list()] == [False]
        assert all_heard.wait(DEADLINE)
        with client.open("front") as unplugged:  # opened while away: its first state is 0
            assert unplugged.read_state(0) == 0 and not unplugged.connected
            with open(daemon.control, "w") as control:
                control.write("plug\n")
            assert unplugged.read_state(DEADLINE) == 1 and s.read_state(DEADLINE) == 1
    assert heard[:4] == [1, 0, 1, 0]  # the open's own state, then each change once


# ---- failures ----------------------------------------------------------------------------

# A call, the errno it raises, and the exception type
REFUSED = [
    ("no-such-scanner", lambda c, s: c.open("back"), errno.ENODEV, zqdevice.Error),
    ("volume-above-100", lambda c, s: s.set_beep_volume(101), errno.EINVAL, zqdevice.ArgumentError),
    ("unknown-setting", lambda c, s: s.set("colour", 1), errno.EINVAL, zqdevice.ArgumentError),
    ("release-unclaimed", lambda c, s: s.release(), errno.EPERM, zqdevice.Error),
    ("unknown-command", lambda c, s: c.request("frobnicate"), errno.ENOSYS, zqdevice.Error),
]


@pytest.mark.parametrize("call,number,kind", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_a_refused_request_raises_the_error_it_names(serial_daemon, call, number, kind):
    daemon, _ = serial_daemon
    with service.connect(daemon.socket) as client, client.open("till") as s:
        with pytest.raises(kind) as caught:
            call(client, s)
        assert caught.value.errno == number
        name = errno.errorcode[number]
        assert caught.value.error_name == name
        assert caught.value.strerror.startswith(name + ": ")
        assert s.get_beep_volume() == 0  # the connection goes on


def test_connecting_to_no_daemon_raises_the_system_error(tmp_path):
    with pytest.raises(zqdevice.Error) as caught:
        service.connect(tmp_path / "none.sock")
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == str(tmp_path / "none.sock")


def test_the_default_socket_comes_from_the_environment(monkeypatch, tmp_path):
    monkeypatch.setenv("ZQSCAND_SOCKET", str(tmp_path / "env.sock"))
    assert service.default_socket() == str(tmp_path / "env.sock")
    with pytest.raises(zqdevice.Error) as caught:
        service.connect()
    assert caught.value.filename == str(tmp_path / "env.sock")
    monkeypatch.delenv("ZQSCAND_SOCKET")
    assert service.default_socket() == "/run/zqscand/zqscand.sock"


# A line sent as it is, the id and error of its reply
BAD_REQUESTS = [
    ("not-json", b"{this is not json\n", None, "EBADMSG"),
    ("not-an-object", b"[1, 2, 3]\n", None, "EBADMSG"),
    ("over-64-KiB", b'{"id":1,"cmd":"list","pad":"' + b"x" * (1 << 20) + b'"}\n', None, "EMSGSIZE"),
    ("unknown-cmd", b'{"id":2,"cmd":"frobnicate"}\n', 2, "ENOSYS"),
    ("cmd-not-a-string", b'{"id":3,"cmd":7}\n', 3, "EINVAL"),
    ("scanner-not-a-string", b'{"id":4,"cmd":"get","scanner":5}\n', 4, "EINVAL"),
    ("beep-type-a-string", b'{"id":5,"cmd":"beep","scanner":"till","type":"loud"}\n', 5, "EINVAL"),
    (
        "value-a-string",
        b'{"id":6,"cmd":"set","scanner":"till","setting":"volume","value":"x"}\n',
        6,
        "EINVAL",
    ),
    (
        "save-a-number",
        b'{"id":7,"cmd":"set","scanner":"till","setting":"volume","value":1,"save":3}\n',
        7,
        "EINVAL",
    ),
    ("scanners-not-a-list", b'{"id":"s","cmd":"subscribe","scanners":"till"}\n', "s", "EINVAL"),
]


@pytest.mark.parametrize(
    "line,ident,error", [b[1:] for b in BAD_REQUESTS], ids=[b[0] for b in BAD_REQUESTS]
)
def test_a_bad_request_gets_an_error_reply_and_the_connection_stays(
    serial_daemon, line, ident, error
):
    daemon, _ = serial_daemon
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as raw:
        raw.settimeout(DEADLINE)
        raw.connect(daemon.socket)
        reader = raw.makefile("rb")
        raw.sendall(line)
        reply = json.loads(reader.readline())
        assert reply["id"] == ident and reply["ok"] is False, reply
        assert reply["error"] == error and reply["text"], reply
        raw.sendall(b'{"id":"after","cmd":"list"}\n')
        after = json.loads(reader.readline())
        assert after["id"] == "after" and after["ok"] is True
        assert [e["name"] for e in after["result"]] == ["till"]


# ---- claims ------------------------------------------------------------------------------


def test_a_claim_keeps_barcodes_and_changes_to_its_holder(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as first, service.connect(daemon.socket) as second:
        mine, theirs = first.open("till"), second.open("till")
        mine.claim()
        mine.claim()  # again by the holder: fine
        assert mine.claimed and not theirs.claimed
        with pytest.raises(zqdevice.Error) as caught:
            theirs.claim()
        assert caught.value.errno == errno.EBUSY
        for change in (
            lambda: theirs.set_beep_volume(9),
            theirs.decode_start,
            theirs.reset,
            lambda: theirs.play_beep(1),
            lambda: theirs.cmd_set_process(0x1003, b"\x01"),
        ):
            with pytest.raises(zqdevice.Error) as caught:
                change()
            assert caught.value.errno == errno.EBUSY
        assert theirs.get_beep_volume() == 0  # reading stays open to everyone
        mine.set_beep_volume(11)
        scanner.send("held-1", "held-2")
        assert [b.data for b in take(mine.barcodes(timeout=DEADLINE), 2)] == [b"held-1", b"held-2"]
        mine.release()
        scanner.send("free")
        # The other client's next barcode is the one after the release: none of the
        # claimed ones reached it.
        assert theirs.read_barcode(DEADLINE).data == b"free"
        assert mine.read_barcode(DEADLINE).data == b"free"
        theirs.claim()
        assert theirs.claimed and theirs.get_beep_volume() == 11


CLAIMANT = """
import sys, time
sys.path.insert(0, sys.argv[2])
import zqdevice.service as service
client = service.connect(sys.argv[1])
client.open("till").claim()
print("claimed", flush=True)
time.sleep(600)
"""


def test_a_claimant_killed_with_sigkill_frees_its_claim(serial_daemon):
    daemon, scanner = serial_daemon
    child = subprocess.Popen(
        [sys.executable, "-c", CLAIMANT, daemon.socket, str(ROOT / "python")],
        stdout=subprocess.PIPE,
    )
    try:
        assert child.stdout.readline() == b"claimed\n"
        with service.connect(daemon.socket) as client, client.open("till") as s:
            with pytest.raises(zqdevice.Error) as caught:
                s.claim()
            assert caught.value.errno == errno.EBUSY
            assert [i.claimed for i in client.list()] == [True]
            child.kill()
            child.wait()
            # The daemon sees the connection end, and the claim with it.
            deadline = time.monotonic() + DEADLINE
            while client.list()[0].claimed and time.monotonic() < deadline:
                time.sleep(0.01)
            s.claim()
            assert s.claimed
    finally:
        child.kill()
        child.wait()


# ---- the daemon going away and coming back ----------------------------------------------------


def test_the_client_reconnects_when_the_daemon_starts_again(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as client, client.open("till") as s:
        s.claim()
        assert s.read_state(0) == 1
        assert daemon.stop() == 0
        assert s.read_state(DEADLINE) == 0  # the daemon went: not attached as far as we know
        with pytest.raises(zqdevice.Error) as caught:
            s.get_beep_volume()
        assert caught.value.errno in (errno.ENOTCONN, errno.ECONNRESET)
        daemon.start()
        assert client.wait_connected(DEADLINE)
        assert s.read_state(DEADLINE) == 1
        assert s.claimed  # the claim was made again
        scanner.send("after-restart")
        assert s.read_barcode(DEADLINE) == zqdevice.Barcode(3, b"after-restart")


def test_without_reconnect_the_iterators_end_with_the_connection(serial_daemon):
    daemon, _ = serial_daemon
    client = service.connect(daemon.socket, reconnect=False)
    s = client.open("till")
    assert daemon.stop() == 0
    assert list(s.barcodes()) == []  # no time-out: only the end of the connection ends it
    assert list(s.states()) == [1, 0]
    assert client.closed
    with pytest.raises(zqdevice.Error) as caught:
        client.list()
    assert caught.value.errno == errno.ENOTCONN


def test_a_scanner_the_restarted_daemon_holds_no_more_stays_away(serial_daemon):
    daemon, scanner = serial_daemon
    with service.connect(daemon.socket) as client, client.open("till") as s:
        s.claim()
        assert s.read_state(0) == 1
        assert daemon.stop() == 0
        assert s.read_state(DEADLINE) == 0
        # The same port under another name: "till" is gone.
        daemon.config.write_text(f"[serial other]\nport = {scanner.path}\nwake_ms = 0\n")
        daemon.start()
        assert client.wait_connected(DEADLINE)
        assert not s.connected and s.read_state(0) is None  # no state came since the 0
        assert [(i.name, i.claimed) for i in client.list()] == [("other", False)]
        with pytest.raises(zqdevice.Error) as caught:
            s.get_beep_volume()
        assert caught.value.errno == errno.ENODEV
