# SPDX-License-Identifier: MIT
"""What the zqdevice tests share: the package from this source tree (unless one is
installed), the virtual serial scanner program, and the paths of the build's programs."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
BUILD = Path(os.environ.get("ZQ_BUILD_DIR", ROOT / "build"))

if "zqdevice" not in sys.modules:
    sys.path.insert(0, str(ROOT / "python"))
os.environ.setdefault("ZQDEVICE_LIBRARY", str(BUILD / "lib" / "libzq_device.so.2"))

VIRTUAL_SCANNER = os.environ.get("ZQ_VIRTUAL_SCANNER_BIN", str(BUILD / "bin" / "zq_virtual_scanner"))
VIRTUAL_HIDRAW = os.environ.get(
    "ZQ_VIRTUAL_HIDRAW_LIB", str(BUILD / "lib" / "libzq_virtual_hidraw.so")
)
# The daemon, when this build has it (ZQ_BUILD_DAEMON); empty when not.
ZQSCAND = os.environ.get("ZQSCAND_BIN") or (
    str(BUILD / "bin" / "zqscand") if (BUILD / "bin" / "zqscand").exists() else ""
)

DEADLINE = 10.0  # seconds to wait for an event that should come at once

# Every setting a handle can write and read back: setter, getter, value written, value
# read back (the tests of each API run them all).
ROUND_TRIPS = [
    ("set_beep_volume", "get_beep_volume", 42, 42),
    ("set_trigger_mode", "get_trigger_mode", 2, 2),
    ("set_light_state", "get_light_state", 1, 1),
    ("set_focus_state", "get_focus_state", 2, 2),
    ("set_once_scan_time", "get_once_scan_time", 3000, 3000),
    ("set_en_prefix", "get_en_prefix", 1, 1),
    ("set_en_suffix", "get_en_suffix", 2, 2),
    ("set_heartbeat_type", "get_heartbeat_type", 1, 1),
    ("set_heartbeat_gap_time", "get_heartbeat_gap_time", 20, 20),
    ("set_heartbeat_wait_ack_time", "get_heartbeat_wait_ack_time", 7, 7),
    ("set_prefix", "get_prefix", "pre:", b"pre:"),
    ("set_suffix", "get_suffix", b"\r\n", b"\r\n"),
]


class VirtualScanner:
    """zq_virtual_scanner on a new pseudo-terminal; each line written to send() goes out
    as a barcode of code type 3."""

    def __init__(self, *args):
        self.process = subprocess.Popen(
            [VIRTUAL_SCANNER, "--pty", "--quiet", *args],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.path = self.process.stdout.readline().decode().strip()
        assert self.path.startswith("/dev/"), f"no pseudo-terminal path: {self.path!r}"

    def send(self, *barcodes: str) -> None:
        self.process.stdin.write("".join(b + "\n" for b in barcodes).encode())
        self.process.stdin.flush()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=DEADLINE)


@pytest.fixture
def scanner():
    """A virtual serial scanner that sends barcodes only when told to."""
    s = VirtualScanner("--interval", "0")
    yield s
    s.stop()
