# SPDX-License-Identifier: MIT
"""zqscand's web front end: WebSocket clients of the service, the REST view, the refusals of
what a web page must not do (no token, a foreign Origin, a foreign Host), TLS, and the
configuration it needs."""

import http.client
import json
import re
import socket
import ssl
import subprocess
import time

import pytest

websocket = pytest.importorskip("websocket")  # Debian: python3-websocket

from conftest import DEADLINE, SCANNERS, ZQSCAND, Daemon, VirtualSerial
from web_support import LISTED, TOKEN, Web, WsClient, web_section


@pytest.fixture
def web(tmp_path, serial_pair):
    w = Web(tmp_path, serial_pair, web_section())
    yield w
    w.stop()


# ---- WebSocket ---------------------------------------------------------------------------


def test_a_websocket_is_a_client_of_the_service(web, serial_pair):
    w = WsClient(web.ws())
    assert sorted(s["name"] for s in w.ok("list")) == SCANNERS
    assert w.ok("subscribe", scanners=["till-0"]) is True
    sent = [f"W{i:03d}" for i in range(50)]
    serial_pair[0].send(*sent)
    got = [w.event("barcode", scanner="till-0") for _ in sent]
    assert [b["data"] for b in got] == sent
    assert [b["seq"] for b in got] == list(range(1, len(sent) + 1))
    # Its claim holds against a socket's client and ends when the WebSocket closes.
    assert w.ok("claim", scanner="till-1") is True
    other = web.daemon.connect()
    assert other.call("set", scanner="till-1", setting="volume", value=5)["error"] == "EBUSY"
    assert w.ok("set", scanner="till-1", setting="volume", value=7) is True
    assert other.ok("get", scanner="till-1", setting="volume") == 7
    # Bad requests are answered as on the socket and the connection stays.
    for message, error in [("not json", "EBADMSG"), ("[1]", "EBADMSG"), ('{"id":1,"cmd":"nope"}', "ENOSYS"),
                           ("{" + " " * (64 * 1024) + "}", "EMSGSIZE")]:
        w.ws.send(message)
        r = json.loads(w.ws.recv())
        assert r["ok"] is False and r["error"] == error, (message[:20], r)
    assert w.ok("get", scanner="till-1", setting="volume") == 7
    w.ws.close()
    end = time.monotonic() + DEADLINE
    while [s for s in other.ok("list") if s["name"] == "till-1"][0]["claimed"]:
        assert time.monotonic() < end, "the claim did not end with its WebSocket"
        time.sleep(0.02)
    assert other.ok("set", scanner="till-1", setting="volume", value=5) is True
    assert re.search(r"client \d+ \(web 127\.0\.0\.1:\d+\): set volume 7 on till-1", web.daemon.log_text())


def test_a_binary_message_closes_the_websocket(web):
    ws = web.ws()
    ws.send_binary(b'{"id":1,"cmd":"list"}')
    opcode, frame = ws.recv_data_frame(True)
    assert opcode == websocket.ABNF.OPCODE_CLOSE
    assert int.from_bytes(frame.data[:2], "big") == 1003


@pytest.mark.parametrize(
    "case, token, options, status",
    [
        ("no token", None, {}, 401),
        ("a wrong token", "x" * len(TOKEN), {}, 401),
        ("the token one character short", TOKEN[:-1], {}, 401),
        ("a foreign Origin", TOKEN, {"origin": "http://evil.example"}, 403),
        ("the listed Origin on another port", TOKEN, {"origin": "http://till.example:8081"}, 403),
        ("a foreign Host", TOKEN, {"host": "evil.example:{port}"}, 403),
        ("a rebound name on the daemon's port", TOKEN, {"host": "attacker.example:{port}"}, 403),
        ("the listed Origin", TOKEN, {"origin": LISTED}, 101),
        ("the daemon's own Origin", TOKEN, {"origin": "http://127.0.0.1:{port}"}, 101),
        ("localhost as Host and Origin", TOKEN, {"host": "localhost:{port}", "origin": "http://localhost:{port}"}, 101),
        ("no Origin (not a browser)", TOKEN, {"suppress_origin": True}, 101),
        ("the token as a bearer", None, {"header": [f"Authorization: Bearer {TOKEN}"]}, 101),
    ],
)
def test_a_websocket_is_refused_unless_it_has_the_token_and_comes_from_here(web, case, token, options, status):
    opts = {k: v.format(port=web.port) if isinstance(v, str) else v for k, v in options.items()}
    if status == 101:
        w = WsClient(web.ws(token=token, **opts))
        assert sorted(s["name"] for s in w.ok("list")) == SCANNERS, case
        w.ws.close()
        return
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        web.ws(token=token, **opts)
    assert refused.value.status_code == status, case
    assert f"({status})" in web.daemon.log_text()


