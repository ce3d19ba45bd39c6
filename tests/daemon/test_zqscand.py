# SPDX-License-Identifier: MIT
"""zqscand through its socket: scanners listed, barcodes shared, settings changed, claims
contended, bad requests answered, slow clients let go, a restart survived."""

import json
import os
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from conftest import DEADLINE, FRONT, SCANNERS, Client, Daemon, VirtualSerial, config_for


def test_lists_every_scanner_and_the_socket_is_for_its_group_only(daemon, serial_pair):
    c = daemon.connect()
    scanners = {s["name"]: s for s in c.ok("list")}
    assert sorted(scanners) == SCANNERS
    assert scanners["till-0"]["kind"] == "serial"
    assert scanners["till-0"]["path"] == serial_pair[0].path
    assert scanners["front"]["kind"] == "hidpos"
    assert (scanners["front"]["path"], scanners["front"]["serial_number"]) == ("/dev/hidraw0", "VS1")
    assert (scanners["hidpos-VS2"]["path"], scanners["hidpos-VS2"]["serial_number"]) == ("/dev/hidraw1", "VS2")
    assert scanners["front"]["product"] != ""
    assert (scanners["front"]["vendor_id"], scanners["front"]["product_id"]) == (0x9901, 0x0305)
    assert all(s["connected"] and not s["claimed"] for s in scanners.values())
    assert stat.S_IMODE(os.stat(daemon.socket).st_mode) == 0o660


@pytest.mark.parametrize("scanner", ["till-0", "front", "hidpos-VS2"])
def test_a_setting_set_by_name_is_held_by_the_scanner(daemon, serial_pair, scanner):
    c = daemon.connect()
    assert c.ok("set", scanner=scanner, setting="volume", value=30, save=True) is True
    assert c.ok("set", scanner=scanner, setting="prefix", value="P:") is True
    # Another client reads what the scanner holds now.
    other = daemon.connect()
    assert other.ok("get", scanner=scanner, setting="volume") == 30
    assert other.ok("get", scanner=scanner, setting="prefix") == "P:"
    every = other.ok("get", scanner=scanner)
    assert every["volume"] == 30 and every["prefix"] == "P:" and "trigger-mode" in every
    assert other.ok("raw_get", scanner=scanner, param="1010") == "0000001e"
    # The scanners beside it keep their own.
    for beside in SCANNERS:
        if beside != scanner:
            assert other.ok("get", scanner=beside, setting="volume") == 0, beside
    if scanner == "till-0":
        assert "numeric 1010 30" in serial_pair[0].saved()
    info = other.ok("info", scanner=scanner)
    assert info["version_info"] != "" and info["name"] == scanner
    # Each change is logged with the peer credentials of the client that made it.
    assert f"(pid {os.getpid()}, uid {os.getuid()}, gid {os.getgid()}): set volume 30 (saved) on {scanner}" in daemon.log_text()


def test_every_barcode_reaches_every_subscriber_once_and_in_order(daemon, serial_pair):
    all_of_them = daemon.connect()
    only_till1 = daemon.connect()
    unsubscribed = daemon.connect()
    assert all_of_them.ok("subscribe") is True
    assert only_till1.ok("subscribe", scanners=["till-1"]) is True
    sent = [f"B{i:03d}" for i in range(100)]
    serial_pair[0].send(*sent)
    serial_pair[1].send(*sent)
    for client, scanner in [(all_of_them, "till-0"), (all_of_them, "till-1"), (only_till1, "till-1")]:
        got = client.barcodes(scanner, len(sent))
        assert [b["data"] for b in got] == sent
        assert [b["seq"] for b in got] == list(range(1, len(sent) + 1))
        assert got[0]["hex"] == "42303030" and got[0]["type"] == 3
    # Nothing more came: no barcode twice, none of another scanner, none unasked for.
    assert all_of_them.ok("list") and only_till1.ok("list") and unsubscribed.ok("list")
    assert not [e for e in all_of_them.events + only_till1.events if e["event"] == "barcode"]
    assert unsubscribed.events == []


