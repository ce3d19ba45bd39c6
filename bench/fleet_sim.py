#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A store chain's fleet on one machine: how zqscand's MQTT bridge carries many tills'
barcodes through one broker, and what it costs.

One mosquitto broker on a free loopback port, N zqscand daemons (default 50, "till-0" ...,
site "sim"), each with a socket and configuration of its own and two virtual serial scanners
(zq_virtual_scanner on pseudo-terminals, wake_ms = 0), and one paho MQTT 5 subscriber on
zq/v1/sim/+/+/barcode at QoS 1. Once every daemon is online and every scanner attached, each
scanner sends --rate barcodes a second (default 10) for --seconds (default 30): this program
writes one line to a virtual scanner's standard input for each barcode, and the line carries
the barcode's number and its send time (time.monotonic_ns(), the subscriber's clock too).

It measures, once the subscriber has every barcode (or none came for 10 s):
  - barcodes sent and received; per (till, scanner), from the events' `seq`: lost (numbers
    never received), repeated (numbers received again), out of order (a number below one
    already received), and misnumbered (a `seq` that is not the barcode's own number, which
    a barcode lost between the scanner and the daemon would cause);
  - latency from the write to the scanner to the subscriber's callback: p50, p99, max;
  - the CPU seconds (utime + stime, /proc/PID/stat) of the broker and of the daemons over the
    sending and draining, the daemons' as a sum, per daemon, and per barcode.
The subscriber is Python: its own delay is part of the latency. It exits 1 when a barcode was
lost, repeated, out of order or misnumbered, or a daemon failed.

    python3 bench/fleet_sim.py --build build [--daemons 50] [--seconds 30] [--rate 10]
"""

import argparse
import json
import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

try:
    import paho.mqtt.client as mqtt
except ImportError:
    # Debian's python3-paho-mqtt is in the system's Python, not in another one on the PATH.
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

MOSQUITTO = "/usr/sbin/mosquitto"
SITE = "sim"
SCANNERS = ("s0", "s1")  # each daemon's two serial scanners
READY_S = 60.0  # for every daemon to be online and every scanner attached
DRAIN_S = 10.0  # after the last barcode sent, how long the subscriber may go without one
TICK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid: int) -> float:
    """The user and system CPU time of process `pid`, all its threads, so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime and stime, fields 14 and 15


def wait_until(test, timeout, what):
    end = time.monotonic() + timeout
    while not test():
        if time.monotonic() > end:
            raise TimeoutError(what)
        time.sleep(0.05)