def test_a_websocket_that_does_not_read_is_let_go(tmp_path):
    s = VirtualSerial(tmp_path)
    w = Web(tmp_path, [s], "[daemon]\nclient_queue_kib = 64\n" + web_section(), hidpos=False)
    try:
        reader = WsClient(w.ws())
        reader.ok("subscribe")
        # A small receive buffer, so that the daemon's queue is what fills.
        slow = w.ws(sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        slow.send(json.dumps({"id": 1, "cmd": "subscribe"}))
        time.sleep(0.2)
        # Rounds of barcodes, each read by the reader before the next, until the slow one's
        # queue is full. A round stays well inside the reader's own queue, so that a reader
        # slowed by a busy machine is never the one let go.
        sent = []
        for round in range(1000):
            batch = [f"{round:03d}-{i:04d}-" + "y" * 200 for i in range(50)]
            s.send(*batch)
            sent += batch
            assert [reader.event("barcode", scanner="till-0")["data"] for _ in batch] == batch
            if "queue is full (64 KiB)" in w.daemon.log_text():
                break
        assert "client 2 disconnected: its queue is full (64 KiB)" in w.daemon.log_text()
        # It had what fitted, in order, then a close (1008).
        seqs = []
        with pytest.raises(websocket.WebSocketConnectionClosedException):
            while True:
                opcode, frame = slow.recv_data_frame(True)
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    assert int.from_bytes(frame.data[:2], "big") == 1008
                    slow.close()
                    raise websocket.WebSocketConnectionClosedException()
                m = json.loads(frame.data)
                if m.get("event") == "barcode":
                    seqs.append(m["seq"])
        assert seqs == list(range(1, len(seqs) + 1)) and len(seqs) < len(sent)
        assert reader.ok("list")  # the reader stays
    finally:
        try:
            w.stop()
        finally:
            s.stop()


# ---- REST ----------------------------------------------------------------------------------


def test_rest_lists_reads_and_changes_settings(web, serial_pair):
    status, scanners = web.http("GET", "/api/scanners")
    assert status == 200 and sorted(s["name"] for s in scanners) == SCANNERS
    status, every = web.http("GET", "/api/scanners/till-0/settings")
    assert status == 200 and every["volume"] == 0 and "trigger-mode" in every and "prefix" in every
    assert web.http("PUT", "/api/scanners/till-0/settings/volume", {"value": 30, "save": True}) == (200, True)
    assert web.http("POST", "/api/scanners/front/settings/prefix", {"value": "P:"}) == (200, True)
    assert web.http("GET", "/api/scanners/till-0/settings/volume") == (200, 30)
    assert web.http("GET", "/api/scanners/front/settings")[1]["prefix"] == "P:"
    # The scanners hold it: through the socket, and the virtual scanner's saved state.
    c = web.daemon.connect()
    assert c.ok("get", scanner="till-0", setting="volume") == 30
    assert c.ok("get", scanner="till-1", setting="volume") == 0
    assert "numeric 1010 30" in serial_pair[0].saved()
    assert re.search(r"client \d+ \(web 127\.0\.0\.1:\d+\): set volume 30 \(saved\) on till-0", web.daemon.log_text())
    # A claim another client holds is a conflict.
    assert c.ok("claim", scanner="till-1") is True
    status, r = web.http("PUT", "/api/scanners/till-1/settings/volume", {"value": 3})
    assert (status, r["error"]) == (409, "EBUSY")


@pytest.mark.parametrize(
    "method, path, body, headers, token, status, error",
    [
        ("GET", "/api/scanners", None, {}, None, 401, None),
        ("GET", "/api/scanners", None, {}, "y" * len(TOKEN), 401, None),
        ("GET", "/api/scanners?token=" + TOKEN, None, {}, None, 401, None),
        ("GET", "/api/scanners", None, {"Host": "evil.example:80"}, TOKEN, 403, None),
        ("GET", "/api/scanners", None, {"Origin": "http://evil.example"}, TOKEN, 403, None),
        ("GET", "/api/scanners/nope/settings", None, {}, TOKEN, 404, "ENODEV"),
        ("GET", "/api/scanners/till-0/other", None, {}, TOKEN, 404, None),
        ("GET", "/api/elsewhere", None, {}, TOKEN, 404, None),
        ("DELETE", "/api/scanners/till-0/settings/volume", None, {}, TOKEN, 405, None),
        ("PUT", "/api/scanners/till-0/settings", {"value": 1}, {}, TOKEN, 405, None),
        ("PUT", "/api/scanners/till-0/settings/volume", {"value": 1000}, {}, TOKEN, 400, "EINVAL"),
        ("PUT", "/api/scanners/till-0/settings/volume", {"value": 3, "save": 1}, {}, TOKEN, 400, "EINVAL"),
        ("PUT", "/api/scanners/till-0/settings/loudness", {"value": 3}, {}, TOKEN, 400, "EINVAL"),
        ("PUT", "/api/scanners/till-0/settings/volume", b"volume=3", {}, TOKEN, 400, None),
        ("PUT", "/api/scanners/till-0/settings/volume", {"save": True}, {}, TOKEN, 400, None),
        ("PUT", "/api/scanners/till-0/settings/volume", b"", {}, TOKEN, 400, None),
        ("PUT", "/api/scanners/till-0/settings/volume", b"[" * (65 * 1024), {}, TOKEN, 413, None),
    ],
)
def test_rest_refuses_what_it_must(web, method, path, body, headers, token, status, error):
    got, r = web.http(method, path, body, headers, token=token)
    assert got == status, r
    if error:
        assert r["error"] == error, r
    # Nothing was changed by any of them.
    assert web.http("GET", "/api/scanners/till-0/settings/volume") == (200, 0)


def test_the_page_and_its_files_are_served_with_a_strict_policy(web):
    for path, kind in [("/", "text/html"), ("/index.html", "text/html"), ("/app.js", "text/javascript"),
                       ("/app.css", "text/css")]:
        c = http.client.HTTPConnection(web.host, timeout=DEADLINE)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        assert r.status == 200 and r.getheader("Content-Type").startswith(kind), path
        assert "default-src 'none'" in r.getheader("Content-Security-Policy")
        assert r.getheader("X-Content-Type-Options") == "nosniff"
        assert r.getheader("WWW-Authenticate") is None
        assert len(body) > 100
    assert web.http("GET", "/secret.txt", token=None)[0] == 404
    assert web.http("GET", "/", headers={"Host": "rebound.example:%d" % web.port}, token=None)[0] == 403


# ---- configuration and TLS ------------------------------------------------------------------


def test_tls_serves_https_and_wss(tmp_path, serial_pair):
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost"],
        check=True, capture_output=True)
    w = Web(tmp_path, serial_pair, web_section(f"cert_file = {cert}\nkey_file = {key}\n"), scheme="https")
    try:
        status, scanners = w.http("GET", "/api/scanners")
        assert status == 200 and sorted(s["name"] for s in scanners) == SCANNERS
        c = WsClient(w.ws(sslopt={"cert_reqs": ssl.CERT_NONE, "check_hostname": False},
                          origin=f"https://127.0.0.1:{w.port}"))
        assert c.ok("subscribe") is True
        serial_pair[1].send("TLS1")
        assert c.event("barcode", scanner="till-1")["data"] == "TLS1"
        # Plain HTTP to it gets no answer of the API.
        plain = http.client.HTTPConnection(w.host, timeout=DEADLINE)
        with pytest.raises((http.client.HTTPException, ConnectionError, OSError)):
            plain.request("GET", "/api/scanners", headers={"Authorization": f"Bearer {TOKEN}"})
            plain.getresponse().read()
    finally:
        w.stop()