def test_each_barcode_event_carries_only_its_own_barcode(daemon, serial_pair):
    # Long and short barcodes in turn, one with a byte that is no UTF-8: each event has its
    # own text and bytes, nothing of the one before, in the members and order of every event.
    client = daemon.connect()
    assert client.ok("subscribe", scanners=["till-0"]) is True
    sent = [b"LONGER-BARCODE-0123456789-ABCDEFGHIJ", b"S", b"MID\xffDLE", b"x" * 300, b"Z9", b"Q"]
    serial_pair[0].process.stdin.write(b"".join(raw + b"\n" for raw in sent))
    serial_pair[0].process.stdin.flush()
    got = client.barcodes("till-0", len(sent))
    for seq, (event, raw) in enumerate(zip(got, sent), start=1):
        assert list(event) == ["data", "event", "hex", "scanner", "seq", "type"]
        assert event["data"] == raw.decode("utf-8", errors="replace")
        assert event["hex"] == raw.hex()
        assert (event["scanner"], event["seq"], event["type"]) == ("till-0", seq, 3)


def test_a_claim_gives_one_client_the_barcodes_and_the_settings(daemon, serial_pair):
    holder, other = daemon.connect(), daemon.connect()
    other.ok("subscribe", scanners=["till-0"])
    assert holder.ok("claim", scanner="till-0") is True
    assert holder.ok("claim", scanner="till-0") is True  # again: still its own
    for request in [
        {"cmd": "claim"},
        {"cmd": "set", "setting": "volume", "value": 5},
        {"cmd": "raw_set", "param": "1010", "data": "05"},
        {"cmd": "decode", "action": "start"},
        {"cmd": "beep"},
        {"cmd": "reset"},
    ]:
        args = {k: v for k, v in request.items() if k != "cmd"}
        r = other.call(request["cmd"], scanner="till-0", **args)
        assert (r["ok"], r["error"]) == (False, "EBUSY"), request
    assert other.ok("get", scanner="till-0", setting="volume") is not None  # reading stays open
    assert other.call("release", scanner="till-0")["error"] == "EPERM"
    mine = {s["name"]: s for s in holder.ok("list")}["till-0"]
    theirs = {s["name"]: s for s in other.ok("list")}["till-0"]
    assert (mine["claimed"], mine["claimed_by_you"], theirs["claimed_by_you"]) == (True, True, False)

    # While claimed, only the holder has the barcodes, though it never subscribed.
    serial_pair[0].send("claimed-1", "claimed-2")
    assert [b["data"] for b in holder.barcodes("till-0", 2)] == ["claimed-1", "claimed-2"]
    holder.ok("release", scanner="till-0")
    other.event("claim", scanner="till-0", claimed=False)
    serial_pair[0].send("free")
    assert other.barcodes("till-0", 1)[0]["data"] == "free"
    assert not [e for e in other.events if e["event"] == "barcode"]


def test_a_claimant_killed_frees_its_claim(daemon):
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import json, socket, sys, time\n"
            "s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
            "s.sendall(b'{\"id\":1,\"cmd\":\"claim\",\"scanner\":\"front\"}\\n')\n"
            "print(s.recv(4096).decode(), flush=True); time.sleep(60)\n",
            str(daemon.socket),
        ],
        stdout=subprocess.PIPE,
    )
    assert json.loads(child.stdout.readline())["ok"] is True
    c = daemon.connect()
    assert c.call("claim", scanner="front")["error"] == "EBUSY"
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=DEADLINE)
    end = time.monotonic() + DEADLINE
    while not c.call("claim", scanner="front")["ok"]:
        assert time.monotonic() < end
        time.sleep(0.05)


