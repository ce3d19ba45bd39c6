# SPDX-License-Identifier: MIT
"""zqscand's MQTT bridge against a real mosquitto broker on a loopback port of its own:
barcodes, retained states, identities and presence on the topic tree, requests answered to
their response topic, the broker stopped mid-stream and started again, a wrong password."""

import json
import os
import pwd
import signal
import socket
import subprocess
import threading
import time
import uuid

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

import pytest

from conftest import DEADLINE, Daemon, VirtualSerial, config_for, wait_until

MOSQUITTO = "/usr/sbin/mosquitto"
PREFIX = "zq/v1/store-1/till-a/"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto on 127.0.0.1:port with its state kept across a restart (sessions and
    retained messages), anonymous or with one user."""

    def __init__(self, tmp, user=None, tls=None):
        self.tmp = tmp
        self.port = free_port()
        self.log = tmp / "broker.log"
        self.config = tmp / "broker.conf"
        lines = [
            # Run as root, it would take another user, who cannot write in the test's folder.
            f"user {pwd.getpwuid(os.getuid()).pw_name}",
            f"listener {self.port} 127.0.0.1",
            "persistence true",
            f"persistence_location {tmp}/",
            f"log_dest file {self.log}",
            # A listener slower than the daemon must not miss what waits for it.
            "max_queued_messages 100000",
            "log_type all",
        ]
        if tls is not None:
            lines += [f"cafile {tls / 'ca.pem'}", f"certfile {tls / 'server.pem'}",
                      f"keyfile {tls / 'server.key'}"]
        if user is None:
            lines.append("allow_anonymous true")
        else:
            passwords = tmp / "broker.passwd"
            subprocess.run(["mosquitto_passwd", "-b", "-c", str(passwords), *user], check=True,
                           capture_output=True)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        self.config.write_text("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", str(self.config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + DEADLINE
        while True:
            assert self.process.poll() is None, self.log_text()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < end, self.log_text()
                time.sleep(0.05)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=DEADLINE)

    def log_text(self) -> str:
        return self.log.read_text() if self.log.exists() else ""


class Listener:
    """A paho MQTT 5 client of the broker keeping every message it gets. With `session`,
    its session outlives its connection, so that what comes while it is away waits for it."""

    def __init__(self, broker, topics=("zq/#",), session=False):
        self.messages = []
        self.cond = threading.Condition()
        self.topics = topics
        self.client = mqtt.Client(client_id=f"test-{uuid.uuid4().hex[:8]}", protocol=mqtt.MQTTv5)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.client.reconnect_delay_set(min_delay=1, max_delay=1)
        props = None
        if session:
            props = Properties(PacketTypes.CONNECT)
            props.SessionExpiryInterval = 600
        self.connected = threading.Event()  # and subscribed
        self.pending = 0
        self.client.connect("127.0.0.1", broker.port, clean_start=not session, properties=props)
        self.client.loop_start()
        assert self.connected.wait(DEADLINE)

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        self.pending = len(self.topics)
        for t in self.topics:
            client.subscribe(t, qos=1)

    def _on_subscribe(self, client, userdata, mid, reason_codes, properties=None):
        self.pending -= 1
        if self.pending == 0:
            self.connected.set()

    def _on_message(self, client, userdata, msg):
        with self.cond:
            self.messages.append(msg)
            self.cond.notify_all()

    def wait_for(self, test, timeout=DEADLINE):
        """The messages once `test(messages)` holds."""
        end = time.monotonic() + timeout
        with self.cond:
            while not test(self.messages):
                left = end - time.monotonic()
                assert left > 0, [(m.topic, m.payload) for m in self.messages[-20:]]
                self.cond.wait(left)
            return list(self.messages)

    def on(self, topic):
        with self.cond:
            return [m for m in self.messages if m.topic == topic]

    def latest(self, topic, timeout=DEADLINE):
        self.wait_for(lambda ms: any(m.topic == topic for m in ms), timeout)
        return self.on(topic)[-1]

    def publish(self, topic, payload, props=None):
        self.client.publish(topic, payload, qos=1, properties=props).wait_for_publish()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def mqtt_section(broker, extra=""):
    return (f"[mqtt]\nhost = 127.0.0.1\nport = {broker.port}\nsite = store-1\n"
            f"host_name = till-a\nkeepalive = 5\n{extra}")


def barcodes(messages, scanner):
    return [json.loads(m.payload) for m in messages if m.topic == PREFIX + scanner + "/barcode"]


@pytest.fixture
def broker(tmp_path):
    b = Broker(tmp_path)
    b.start()
    yield b
    b.stop()


def stopped_cleanly(d):
    assert d.stop() == 0, d.log_text()
    assert "ERROR: AddressSanitizer" not in d.log_text()


def test_barcodes_states_identities_and_presence_are_on_the_topic_tree(tmp_path, broker,
                                                                       serial_pair):
    d = Daemon(tmp_path, config_for(serial_pair, mqtt_section(broker)), hidpos=False)
    d.start()
    try:
        socket_client = d.connect()
        socket_client.ok("subscribe")
        listed = {s["name"]: s for s in socket_client.ok("list")}
        # A listener that comes later still finds the retained topics.
        listener = Listener(broker)
        status = listener.latest(PREFIX + "status")
        assert (status.payload, status.retain) == (b"online", True)
        for name in ("till-0", "till-1"):
            state = listener.latest(PREFIX + name + "/state")
            assert json.loads(state.payload) == {"connected": True} and state.retain
            identity = listener.latest(PREFIX + name + "/identity")
            expected = dict(listed[name])
            del expected["claimed_by_you"]
            assert json.loads(identity.payload) == expected and identity.retain

        sent = [f"M{i:03d}" for i in range(60)]
        serial_pair[0].send(*sent)
        serial_pair[1].send(*sent[:5])
        listener.wait_for(lambda ms: len(barcodes(ms, "till-0")) == 60
                          and len(barcodes(ms, "till-1")) == 5)
        # Each payload is the daemon's own barcode event, once each, in order; not retained.
        from_socket = socket_client.barcodes("till-0", 60)
        assert barcodes(listener.messages, "till-0") == from_socket
        assert [b["data"] for b in barcodes(listener.messages, "till-1")] == sent[:5]
        ours = [m for m in listener.messages if m.topic.endswith("/barcode")]
        assert all(m.qos == 1 and not m.retain for m in ours)

        # A claim shows in the identity; a scanner that goes, in its state.
        socket_client.ok("claim", scanner="till-1")
        listener.wait_for(lambda ms: any(m.topic == PREFIX + "till-1/identity"
                                         and json.loads(m.payload)["claimed"] for m in ms))
        serial_pair[1].stop()
        listener.wait_for(lambda ms: any(m.topic == PREFIX + "till-1/state"
                                         and json.loads(m.payload) == {"connected": False}
                                         for m in ms))
    finally:
        stopped_cleanly(d)
    # The daemon gone, its presence says so, for those who come later too.
    listener.close()
    late = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "mqttv5",
                           "-t", PREFIX + "status", "-C", "1", "-W", str(int(DEADLINE))],
                          capture_output=True, text=True, timeout=DEADLINE + 5)
    assert late.stdout == "offline\n", late


def test_requests_are_answered_on_their_response_topic_with_their_correlation(
        tmp_path, broker, serial_pair):
    d = Daemon(tmp_path, config_for(serial_pair, mqtt_section(broker)), hidpos=False)
    d.start()
    try:
        requester = Listener(broker, topics=("replies/#",))
        cases = [
            # (request payload, what the reply must hold)
            (b'{"id":1,"cmd":"set","scanner":"till-0","setting":"volume","value":40}',
             {"id": 1, "ok": True, "result": True}),
            (b'{"id":1,"cmd":"get","scanner":"till-1","setting":"volume"}',
             {"id": 1, "ok": True, "result": 0}),
            (b'{"id":"same-id","cmd":"beep","scanner":"nowhere"}',
             {"id": "same-id", "ok": False, "error": "ENODEV"}),
            (b'{"cmd":"fly"}', {"id": None, "ok": False, "error": "ENOSYS"}),
            (b'not json', {"id": None, "ok": False, "error": "EBADMSG"}),
            (b'[1,2]', {"id": None, "ok": False, "error": "EBADMSG"}),
            (b'{"id":5,"cmd":"unsubscribe"}', {"id": 5, "ok": False, "error": "EPERM"}),
            (b'{"id":6,"cmd":"claim","scanner":"till-0"}', {"id": 6, "ok": False, "error": "EPERM"}),
        ]
        for i, (payload, _) in enumerate(cases):
            props = Properties(PacketTypes.PUBLISH)
            props.ResponseTopic = f"replies/{i % 2}"
            props.CorrelationData = f"corr-{i}".encode()
            requester.publish(PREFIX + "request", payload, props)
        got = requester.wait_for(lambda ms: len(ms) == len(cases))
        by_correlation = {m.properties.CorrelationData: m for m in got}
        for i, (payload, expected) in enumerate(cases):
            m = by_correlation[f"corr-{i}".encode()]
            assert m.topic == f"replies/{i % 2}", payload
            reply = json.loads(m.payload)
            assert {k: reply.get(k) for k in expected} == expected, (payload, reply)
        # The set reached the scanner: a socket client reads it back.
        assert d.connect().ok("get", scanner="till-0", setting="volume") == 40
        # A list over MQTT is the daemon's list.
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = "replies/list"
        props.CorrelationData = b"\x00\xffbinary"
        requester.publish(PREFIX + "request", b'{"id":9,"cmd":"list"}', props)
        m = requester.latest("replies/list")
        assert m.properties.CorrelationData == b"\x00\xffbinary"
        assert sorted(s["name"] for s in json.loads(m.payload)["result"]) == ["till-0", "till-1"]
        requester.close()
    finally:
        stopped_cleanly(d)


def test_barcodes_wait_while_the_broker_is_away_and_all_arrive_in_order(tmp_path, broker,
                                                                        serial_pair):
    d = Daemon(tmp_path, config_for(serial_pair, mqtt_section(broker)), hidpos=False)
    d.start()
    try:
        listener = Listener(broker, topics=(PREFIX + "+/barcode",), session=True)
        socket_client = d.connect()
        socket_client.ok("subscribe")
        first = [f"A{i:03d}" for i in range(200)]
        serial_pair[0].send(*first)
        # Mid-stream: the broker goes while the first barcodes are still coming.
        listener.wait_for(lambda ms: len(ms) >= 20)
        broker.stop()
        away = [f"B{i:03d}" for i in range(100)]
        serial_pair[0].send(*away)
        socket_client.barcodes("till-0", 300)  # the daemon has them all
        time.sleep(3)
        assert "was lost" in d.log_text()
        broker.start()
        after = [f"C{i:03d}" for i in range(50)]
        serial_pair[0].send(*after)
        sent = first + away + after

        def first_seen(ms):
            seen, order = set(), []
            for b in barcodes(ms, "till-0"):
                if b["seq"] not in seen:
                    seen.add(b["seq"])
                    order.append(b)
            return order

        try:
            got = first_seen(listener.wait_for(lambda ms: len(first_seen(ms)) == len(sent),
                                               timeout=30))
        except AssertionError:
            seqs = [b["seq"] for b in barcodes(listener.messages, "till-0")]
            missing = sorted(set(range(1, 351)) - set(seqs))
            raise AssertionError(f"missing {missing}; order {seqs}")
        # Every barcode arrived, in order. QoS 1 may bring one twice across the reconnect: a
        # barcode the broker had taken but whose PUBACK the bridge never saw is sent again;
        # each repeat is one the listener had had, and the order after it goes on.
        assert [b["data"] for b in got] == sent
        assert [b["seq"] for b in got] == list(range(1, len(sent) + 1))
        log = d.log_text()
        assert log.count("was lost") == 1
        assert log.count("MQTT: connected to") == 2
        listener.close()
    finally:
        stopped_cleanly(d)


def test_a_full_queue_drops_the_oldest_and_says_so_once(tmp_path, broker, serial_pair):
    d = Daemon(tmp_path, config_for(serial_pair, mqtt_section(broker, "queue_max = 10\n")),
               hidpos=False)
    d.start()
    try:
        listener = Listener(broker, topics=(PREFIX + "+/barcode",), session=True)
        socket_client = d.connect()
        socket_client.ok("subscribe")
        broker.stop()
        wait_until(lambda: "was lost" in d.log_text(), d.log_text)
        sent = [f"Q{i:02d}" for i in range(25)]
        serial_pair[0].send(*sent)
        socket_client.barcodes("till-0", 25)
        broker.start()
        listener.wait_for(lambda ms: len(barcodes(ms, "till-0")) >= 10, timeout=30)
        time.sleep(1)  # nothing more comes
        assert [b["data"] for b in barcodes(listener.messages, "till-0")] == sent[15:]
        log = d.log_text()
        assert log.count("the oldest are dropped") == 1
        assert "15 barcodes were dropped while the broker was away (queue_max 10)" in log
        listener.close()
    finally:
        stopped_cleanly(d)


@pytest.mark.parametrize("password, connects", [("right-one", True), ("wrong-one", False)])
def test_the_password_comes_from_its_file_and_a_wrong_one_is_said_once(tmp_path, serial_pair,
                                                                       password, connects):
    broker = Broker(tmp_path, user=("till", "right-one"))
    broker.start()
    secret = tmp_path / "mqtt.password"
    secret.write_text(password + "\n")
    os.chmod(secret, 0o600)
    config = mqtt_section(broker, f"username = till\npassword_file = {secret}\n")
    d = Daemon(tmp_path, config_for(serial_pair, config), hidpos=False)
    d.start()
    try:
        if connects:
            wait_until(lambda: "MQTT: connected to" in d.log_text(), d.log_text)
            return
        # Refused: the daemon keeps trying (1 s, 2 s, ...), says why once, and serves its
        # socket all the while.
        wait_until(lambda: broker.log_text().count("not authorised") >= 3, broker.log_text,
                   timeout=15, step=0.1)
        refusals = [l for l in d.log_text().splitlines() if "MQTT: cannot connect" in l]
        assert len(refusals) == 1, refusals
        assert "the broker refused the connection: " in refusals[0]
        assert "check [mqtt] username and password_file" in refusals[0]
        assert "trying again" in refusals[0]
        assert d.connect().ok("list")
    finally:
        stopped_cleanly(d)
        broker.stop()


def make_certificates(folder):
    """A CA, the broker's certificate from it (for 127.0.0.1), and another CA."""
    folder.mkdir()

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    for name in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                f"/CN=test-{name}", "-keyout", f"{name}.key", "-out", f"{name}.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
            "server.key", "-out", "server.csr")
    (folder / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem")
    return folder


@pytest.mark.parametrize("ca, connects", [("ca.pem", True), ("other.pem", False)])
def test_tls_checks_the_broker_and_a_failure_is_said_once(tmp_path, serial_pair, ca, connects):
    tls = make_certificates(tmp_path / "tls")
    broker = Broker(tmp_path, tls=tls)
    broker.start()
    d = Daemon(tmp_path, config_for(serial_pair, mqtt_section(broker, f"tls_ca_file = {tls / ca}\n")),
               hidpos=False)
    d.start()
    try:
        if connects:
            wait_until(lambda: "MQTT: connected to" in d.log_text(), d.log_text)
            return
        # A broker whose certificate the CA did not sign: refused by the daemon, each attempt
        # (1 s, 2 s, ...), with one line saying why.
        # "unknown ca": the broker's word for each attempt.
        wait_until(lambda: broker.log_text().count("unknown ca") >= 3, broker.log_text,
                   timeout=15, step=0.1)
        failures = [l for l in d.log_text().splitlines() if "MQTT: cannot connect" in l]
        assert len(failures) == 1, failures
        assert "TLS: " in failures[0] and "certificate verify failed" in failures[0], failures
    finally:
        stopped_cleanly(d)
        broker.stop()


def test_a_password_in_the_configuration_itself_is_refused(tmp_path):
    d = Daemon(tmp_path, "[mqtt]\nusername = till\npassword = secret\n", hidpos=False)
    r = subprocess.run([os.environ["ZQSCAND_BIN"], "--config", str(d.config), "--socket",
                        str(d.socket)], capture_output=True, text=True, timeout=DEADLINE)
    assert r.returncode == 2
    assert "password_file" in r.stderr
