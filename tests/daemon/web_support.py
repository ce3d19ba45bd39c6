# SPDX-License-Identifier: MIT
"""Clients of zqscand's web front end for the tests: a daemon with [web] on a port of its
choosing, its REST view through http.client and its WebSocket through python3-websocket."""

import http.client
import json
import re
import ssl
import time

import websocket  # Debian: python3-websocket

from conftest import DEADLINE, FRONT, Daemon, config_for

TOKEN = "till-token-0123456789abcdef"
LISTED = "http://till.example:8080"


def web_section(extra=""):
    return f"[web]\nlisten = 127.0.0.1:0\ntoken = {TOKEN}\norigins = {LISTED}, https://other.example\n{extra}"


class Web:
    """A daemon with its web front end on a port of its choosing."""

    def __init__(self, tmp, serials, extra_config="", hidpos=True, scheme="http"):
        self.daemon = Daemon(tmp, config_for(serials, FRONT + extra_config), hidpos=hidpos)
        self.daemon.start()
        m = re.search(r"web: serving (https?)://127\.0\.0\.1:(\d+)", self.daemon.log_text())
        assert m, self.daemon.log_text()
        assert m.group(1) == scheme
        self.port = int(m.group(2))
        self.host = f"127.0.0.1:{self.port}"
        self.scheme = scheme

    def ws(self, token=TOKEN, **options):
        ws_scheme = "wss" if self.scheme == "https" else "ws"
        url = f"{ws_scheme}://{self.host}/ws" + (f"?token={token}" if token else "")
        return websocket.create_connection(url, timeout=DEADLINE, **options)

    def http(self, method, path, body=None, headers=None, token=TOKEN):
        """(status, parsed JSON body or text) of one REST request."""
        if self.scheme == "https":
            c = http.client.HTTPSConnection(self.host, timeout=DEADLINE, context=insecure_tls())
        else:
            c = http.client.HTTPConnection(self.host, timeout=DEADLINE)
        h = dict(headers or {})
        if token:
            h.setdefault("Authorization", f"Bearer {token}")
        data = json.dumps(body).encode() if body is not None and not isinstance(body, bytes) else body
        c.request(method, path, body=data, headers=h)
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        if r.getheader("Content-Type", "").startswith("application/json"):
            return r.status, json.loads(text)
        return r.status, text

    def stop(self):
        code = self.daemon.stop()
        log = self.daemon.log_text()
        assert code == 0, log
        assert "ERROR: AddressSanitizer" not in log and "runtime error" not in log, log
        assert TOKEN not in log  # a refusal names what was wrong, never the secret


def insecure_tls():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


class WsClient:
    """A WebSocket client: requests answered by id, events kept in order."""

    def __init__(self, ws):
        self.ws = ws
        self.events = []
        self.next_id = 1

    def call(self, cmd, **args):
        request_id = self.next_id
        self.next_id += 1
        self.ws.send(json.dumps({"id": request_id, "cmd": cmd, **args}))
        while True:
            m = json.loads(self.ws.recv())
            if "event" in m:
                self.events.append(m)
            elif m.get("id") == request_id:
                return m

    def ok(self, cmd, **args):
        r = self.call(cmd, **args)
        assert r["ok"], r
        return r["result"]

    def event(self, kind, **match):
        end = time.monotonic() + DEADLINE
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == kind and all(e.get(k) == v for k, v in match.items()):
                    return self.events.pop(i)
            assert time.monotonic() < end, f"no {kind} event {match}; had {self.events}"
            self.events.append(json.loads(self.ws.recv()))