BAD_REQUESTS = [
    (b"not json\n", None, "EBADMSG"),
    (b"[1, 2]\n", None, "EBADMSG"),
    (b'{"id": 7, "cmd": 3}\n', 7, "EINVAL"),
    (b'{"id": 8}\n', 8, "EINVAL"),
    (b'{"id": 9, "cmd": "format_disk"}\n', 9, "ENOSYS"),
    (b'{"id": "a", "cmd": "get", "scanner": 5}\n', "a", "EINVAL"),
    (b'{"id": 10, "cmd": "get", "scanner": "till-0", "setting": "colour"}\n', 10, "EINVAL"),
    (b'{"id": 11, "cmd": "set", "scanner": "till-0", "setting": "volume", "value": -1}\n', 11, "EINVAL"),
    (b'{"id": 12, "cmd": "set", "scanner": "till-0", "setting": "volume", "value": 101}\n', 12, "EINVAL"),
    (b'{"id": 13, "cmd": "set", "scanner": "till-0", "setting": "prefix", "value": ""}\n', 13, "EINVAL"),
    (b'{"id": 14, "cmd": "raw_get", "scanner": "till-0", "param": "10"}\n', 14, "EINVAL"),
    (b'{"id": 15, "cmd": "raw_set", "scanner": "till-0", "param": "1010", "data": "zz"}\n', 15, "EINVAL"),
    (b'{"id": 16, "cmd": "get", "scanner": "/dev/ttyS0", "setting": "volume"}\n', 16, "ENODEV"),
    (b'{"id": 17, "cmd": "subscribe", "scanners": "till-0"}\n', 17, "EINVAL"),
    (b'{"id": 18, "cmd": "set", "scanner": "till-0", "setting": "volume", "value": 5, "save": 1}\n', 18, "EINVAL"),
    (b"{" + b" " * (1024 * 1024) + b"}\n", None, "EMSGSIZE"),
]


def test_each_bad_request_gets_an_error_and_the_connection_stays(daemon):
    c = daemon.connect()
    for line, request_id, error in BAD_REQUESTS:
        c.send_line(line)
        r = c.reply(request_id)
        assert (r["ok"], r["error"]) == (False, error), line[:80]
        assert r["text"] != ""
    # A line split across writes is one request; an empty line is none.
    c.send_line(b'\n{"id": 99, "cmd": ')
    time.sleep(0.05)
    c.send_line(b'"list"}\n')
    assert c.reply(99)["ok"] is True
    assert sorted(s["name"] for s in c.ok("list")) == SCANNERS


def test_a_client_may_have_32_commands_waiting_and_is_told_to_wait_beyond(daemon):
    c = daemon.connect()
    lines = "".join(
        json.dumps({"id": i, "cmd": "get", "scanner": "till-0", "setting": "volume"}) + "\n"
        for i in range(40)
    )
    c.send_line(lines.encode())
    replies = [c.reply(i) for i in range(40)]
    assert [r["ok"] for r in replies] == [True] * 32 + [False] * 8
    assert {r["error"] for r in replies[32:]} == {"EAGAIN"}
    # A last request without its line end is answered when the client stops sending.
    c.send_line(b'{"id": 50, "cmd": "list"}')
    c.sock.shutdown(socket.SHUT_WR)
    assert c.reply(50)["ok"] is True
    with pytest.raises(EOFError):
        c.read_message()


def test_a_command_to_a_scanner_that_goes_fails_and_the_state_is_told(tmp_path):
    silent = VirtualSerial(tmp_path, "--silent", "get")
    d = Daemon(tmp_path, config_for([silent], FRONT), hidpos=True)
    d.start()
    try:
        c = d.connect()
        c.ok("subscribe")
        c.send_line(b'{"id": 1, "cmd": "get", "scanner": "till-0", "setting": "volume"}\n')
        time.sleep(0.2)
        silent.stop()  # the line is lost while the get waits for its answer
        r = c.reply(1)
        assert r["ok"] is False and r["error"] in ("ENODEV", "ECANCELED", "ETIMEDOUT", "EIO"), r
        c.event("state", scanner="till-0", connected=False)
        # A HID-POS scanner unplugged and plugged in again: told both ways, same name; the
        # other one is not disturbed.
        d.hid("unplug 0")
        c.event("state", scanner="front", connected=False)
        assert c.call("beep", scanner="front")["error"] == "ENODEV"
        assert c.ok("beep", scanner="hidpos-VS2") is True
        d.hid("plug 0")
        c.event("state", scanner="front", connected=True)
        assert c.ok("beep", scanner="front") is True
        assert sorted(s["name"] for s in c.ok("list")) == ["front", "hidpos-VS2", "till-0"]
        assert not [e for e in c.events if e.get("scanner") == "hidpos-VS2"]
    finally:
        assert d.stop() == 0


