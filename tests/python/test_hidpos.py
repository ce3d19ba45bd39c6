# SPDX-License-Identifier: MIT
"""zqdevice on the HID-POS side: a python run with the virtual hidraw layer preloaded
(which cannot be loaded into this process after the start) lists, opens and drives the
virtual scanner on /dev/hidraw0, synchronously and on an asyncio loop (zqdevice.aio)."""

import errno
import json
import os
import subprocess
import sys

import pytest

from conftest import DEADLINE, HERE, ROOT, VIRTUAL_HIDRAW


def run_child(*args):
    if not os.path.exists(VIRTUAL_HIDRAW):
        pytest.fail(f"{VIRTUAL_HIDRAW} not built")
    env = dict(os.environ)
    env["ZQ_VIRTUAL_SCANNER"] = "1"
    env["LD_PRELOAD"] = VIRTUAL_HIDRAW
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(ROOT / "python"), env.get("PYTHONPATH", "")] if p
    )
    done = subprocess.run(
        [sys.executable, str(HERE / "hidpos_child.py"), *args],
        env=env,
        capture_output=True,
        timeout=6 * DEADLINE,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return json.loads(done.stdout)


@pytest.mark.parametrize("name", [None, "/dev/hidraw0"], ids=["first-found", "by-node"])
def test_hidpos_scanner_is_listed_opened_and_driven(name):
    seen = run_child(*([name] if name else []))
    # The USB device's strings, not the kernel's HID name ("ZQ HID-POS Scanner").
    assert seen["listed"] == [["/dev/hidraw0", 0x9901, 0x0305, "ZQ", "HID-POS Scanner"]]
    assert seen["states_at_open"] == [1]  # heard on the opening thread before it returned
    assert seen["path"] == (name or "")
    assert seen["round_trip"] == [37, "hid"]
    assert seen["iterated"] == [3, "ABC"]
    assert seen["by_callback"] is True
    assert seen["callback_barcodes"] == [[3, "ABC", name or ""]]
    assert seen["states_after_close"] == [1, 0]
    assert seen["after_close"][0] == errno.ESHUTDOWN
    assert seen["aio"] == [True, 38, "aio", [3, "ABC"]]
