# SPDX-License-Identifier: MIT
"""zqscand's Prometheus metrics on [metrics] listen: each scanner's barcodes, commands, errors,
latency and reconnections, the clients and their queues, and the MQTT bridge's queue and
connection, read over HTTP as Prometheus would while the daemon works."""

import os
import re
import subprocess
import time
import urllib.error
import urllib.request

from conftest import DEADLINE, FRONT, Daemon, VirtualSerial, config_for
from test_mqtt import Broker, free_port, mqtt_section


def scrape(port):
    """The samples of /metrics: {(name, labels): value}, every line checked for its form."""
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=DEADLINE) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
        text = r.read().decode()
    samples = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        assert m, line
        labels = tuple(re.findall(r'([a-z_]+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    for (n, ls), v in samples.items():
        if n == name and all((k, str(val)) in ls for k, val in labels.items()):
            return v
    raise KeyError((name, labels, sorted(k for k in samples if k[0] == name)))


def wait_until(test, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not test():
        assert time.monotonic() < end
        time.sleep(0.05)


def test_metrics_follow_the_scanners_the_clients_and_the_bridge(tmp_path):
    # till-1 refuses to beep: a command that fails.
    serial_pair = [VirtualSerial(tmp_path), VirtualSerial(tmp_path, "--nack", "beep")]
    broker = Broker(tmp_path)
    broker.start()
    port = free_port()
    extra = FRONT + mqtt_section(broker) + f"[metrics]\nlisten = 127.0.0.1:{port}\n"
    d = Daemon(tmp_path, config_for(serial_pair, extra), hidpos=True)
    d.start()
    try:
        wait_until(lambda: value(scrape(port), "zqscand_mqtt_connected") == 1)
        c = d.connect()
        c.ok("subscribe")
        # Barcodes, counted per scanner, and delivered to the broker.
        serial_pair[0].send(*[f"N{i}" for i in range(7)])
        c.barcodes("till-0", 7)
        wait_until(lambda: value(scrape(port), "zqscand_mqtt_barcodes_delivered_total") == 7)
        s = scrape(port)
        assert value(s, "zqscand_barcodes_total", scanner="till-0") == 7
        assert value(s, "zqscand_barcodes_total", scanner="till-1") == 0
        assert value(s, "zqscand_scanner_connected", scanner="front") == 1
        assert value(s, "zqscand_mqtt_queue_barcodes") == 0

        # Commands: counted, timed into the histogram, the failed ones apart.
        for _ in range(3):
            c.ok("get", scanner="till-1", setting="volume")
        assert c.call("beep", scanner="till-1")["ok"] is False
        s = scrape(port)
        assert value(s, "zqscand_commands_total", scanner="till-1") == 4
        assert value(s, "zqscand_command_errors_total", scanner="till-1") == 1
        assert value(s, "zqscand_command_errors_total", scanner="till-0") == 0
        buckets = [v for (n, ls), v in s.items() if n == "zqscand_command_duration_seconds_bucket"
                   and ("scanner", "till-1") in ls]
        assert buckets == sorted(buckets) and buckets[-1] == 4  # cumulative, +Inf last
        assert value(s, "zqscand_command_duration_seconds_count", scanner="till-1") == 4
        assert value(s, "zqscand_command_duration_seconds_sum", scanner="till-1") > 0

        # A HID-POS scanner unplugged and plugged in again: one reconnection.
        d.hid("unplug 0")
        c.event("state", scanner="front", connected=False)
        assert value(scrape(port), "zqscand_scanner_connected", scanner="front") == 0
        d.hid("plug 0")
        c.event("state", scanner="front", connected=True)
        s = scrape(port)
        assert value(s, "zqscand_scanner_reconnects_total", scanner="front") == 1
        assert value(s, "zqscand_scanner_reconnects_total", scanner="till-0") == 0

        # A client that does not read has bytes waiting in its queue, and none once it reads.
        slow = d.connect()
        slow.ok("subscribe", scanners=["till-1"])
        s = scrape(port)
        assert value(s, "zqscand_clients") == 3  # the bridge, c and slow
        ids = [dict(ls)["client"] for (n, ls), v in s.items() if n == "zqscand_client_queue_bytes"]
        assert len(ids) == 3
        long_ones = [f"{i:04d}-" + "y" * 200 for i in range(800)]
        serial_pair[1].send(*long_ones)
        c.barcodes("till-1", len(long_ones))  # c has read them all; slow has read none
        s = scrape(port)
        waiting = {dict(ls)["client"]: v for (n, ls), v in s.items()
                   if n == "zqscand_client_queue_bytes"}
        assert sorted(waiting.values())[:2] == [0, 0]
        slow_id, most = max(waiting.items(), key=lambda kv: kv[1])
        assert 0 < most <= 1024 * 1024
        got = slow.barcodes("till-1", len(long_ones), timeout=30)
        assert [b["data"] for b in got] == long_ones
        assert value(scrape(port), "zqscand_client_queue_bytes", client=slow_id) == 0

        # The broker away: the bridge's queue grows, then empties into the broker again.
        wait_until(lambda: value(scrape(port), "zqscand_mqtt_queue_barcodes") == 0)
        broker.stop()
        wait_until(lambda: value(scrape(port), "zqscand_mqtt_connected") == 0)
        serial_pair[0].send("away-1", "away-2", "away-3")
        c.barcodes("till-0", 3)
        assert value(scrape(port), "zqscand_mqtt_queue_barcodes") == 3
        broker.start()
        wait_until(lambda: value(scrape(port), "zqscand_mqtt_queue_barcodes") == 0, timeout=30)
        s = scrape(port)
        assert value(s, "zqscand_mqtt_connected") == 1
        assert value(s, "zqscand_mqtt_reconnects_total") == 1
        assert value(s, "zqscand_mqtt_barcodes_delivered_total") == 7 + 800 + 3
        assert value(s, "zqscand_mqtt_barcodes_dropped_total") == 0
    finally:
        assert d.stop() == 0, d.log_text()
        assert "ERROR: AddressSanitizer" not in d.log_text()
        broker.stop()
        for scanner in serial_pair:
            scanner.stop()


def test_metrics_serve_only_their_page(tmp_path):
    port = free_port()
    d = Daemon(tmp_path, f"[metrics]\nlisten = 127.0.0.1:{port}\n", hidpos=False)
    d.start()
    try:
        for path, method, status in [("/", "GET", 404), ("/metrics/x", "GET", 404),
                                     ("/metrics", "POST", 405), ("/metrics", "GET", 200)]:
            request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                             data=b"x" if method == "POST" else None)
            try:
                with urllib.request.urlopen(request, timeout=DEADLINE) as r:
                    got = r.status
            except urllib.error.HTTPError as e:
                got = e.code
            assert got == status, (path, method)
        # Without [mqtt] there are no bridge metrics.
        assert not [k for k in scrape(port) if k[0].startswith("zqscand_mqtt_")]
        # The address is the daemon's while it runs: a second one cannot have it.
        (tmp_path / "other").mkdir()
        other = Daemon(tmp_path / "other", f"[metrics]\nlisten = 127.0.0.1:{port}\n", hidpos=False)
        r = subprocess.run([os.environ["ZQSCAND_BIN"], "--config", str(other.config), "--socket",
                            str(other.socket)], capture_output=True, text=True, timeout=DEADLINE)
        assert r.returncode == 1 and f"cannot serve metrics on 127.0.0.1:{port}" in r.stderr
    finally:
        assert d.stop() == 0