def test_the_web_settings_are_checked_before_it_starts(tmp_path, serial_pair):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    w = Web(tmp_path, serial_pair, f"[web]\nlisten = 127.0.0.1:0\ntoken_file = {token_file}\n")
    try:
        assert w.http("GET", "/api/scanners")[0] == 200
        # Another daemon cannot take the same port: it says so and fails.
        (tmp_path / "second").mkdir()
        second = Daemon(tmp_path / "second", f"[web]\nlisten = 127.0.0.1:{w.port}\ntoken = {TOKEN}\n", hidpos=False)
        p = subprocess.run([ZQSCAND, "--config", str(second.config), "--socket",
                            str(second.socket)], capture_output=True, text=True, timeout=DEADLINE)
        assert p.returncode == 1 and f"web: cannot listen on 127.0.0.1:{w.port}" in p.stderr, p.stderr
    finally:
        w.stop()
    for section, why in [("[web]\nlisten = 127.0.0.1:0\n", "needs a token"),
                         ("[web]\ntoken = short\n", "token is 16 to 256"),
                         (f"[web]\ntoken = {TOKEN}\ncert_file = /nonexistent.pem\n", "both cert_file and key_file")]:
        bad = tmp_path / "bad.conf"
        bad.write_text(section)
        p = subprocess.run([ZQSCAND, "--config", str(bad), "--socket", str(tmp_path / "b.sock")],
                           capture_output=True, text=True, timeout=DEADLINE)
        assert p.returncode == 2 and why in p.stderr, (section, p.stderr)
