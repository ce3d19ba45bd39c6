# SPDX-License-Identifier: MIT
"""Runs in a python whose LD_PRELOAD holds the virtual hidraw layer with its scanner on
/dev/hidraw0 (ZQ_VIRTUAL_SCANNER=1): drives zqdevice's HID-POS side and prints what it
saw as one JSON object for test_hidpos.py to check."""

import asyncio
import json
import sys
import threading

import zqdevice
import zqdevice.aio

seen = {}
hidpos = [i for i in zqdevice.list() if i.kind == "hidpos"]
seen["listed"] = [
    [i.path, i.vendor_id, i.product_id, i.manufacturer, i.product] for i in hidpos
]

states = []
callback_barcodes = []
got_barcode = threading.Event()


def on_state(device, state):
    states.append(state)


def on_barcode(device, barcode):
    callback_barcodes.append([barcode.type, barcode.text, device.path])
    got_barcode.set()


name = sys.argv[1] if len(sys.argv) > 1 else None
with zqdevice.open_hidpos(name, on_state=on_state, on_barcode=on_barcode, queue_barcodes=True) as dev:
    seen["states_at_open"] = list(states)
    seen["path"] = dev.get_path()
    dev.set_beep_volume(37)
    dev.set_prefix(b"hid")
    seen["round_trip"] = [dev.get_beep_volume(), dev.get_prefix().decode()]
    dev.decode_start()
    first = dev.read_barcode(timeout=10)
    seen["iterated"] = None if first is None else [first.type, first.text]
    seen["by_callback"] = got_barcode.wait(10)
    dev.decode_stop()
seen["callback_barcodes"] = callback_barcodes[:1]
seen["states_after_close"] = states
try:
    dev.get_beep_volume()
    seen["after_close"] = None
except zqdevice.Error as e:
    seen["after_close"] = [e.errno, e.strerror]


async def on_a_loop():
    """The same scanner through zqdevice.aio: an attached scanner is set up in the open."""
    async with zqdevice.aio.open_hidpos(name) as dev:
        connected = dev.connected
        await dev.set_beep_volume(38)
        await dev.set_prefix(b"aio")
        volume, prefix = await asyncio.gather(dev.get_beep_volume(), dev.get_prefix())
        await dev.decode_start()
        barcode = await dev.read_barcode(timeout=10)
        await dev.decode_stop()
    got = None if barcode is None else [barcode.type, barcode.text]
    return [connected, volume, prefix.decode(), got]


seen["aio"] = asyncio.run(on_a_loop())
print(json.dumps(seen))
