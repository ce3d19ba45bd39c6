#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of the fuzz targets (corpus/<target>/): real frames, uevents in
the kernel's format with the device paths a real kernel gave for the emulated scanner,
typed key sequences of the demo, and libzq_device call sequences on each kind of context.
Run from this directory; the files are checked in."""
import os
import struct


def frame(ftype, payload=b"", save=0):
    body = bytes([0x99, 0xDD, save, ftype]) + struct.pack(">I", 8 + len(payload)) + payload
    x = 0
    for b in body:
        x ^= b
    return body + bytes([x])


def write(target, name, data):
    os.makedirs(os.path.join("corpus", target), exist_ok=True)
    with open(os.path.join("corpus", target, name), "wb") as f:
        f.write(data)


# ---- uevents: flags, port, groups, uid, vid, pid, then the message ----
def uevent_header(flags=0x0E, port=0, groups=1, uid=0, vid=0x9901, pid=0x0305):
    return bytes([flags]) + struct.pack("<IIIHH", port, groups, uid, vid, pid)


def kernel_text(action, devpath, subsystem, extra=()):
    lines = [f"{action}@{devpath}", f"ACTION={action}", f"DEVPATH={devpath}",
             f"SUBSYSTEM={subsystem}", *extra, "SEQNUM=1843"]
    return b"".join(line.encode() + b"\0" for line in lines)


usb = "/devices/platform/dummy_hcd.0/usb1/1-1"
hid = usb + "/1-1:1.0/0003:9901:0305.0001"
node = ("MAJOR=241", "MINOR=0", "DEVNAME=hidraw0")
events = {
    "add_usb_device": kernel_text("add", usb, "usb"),
    "add_interface": kernel_text("add", usb + "/1-1:1.0", "usb"),
    "add_hid_device": kernel_text("add", hid, "hid"),
    "add_hiddev": kernel_text("add", usb + "/1-1:1.0/usbmisc/hiddev0", "usbmisc"),
    "add_hidraw": kernel_text("add", hid + "/hidraw/hidraw0", "hidraw", node),
    "bind_hid": kernel_text("bind", hid, "hid"),
    "remove_hidraw": kernel_text("remove", hid + "/hidraw/hidraw0", "hidraw", node),
    "remove_hid_device": kernel_text("remove", hid, "hid"),
    "change_udc": kernel_text("change", "/devices/platform/dummy_udc.0/udc/dummy_udc.0", "udc"),
    "add_hidg": kernel_text("add", "/devices/virtual/hidg/hidg0", "hidg"),
}
for name, text in events.items():
    write("fuzz_uevent", name, uevent_header() + text)
write("fuzz_uevent", "from_user", uevent_header(port=1234, groups=2, uid=1000) + events["add_hidraw"])
write("fuzz_uevent", "truncated", uevent_header(flags=0x0F) + events["add_hidraw"])
write("fuzz_uevent", "udev_monitor", uevent_header(groups=2) + b"libudev\0" + events["add_hidraw"])

# ---- frames for the round trip: type, save flag, payload ----
write("fuzz_frame", "decode_data", bytes([6, 0]) + b"\x03ABC")
write("fuzz_frame", "heartbeat_ack", bytes([16, 0, 1]))
write("fuzz_frame", "set_reply", bytes([3, 1]) + bytes.fromhex("1015 00000001"))
write("fuzz_frame", "ack", bytes([0, 0]))
write("fuzz_frame", "nack", bytes([1, 0, 2]))
write("fuzz_frame", "long_decode", bytes([6, 0, 3]) + bytes(range(256)) * 4)

# ---- FIFO operation sequences ----
write("fuzz_fifo", "fill_and_drain", bytes(range(64)) * 4)
write("fuzz_fifo", "wrap", bytes([0, 7, 1, 2, 3, 4, 5, 6, 7, 1, 5, 0, 9]) * 20)

# ---- HID input reports: size byte (1 + n % 64), then the report ----
def report(payload, report_id=0x09, length=None, size=64):
    r = bytes([report_id, len(payload) if length is None else length]) + payload
    r = (r + bytes(64))[:size]
    return bytes([(size - 1) % 64]) + r


write("fuzz_hid_report", "one_frame", report(frame(6, b"\x03ABC")))
write("fuzz_hid_report", "split_frame",
      report(frame(6, b"\x03" + b"0123456789" * 7)[:62]) + report(frame(6, b"\x03" + b"0123456789" * 7)[62:]))
write("fuzz_hid_report", "odd_reports",
      report(b"AB", report_id=0x0A) + report(b"", length=255) + report(b"XYZ", size=4) + report(b"", size=1))

# ---- demo: result picker byte, then keys as typed ----
demo = {
    "short_menu_rows": b"a\nb\nc\nd\ne\nf21\ng\nH20\ni\nq",
    "number_rows": b"v100\n1w\nx50\n1y\n13000\n12\n3500\n04\nx-1\n1",
    "affixes": b"o1p\nT0u\nl10\nn\nr11\ns\n",
    "raw_rows": b"#1015010101\n*1015\n#0810" + b"41" * 16 + b"0101\n#0810 -1F  AB0101\n*0810\n",
    "switches_and_beep": b"61\n711\n85\n9 ~\t\n5\nz20\n0\nm?",
    "long_line": b"#" + b"0" * 130 + b"\n*" + b"F" * 127 + b"\r\n",
}
for i, (name, keys) in enumerate(demo.items()):
    write("fuzz_demo", name, bytes([i]) + keys)

# ---- receive path: operations (see fuzz_receive.cpp) ----
def op_noise(b):
    return bytes([0, len(b)]) + b


def op_barcode(data, save=0):  # data includes the type byte
    return bytes([1, save, len(data) - 1]) + data


def op_frame(kind, payload=b""):
    return bytes([2, kind, len(payload)]) + payload


def op_steps(m=255):
    return bytes([3, m])


def op_wait(get, cap=16):
    return bytes([5, 1 if get else 0, cap])


def op_head(length):
    return bytes([6]) + struct.pack(">I", length)


def op_time(t):
    return bytes([4, t])


write("fuzz_receive", "barcodes", op_barcode(b"\x03ONE") + op_barcode(b"\x03" + b"B" * 200) + op_steps())
write("fuzz_receive", "bad_check_then_barcodes",
      op_noise(bytes([0x99, 0xDD, 0, 0, 0, 0, 0])) + op_barcode(b"\x03ONE") +
      op_barcode(b"\x03" + b"L" * 200) + op_steps(0) + op_steps())
write("fuzz_receive", "impossible_length_then_heartbeats",
      op_head(0x00100000) + b"".join(op_frame(4, b"\x00") + op_steps() + op_time(25) for _ in range(6)) +
      op_barcode(b"\x03AFTER") + op_steps())
write("fuzz_receive", "reply_then_barcode",
      op_wait(True) + op_frame(2, bytes.fromhex("001000") + b"\x01\x00\x00\x00") + op_barcode(b"\x03X") +
      op_frame(4, b"\x00") + op_steps())
write("fuzz_receive", "ack_wait_nack", op_wait(False) + op_frame(1, b"\x02") + op_frame(0) + op_steps())
write("fuzz_receive", "stray_head_then_heartbeats",
      op_head(20000) + b"".join(op_frame(4, b"\x00") + op_steps(0) + op_time(5) for _ in range(4)) +
      op_barcode(b"\x03AFTER") + op_steps())
long_frame = frame(6, b"\x03" + b"GROW" * 60)  # 40 bytes every 31 ms: longer than the idle limit
write("fuzz_receive", "growing_frame",
      b"".join(op_noise(long_frame[i:i + 40]) + op_steps(0) + bytes([7, 7]) + op_time(6)
               for i in range(0, len(long_frame), 40)) + op_steps())
slow = frame(6, b"\x03" + b"SLOW" * 10)
write("fuzz_receive", "slow_partial",
      op_noise(slow[:20]) + op_steps(0) + op_time(5) + op_noise(slow[20:30]) + op_steps(0) + op_time(50) +
      op_noise(slow[30:]) + op_steps())

# ---- libzq_device call sequences: the context (0 default, 1 threaded, 2 driven), then
# steps, each an operation byte (the slot in its high nibble, bit 3 for the context's
# operations) and its argument bytes, read as fuzz_calls_device.cpp reads them ----
DEFAULT, THREADED, DRIVEN = 0, 1, 2
OPEN, OPEN_BAD, CLOSE, COMMAND, BARCODE, LIST, STRERROR = 0, 1, 2, 3, 5, 6, 7
SUBMIT, CANCEL, DISPATCH, TIMEOUTS, SILENCE, GET_FD, RENEW = 8, 10, 11, 12, 13, 14, 15
# Command numbers of zq_device.h (ZQD_CMD_...), and the flags of a submitted command.
GET_TRIGGER_MODE, SET_PREFIX, GET_PREFIX, SET_BEEP_VOLUME = 5, 14, 16, 20
PLAY_BEEP, CMD_SET_PROCESS, COMMAND_COUNT = 33, 34, 36
SAVE, WAIT_ACK, NO_DATA, HANDLE_TIMEOUT, NO_CALLBACK = 1, 2, 4, 8, 16
VALUE_300 = 203  # value bytes from 200 on pick the odd values


def step(slot, op, *args):
    return bytes([(slot << 4) | op, *args])


def open_good(slot, wake=1, params=1):  # wake byte 1: the pause of -1 + 1 = 0 ms
    return step(slot, OPEN, wake, params)


def submit(slot, command, value=0, flags=0, param_id=(0, 0), length=0, timeout=0):
    args = [command, value, flags, *param_id, length]
    if not flags & HANDLE_TIMEOUT:
        args.append(timeout)
    return step(slot, SUBMIT, *args)


def calls(context, *steps):
    return bytes([context]) + b"".join(steps)


# The sequences of the default context from before contexts were chosen, unchanged.
write("fuzz_calls_device", "bad_open_and_list", bytes([DEFAULT]) + bytes.fromhex("0103000101010601020722"))
write("fuzz_calls_device", "open_command_close", bytes([DEFAULT]) + bytes.fromhex("0001030005030102"))
write("fuzz_calls_device", "three_handles", bytes([DEFAULT]) + bytes.fromhex("000110012000030213002202"))
write("fuzz_calls_device", "threaded_submit_cancel_close", calls(
    THREADED, open_good(0), submit(0, GET_TRIGGER_MODE, flags=HANDLE_TIMEOUT), step(0, SILENCE, 0),
    submit(0, SET_BEEP_VOLUME, 30, HANDLE_TIMEOUT), submit(0, SET_BEEP_VOLUME, 31, HANDLE_TIMEOUT),
    step(0, CANCEL, 1), step(0, CANCEL, 3), step(0, CLOSE)))
write("fuzz_calls_device", "driven_commands_and_dispatch", calls(
    DRIVEN, open_good(0), open_good(1), step(0, BARCODE), step(0, DISPATCH, 0), step(1, COMMAND, 1),
    submit(0, GET_PREFIX, flags=HANDLE_TIMEOUT, length=8), step(0, DISPATCH, 1),
    step(1, TIMEOUTS, 50, 50), step(1, SILENCE, 0), step(1, COMMAND, 1), step(0, GET_FD),
    step(1, CLOSE)))
write("fuzz_calls_device", "driven_silent_time_outs_and_renew", calls(
    DRIVEN, open_good(0), step(0, SILENCE, 0), step(0, TIMEOUTS, 25, 25),
    submit(0, SET_BEEP_VOLUME, 40, timeout=40), submit(0, GET_TRIGGER_MODE, flags=HANDLE_TIMEOUT | NO_CALLBACK),
    step(0, COMMAND, 1), step(0, DISPATCH, 1), step(0, RENEW), open_good(0), step(0, COMMAND, 1)))
write("fuzz_calls_device", "default_submit_then_close", calls(
    DEFAULT, open_good(2), submit(2, PLAY_BEEP, 2, HANDLE_TIMEOUT),
    submit(2, CMD_SET_PROCESS, 5, WAIT_ACK | HANDLE_TIMEOUT, (0x10, 0x00), 1), step(2, DISPATCH, 0),
    step(2, CLOSE)))
write("fuzz_calls_device", "threaded_bad_requests", calls(
    THREADED, open_good(0), submit(0, 0, flags=HANDLE_TIMEOUT), submit(0, COMMAND_COUNT, flags=HANDLE_TIMEOUT),
    submit(0, SET_BEEP_VOLUME, VALUE_300, HANDLE_TIMEOUT),
    submit(0, SET_PREFIX, flags=NO_DATA | HANDLE_TIMEOUT, length=4), step(0, CANCEL, 10), step(1, CANCEL, 1),
    step(0, RENEW)))
