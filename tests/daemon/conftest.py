# SPDX-License-Identifier: MIT
"""The scanner service as its users meet it: the zqscand program started as a process on a
socket of its own, against virtual scanners (serial ones on pseudo-terminals, a HID-POS one
through the virtual hidraw preload object), and clients speaking JSON lines to it."""

import json
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ZQSCAND = os.environ["ZQSCAND_BIN"]
VIRTUAL_SCANNER = os.environ["ZQ_VIRTUAL_SCANNER_BIN"]
VIRTUAL_HIDRAW = os.environ["ZQ_VIRTUAL_HIDRAW_LIB"]
DEADLINE = 10.0  # seconds to wait for what should come at once


def wait_until(done, told, timeout=DEADLINE, step=0.05):
    """Waits until done() holds; fails with told() (the log to look at) after `timeout`."""
    end = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < end, told()
        time.sleep(step)


class VirtualSerial:
    """zq_virtual_scanner on a new pseudo-terminal; each line given to send() goes out as a
    barcode."""

    def __init__(self, tmp: Path, *args):
        self.state = tmp / f"state-{id(self)}"
        self.process = subprocess.Popen(
            [VIRTUAL_SCANNER, "--pty", "--quiet", "--interval", "0", "--state", str(self.state), *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.path = self.process.stdout.readline().decode().strip()
        assert self.path.startswith("/dev/"), self.path

    def send(self, *barcodes: str) -> None:
        self.process.stdin.write("".join(b + "\n" for b in barcodes).encode())
        self.process.stdin.flush()

    def saved(self) -> str:
        return self.state.read_text() if self.state.exists() else ""

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise


class Client:
    """One connection: requests answered by id, events kept in order."""

    def __init__(self, path: Path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(str(path))
        self.sock.settimeout(DEADLINE)
        self.buffer = b""
        self.events = []
        self.replies = {}  # replies read while waiting for another one, by id
        self.next_id = 1

    def send_line(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read_message(self, timeout=DEADLINE):
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the daemon closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def reply(self, request_id):
        """The reply with `request_id`; events and other replies read meanwhile are kept."""
        key = json.dumps(request_id)
        while key not in self.replies:
            m = self.read_message()
            if "event" in m:
                self.events.append(m)
            else:
                self.replies[json.dumps(m.get("id"))] = m
        return self.replies.pop(key)

    def call(self, cmd, **args):
        request_id = self.next_id
        self.next_id += 1
        self.send_line((json.dumps({"id": request_id, "cmd": cmd, **args}) + "\n").encode())
        return self.reply(request_id)

    def ok(self, cmd, **args):
        r = self.call(cmd, **args)
        assert r["ok"], r
        return r["result"]

    def event(self, kind, timeout=DEADLINE, **match):
        """The next event of `kind` whose fields match, waiting up to `timeout` seconds."""
        end = time.monotonic() + timeout
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == kind and all(e.get(k) == v for k, v in match.items()):
                    return self.events.pop(i)
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {kind} event {match}; had {self.events}")
            try:
                m = self.read_message(timeout=left)
            except socket.timeout:
                continue
            if "event" in m:
                self.events.append(m)

    def barcodes(self, scanner, count, timeout=DEADLINE):
        return [self.event("barcode", timeout=timeout, scanner=scanner) for _ in range(count)]

    def close(self):
        self.sock.close()


class Daemon:
    def __init__(self, tmp: Path, config: str, hidpos: bool):
        self.tmp = tmp
        self.socket = tmp / "zqscand.sock"
        self.config = tmp / "zqscand.conf"
        self.config.write_text(config)
        self.log = tmp / "zqscand.log"
        self.control = tmp / "hidraw-control"
        self.hidpos = hidpos
        self.process = None

    def start(self):
        env = dict(os.environ)
        if self.hidpos:
            env.update(
                ZQ_VIRTUAL_SCANNER="2",
                ZQ_VIRTUAL_SCANNER_CONTROL=str(self.control),
                LD_PRELOAD=VIRTUAL_HIDRAW,
                # An ASan build's runtime then is not first among the libraries.
                ASAN_OPTIONS=":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
            )
        start = self.log.stat().st_size if self.log.exists() else 0
        self.process = subprocess.Popen(
            [ZQSCAND, "--foreground", "--config", str(self.config), "--socket", str(self.socket)],
            stderr=open(self.log, "ab"),
            env=env,
        )
        end = time.monotonic() + DEADLINE
        while "listening on" not in self.log.read_text()[start:]:
            assert self.process.poll() is None, self.log.read_text()
            assert time.monotonic() < end, self.log.read_text()
            time.sleep(0.02)

    def connect(self) -> Client:
        return Client(self.socket)

    def hid(self, line: str) -> None:
        """Unplugs ("unplug N") or plugs ("plug N") virtual HID-POS scanner N."""
        with open(self.control, "w") as f:
            f.write(line + "\n")

    def stop(self) -> int:
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=DEADLINE)

    def log_text(self) -> str:
        return self.log.read_text()


FRONT = "[hidpos front]\nserial_number = VS1\n"
SCANNERS = ["front", "hidpos-VS2", "till-0", "till-1"]


@pytest.fixture
def serial_pair(tmp_path):
    scanners = [VirtualSerial(tmp_path), VirtualSerial(tmp_path)]
    yield scanners
    for s in scanners:
        s.stop()


def config_for(serials, extra=""):
    text = "".join(f"[serial till-{i}]\nport = {s.path}\nwake_ms = 0\n" for i, s in enumerate(serials))
    return text + extra


@pytest.fixture
def daemon(tmp_path, serial_pair):
    """zqscand holding two serial scanners (till-0, till-1) and two HID-POS ones: front (named
    by its serial number) and hidpos-VS2 (the name it gets when the file names it not)."""
    d = Daemon(tmp_path, config_for(serial_pair, FRONT), hidpos=True)
    d.start()
    yield d
    code = d.stop()
    assert code == 0, d.log_text()
    assert "ERROR: AddressSanitizer" not in d.log_text()
    assert "WARNING: ThreadSanitizer" not in d.log_text()