def test_a_client_that_does_not_read_is_let_go_and_the_others_miss_nothing(tmp_path):
    s = VirtualSerial(tmp_path)
    d = Daemon(tmp_path, config_for([s], "[daemon]\nclient_queue_kib = 64\n"), hidpos=False)
    d.start()
    try:
        reader, slow = d.connect(), d.connect()
        reader.ok("subscribe")
        slow.ok("subscribe")
        # The reader takes what comes at once, on a thread of its own.
        received = bytearray()
        done = threading.Event()

        def read_all():
            reader.sock.settimeout(None)
            while chunk := reader.sock.recv(1 << 20):
                received.extend(chunk)
            done.set()

        threading.Thread(target=read_all, daemon=True).start()
        # In batches that the reader has whole before the next is sent, so that only the
        # client that never reads falls behind, however busy the machine is.
        sent = [f"{i:05d}-" + "x" * 200 for i in range(3000)]
        for at in range(0, len(sent), 100):
            s.send(*sent[at : at + 100])
            end = time.monotonic() + 60
            while received.count(b"\n") < at + 100 and time.monotonic() < end:
                time.sleep(0.01)
        got = [json.loads(line) for line in bytes(received).splitlines()]
        assert [b["data"] for b in got] == sent
        # The slow one had what fitted in its queue, in order, then the daemon let it go.
        seen = []
        with pytest.raises(EOFError):
            while True:
                seen.append(slow.read_message())
        seqs = [m["seq"] for m in seen if m.get("event") == "barcode"]
        assert seqs == list(range(1, len(seqs) + 1)) and len(seqs) < len(sent)
        assert "queue is full (64 KiB)" in d.log_text()
        assert reader.sock.fileno() >= 0 and not done.is_set()
    finally:
        assert d.stop() == 0
        s.stop()


def test_clients_reconnect_to_a_daemon_started_again(tmp_path, serial_pair):
    d = Daemon(tmp_path, config_for(serial_pair), hidpos=False)
    d.start()
    c = d.connect()
    c.ok("claim", scanner="till-0")
    assert d.stop() == 0
    assert not d.socket.exists()
    with pytest.raises(EOFError):
        while True:
            c.read_message()
    # A socket file left by a daemon that died is replaced, not refused.
    d.start()
    d.process.send_signal(signal.SIGKILL)
    d.process.wait(timeout=DEADLINE)
    assert d.socket.exists()
    d.start()
    again = d.connect()
    assert {s["name"]: s["claimed"] for s in again.ok("list")} == {"till-0": False, "till-1": False}
    assert again.ok("get", scanner="till-1", setting="volume") == 0
    # A second daemon on the same socket is refused while the first listens.
    second = subprocess.run(
        [os.environ["ZQSCAND_BIN"], "--config", str(d.config), "--socket", str(d.socket)],
        capture_output=True,
        timeout=DEADLINE,
    )
    assert second.returncode == 1 and b"another zqscand listens" in second.stderr
    assert again.ok("list")
    assert d.stop() == 0


def test_a_shell_user_talks_to_it_through_socat(daemon):
    out = subprocess.run(
        ["socat", "-t", "5", "-", f"UNIX-CONNECT:{daemon.socket}"],
        input=b'{"id":1,"cmd":"get","scanner":"till-1","setting":"volume"}\n',
        capture_output=True,
        timeout=DEADLINE,
    )
    assert json.loads(out.stdout) == {"id": 1, "ok": True, "result": 0}