class Broker:
    def __init__(self, tmp: Path):
        self.port = free_port()
        self.log = tmp / "broker.log"
        config = tmp / "broker.conf"
        config.write_text(
            "\n".join(
                [
                    # Run as root, it would take another user, who cannot write in tmp.
                    f"user {pwd.getpwuid(os.getuid()).pw_name}",
                    f"listener {self.port} 127.0.0.1",
                    "allow_anonymous true",
                    "persistence false",
                    f"log_dest file {self.log}",
                    # The one subscriber takes every till's barcodes (1000 a second at the
                    # defaults). mosquitto keeps 1000 messages for a client that is behind and
                    # drops the rest, and has 20 in flight to it: a Python subscriber that
                    # lags a moment would lose barcodes that the bridge delivered, or wait on
                    # its PUBACKs. Enough for the whole run waits instead.
                    "max_queued_messages 1000000",
                    # Also the Receive Maximum it gives each daemon: the bridge keeps up to
                    # 256 barcodes unacknowledged, and should not be held below that.
                    "max_inflight_messages 1000",
                ]
            )
            + "\n"
        )
        self.process = subprocess.Popen(
            [MOSQUITTO, "-c", str(config)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
        )

        def listening():
            if self.process.poll() is not None:
                raise RuntimeError("mosquitto exited:\n" + self.log_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(listening, 10, "mosquitto does not listen")

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""


class VirtualSerial:
    """zq_virtual_scanner on a new pseudo-terminal; each line written is one barcode."""

    def __init__(self, binary: str, log):
        self.process = subprocess.Popen(
            [binary, "--pty", "--quiet", "--interval", "0"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=log,
        )
        self.path = self.process.stdout.readline().decode().strip()
        if not self.path.startswith("/dev/"):
            raise RuntimeError(f"zq_virtual_scanner printed {self.path!r}")
        self.sent = 0

    def send(self, line: bytes) -> None:
        self.process.stdin.write(line)
        self.process.stdin.flush()


class Daemon:
    def __init__(self, binary: str, tmp: Path, index: int, port: int, scanners, queue_max: int):
        self.name = f"till-{index}"
        folder = tmp / self.name
        folder.mkdir()
        self.log = folder / "zqscand.log"
        config = folder / "zqscand.conf"
        text = "".join(
            f"[serial {name}]\nport = {s.path}\nwake_ms = 0\n"
            for name, s in zip(SCANNERS, scanners)
        )
        text += (
            f"[mqtt]\nhost = 127.0.0.1\nport = {port}\nsite = {SITE}\nhost_name = {self.name}\n"
            f"queue_max = {queue_max}\n"
        )
        config.write_text(text)
        self.scanners = scanners
        self.process = subprocess.Popen(
            [binary, "--foreground", "--config", str(config),
             "--socket", str(folder / "zqscand.sock")],
            stderr=open(self.log, "wb"),
        )

    def log_text(self) -> str:
        return self.log.read_text(errors="replace")


class Subscriber:
    """A paho MQTT 5 client on the site's barcodes, states and presence. The callback only
    stamps and keeps each barcode message; it is read after the run."""

    def __init__(self, port: int):
        self.lock = threading.Lock()
        self.barcodes = []  # (arrival ns, topic, payload)
        self.online = set()  # tills whose status is online
        self.attached = set()  # (till, scanner) whose state is connected
        self.subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"fleet-sim-{os.getpid()}", protocol=mqtt.MQTTv5)
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = lambda *a, **k: self.subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()
        if not self.subscribed.wait(10):
            raise TimeoutError("the subscriber did not subscribe")

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        prefix = f"zq/v1/{SITE}/"
        client.subscribe(
            [(prefix + "+/+/barcode", 1), (prefix + "+/status", 1), (prefix + "+/+/state", 1)]
        )

    def _on_message(self, client, userdata, msg):
        now = time.monotonic_ns()
        levels = msg.topic.split("/")
        if levels[-1] == "barcode":
            with self.lock:
                self.barcodes.append((now, levels, msg.payload))
        elif levels[-1] == "status":
            with self.lock:
                (self.online.add if msg.payload == b"online" else self.online.discard)(levels[3])
        elif levels[-1] == "state":
            key = (levels[3], levels[4])
            with self.lock:
                if json.loads(msg.payload).get("connected"):
                    self.attached.add(key)
                else:
                    self.attached.discard(key)

    def count(self) -> int:
        with self.lock:
            return len(self.barcodes)

    def ready(self, tills: int) -> bool:
        with self.lock:
            return len(self.online) == tills and len(self.attached) == tills * len(SCANNERS)

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def drive(scanners, rate: float, seconds: float) -> None:
    """Sends `rate` barcodes a second from each scanner for `seconds`, the scanners' sends
    spread evenly over each period. A line is the barcode's number (from 0) and its send time;
    a late send goes at once, the schedule stays."""
    step = 1.0 / rate / len(scanners)
    total = int(round(rate * seconds)) * len(scanners)
    start = time.monotonic()
    for n in range(total):
        delay = start + n * step - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        s = scanners[n % len(scanners)]
        s.send(f"{s.sent}-{time.monotonic_ns()}\n".encode())
        s.sent += 1


def percentile(ordered, fraction: float) -> float:
    if not ordered:
        return float("nan")
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def tally(barcodes, keys):
    """Per (till, scanner): the seq numbers' losses, repeats and disorder, from the barcode
    messages in arrival order; and the first arrivals' latencies in ms."""
    seen = {k: set() for k in keys}
    highest = {k: 0 for k in keys}
    repeated = out_of_order = misnumbered = foreign = 0
    latencies = []
    for arrival, levels, payload in barcodes:
        key = (levels[3], levels[4])
        if key not in seen:
            foreign += 1
            continue
        event = json.loads(payload)
        seq = event["seq"]
        if seq in seen[key]:
            repeated += 1
            continue
        seen[key].add(seq)
        if seq < highest[key]:
            out_of_order += 1
        highest[key] = max(highest[key], seq)
        number, sent_ns = event["data"].split("-")
        if int(number) + 1 != seq:
            misnumbered += 1
        latencies.append((arrival - int(sent_ns)) / 1e6)
    return seen, repeated, out_of_order, misnumbered, foreign, sorted(latencies)


def run(args, tmp: Path) -> int:
    binaries = Path(args.build) / "bin"
    zqscand, virtual_scanner = str(binaries / "zqscand"), str(binaries / "zq_virtual_scanner")
    for b in (zqscand, virtual_scanner):
        if not os.access(b, os.X_OK):
            raise SystemExit(f"fleet_sim: no {b}; build zqscand and zq_virtual_scanner first")

    broker = Broker(tmp)
    subscriber = daemons = None
    scanners = []
    try:
        subscriber = Subscriber(broker.port)
        with open(tmp / "scanners.log", "wb") as log:
            for _ in range(args.daemons * len(SCANNERS)):
                scanners.append(VirtualSerial(virtual_scanner, log))
        k = len(SCANNERS)
        pairs = [scanners[i : i + k] for i in range(0, len(scanners), k)]
        daemons = [Daemon(zqscand, tmp, i, broker.port, pair, args.queue_max)
                   for i, pair in enumerate(pairs)]

        def ready():
            for d in daemons:
                if d.process.poll() is not None:
                    raise RuntimeError(f"{d.name} exited:\n{d.log_text()}")
            return subscriber.ready(len(daemons))

        wait_until(ready, READY_S, "not every daemon came online with both scanners")

        pids = [broker.process.pid, *(d.process.pid for d in daemons)]
        cpu_start = {pid: cpu_seconds(pid) for pid in pids}
        began = time.monotonic()
        drive(scanners, args.rate, args.seconds)
        sent = sum(s.sent for s in scanners)
        sending = time.monotonic() - began
        last, last_change = -1, time.monotonic()
        while subscriber.count() < sent and time.monotonic() - last_change < DRAIN_S:
            if subscriber.count() != last:
                last, last_change = subscriber.count(), time.monotonic()
            time.sleep(0.05)
        drained = time.monotonic() - began - sending
        time.sleep(0.5)  # for a repeat that may follow the last barcode
        cpu = {pid: cpu_seconds(pid) - t for pid, t in cpu_start.items()}

        with subscriber.lock:
            barcodes = list(subscriber.barcodes)
        keys = [(d.name, name) for d in daemons for name in SCANNERS]
        seen, repeated, out_of_order, misnumbered, foreign, latencies = tally(barcodes, keys)
        sent_by = {(d.name, name): s.sent for d in daemons for name, s in zip(SCANNERS, d.scanners)}
        lost = sum(len(set(range(1, sent_by[k] + 1)) - seen[k]) for k in keys)
        beyond = sum(sum(1 for q in seen[k] if q > sent_by[k]) for k in keys)
        received = len(barcodes)

        broker_cpu = cpu[broker.process.pid]
        daemon_cpu = [cpu[d.process.pid] for d in daemons]
        failed = [d.name for d in daemons if d.process.poll() is not None]

        def per_barcode(seconds):
            return 1e6 * seconds / sent if sent else float("nan")


        n = len(daemons)
        print(f"fleet_sim: {n} daemons x {len(SCANNERS)} scanners, {args.rate:g} barcodes/s each "
              f"for {args.seconds:g} s, one broker, one subscriber (QoS 1)")
        print(f"  sending took {sending:.2f} s, the subscriber had the rest {drained:.2f} s later")
        print(f"  barcodes   sent {sent}  received {received}  lost {lost}  repeated {repeated}  "
              f"out of order {out_of_order}  misnumbered {misnumbered + beyond}")
        print(f"  latency    p50 {percentile(latencies, 0.50):.2f} ms  "
              f"p99 {percentile(latencies, 0.99):.2f} ms  max {percentile(latencies, 1.0):.2f} ms"
              "  (write to the scanner to the subscriber's callback)")
        print(f"  broker     {broker_cpu:.2f} CPU s  "
              f"({per_barcode(broker_cpu):.1f} us per barcode)")
        print(f"  daemons    {sum(daemon_cpu):.2f} CPU s in all, {sum(daemon_cpu) / n:.3f} s per "
              f"daemon (max {max(daemon_cpu):.3f}), {per_barcode(sum(daemon_cpu)):.1f} us per "
              "barcode in its daemon")
        if foreign:
            print(f"  {foreign} barcodes came from tills or scanners not simulated")
        if failed:
            print(f"  daemons that exited during the run: {', '.join(failed)}")
        bad = lost or repeated or out_of_order or misnumbered or beyond or foreign or failed
        return 1 if bad else 0
    finally:
        if subscriber is not None:
            subscriber.close()
        for d in daemons or []:
            if d.process.poll() is None:
                d.process.send_signal(signal.SIGTERM)
        for d in daemons or []:
            try:
                d.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                d.process.kill()
                d.process.wait()
        for s in scanners:
            s.process.terminate()
        for s in scanners:
            s.process.wait()
        broker.process.terminate()
        broker.process.wait()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build", help="the build folder (its bin/ is used)")
    parser.add_argument("--daemons", type=int, default=50, help="tills, each one zqscand")
    parser.add_argument("--seconds", type=float, default=30, help="how long the scanners send")
    parser.add_argument("--rate", type=float, default=10, help="barcodes a second per scanner")
    parser.add_argument("--queue-max", type=int, default=10000, help="each daemon's queue_max")
    args = parser.parse_args()
    if args.daemons < 1 or args.seconds <= 0 or args.rate <= 0:
        parser.error("--daemons, --seconds and --rate are positive")
    with tempfile.TemporaryDirectory(prefix="zq-fleet-") as tmp:
        return run(args, Path(tmp))


if __name__ == "__main__":
    sys.exit(main())
