# SPDX-License-Identifier: MIT
"""zqscand started the way zqscand.socket starts it: systemd (here systemd-socket-activate)
listens, starts the daemon on the first connection and hands it the listening socket."""

import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import DEADLINE, ZQSCAND, Client


def test_socket_activated_it_serves_every_client_and_tells_it_is_ready(tmp_path):
    """systemd-socket-activate listens and starts the daemon on the first connection, handing
    it the listening socket as zqscand.socket does (in blocking mode, as this tool passes it)."""
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        pytest.skip("no systemd-socket-activate here")
    sock = tmp_path / "activated.sock"
    unused = tmp_path / "unused.sock"
    notify_path = tmp_path / "notify"
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(str(notify_path))
    notify.settimeout(DEADLINE)
    (tmp_path / "zqscand.conf").write_text("")
    log = tmp_path / "zqscand.log"
    process = subprocess.Popen(
        [activate, "--listen", str(sock), "--setenv", f"NOTIFY_SOCKET={notify_path}", ZQSCAND,
         "--foreground", "--config", str(tmp_path / "zqscand.conf"), "--socket", str(unused)],
        stderr=open(log, "wb"))
    try:
        end = time.monotonic() + DEADLINE
        while not sock.exists():
            assert process.poll() is None and time.monotonic() < end, log.read_text()
            time.sleep(0.02)
        first = Client(sock)  # starts the daemon
        clients = [first] + [Client(sock) for _ in range(3)]
        for c in clients:
            assert isinstance(c.ok("list"), list), log.read_text()
        assert "READY=1" in notify.recv(4096).decode().split("\n")
        for c in clients:
            c.close()
        again = Client(sock)
        assert isinstance(again.ok("list"), list)
        again.close()
        assert not unused.exists()
        process.send_signal(signal.SIGTERM)
        assert "STOPPING=1" in notify.recv(4096).decode().split("\n")
        assert process.wait(timeout=DEADLINE) == 0, log.read_text()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        notify.close()
