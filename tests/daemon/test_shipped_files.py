# SPDX-License-Identifier: MIT
"""The files shipped beside zqscand, taken by the tools that read them: the configuration file
as installed and with every line of it taken in, the systemd units (systemd-analyze), the
sysusers entry (systemd-sysusers) and the manual pages (groff), and the commands zqscand(7)
describes against those the daemon knows."""

import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import DEADLINE, ZQSCAND, Daemon, VirtualSerial

ROOT = Path(__file__).resolve().parents[2]
CONTRIB = ROOT / "contrib"
PAGES = [ROOT / "daemon" / name for name in ("zqscand.8", "zqscand.conf.5", "zqscand.7")]


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"no {name} here")
    return path


def run_daemon(tmp_path, config):
    d = Daemon(tmp_path, config, hidpos=False)
    d.start()
    return d


def stop_cleanly(d):
    code = d.stop()
    assert code == 0, d.log_text()


def test_the_installed_configuration_holds_no_scanner(tmp_path):
    d = run_daemon(tmp_path, (CONTRIB / "zq" / "zqscand.conf").read_text())
    try:
        c = d.connect()
        assert [s for s in c.ok("list") if s["kind"] == "serial"] == []
        c.close()
    finally:
        stop_cleanly(d)


def test_every_setting_the_configuration_shows_is_taken(tmp_path):
    """Each commented "#key = value" and "#[section]" of the shipped file, taken in, is valid;
    the serial port is a virtual scanner's, which the daemon then reaches."""
    shipped = (CONTRIB / "zq" / "zqscand.conf").read_text()
    taken = re.sub(r"(?m)^#(?=\[|[a-z_]+ = )", "", shipped)
    sections = re.findall(r"(?m)^\[([a-z]+)", taken)
    assert sorted(set(sections)) == ["daemon", "hidpos", "serial"], taken
    serial = VirtualSerial(tmp_path)
    try:
        taken = re.sub(r"(?m)^port = .*$", f"port = {serial.path}", taken)
        d = run_daemon(tmp_path, taken)
        try:
            c = d.connect()
            end = time.monotonic() + DEADLINE
            while True:
                listed = {s["name"]: s for s in c.ok("list")}
                assert listed["till-left"]["kind"] == "serial", listed
                assert listed["till-left"]["path"] == serial.path, listed
                if listed["till-left"]["connected"]:
                    break
                assert time.monotonic() < end, (listed, d.log_text())
                time.sleep(0.05)
            assert isinstance(c.ok("get", scanner="till-left", setting="volume"), int)
            c.close()
        finally:
            stop_cleanly(d)
    finally:
        serial.stop()


def documented_commands():
    text = PAGES[2].read_text()
    section = text.split("\n.SH COMMANDS\n", 1)[1].split("\n.SH ", 1)[0]
    return sorted(re.findall(r"\n\.TP\n\.B[RI]? \"?([a-z_]+)", section))


def test_zqscand_7_describes_exactly_the_commands_the_daemon_knows(tmp_path):
    d = run_daemon(tmp_path, "")
    try:
        c = d.connect()
        r = c.call("no-such-command")
        assert r["ok"] is False and r["error"] == "ENOSYS", r
        known = sorted(r["text"].split("the commands: ", 1)[1].split(", "))
        assert documented_commands() == known
        c.close()
    finally:
        stop_cleanly(d)



def test_systemd_takes_the_units_and_the_service_stays_sandboxed(tmp_path):
    analyze = tool("systemd-analyze")
    units = tmp_path / "units"
    units.mkdir()
    shutil.copy(CONTRIB / "systemd" / "zqscand.socket", units)
    service = (CONTRIB / "systemd" / "zqscand.service").read_text()
    assert "\nExecStart=/usr/sbin/zqscand --foreground\n" in service
    # This build's program in the place of the installed one, which verify looks for.
    (units / "zqscand.service").write_text(
        service.replace("ExecStart=/usr/sbin/zqscand", f"ExecStart={ZQSCAND}"))
    verify = subprocess.run([analyze, "verify", "--man=no", str(units / "zqscand.socket"),
                             str(units / "zqscand.service")], capture_output=True, text=True)
    assert verify.returncode == 0 and verify.stdout + verify.stderr == "", verify
    # The exposure systemd gives the sandbox, 0 to 10 (threshold in tenths): 1.2 as written.
    security = subprocess.run([analyze, "security", "--offline=true", "--threshold=20",
                               "--no-pager", str(units / "zqscand.service")],
                              capture_output=True, text=True)
    assert security.returncode == 0, security.stdout + security.stderr


def test_sysusers_makes_the_user_in_plugdev_and_dialout(tmp_path):
    sysusers = tool("systemd-sysusers")
    etc = tmp_path / "etc"
    etc.mkdir()
    (etc / "passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (etc / "group").write_text("root:x:0:\ndialout:x:20:\nplugdev:x:46:\n")
    done = subprocess.run([sysusers, f"--root={tmp_path}", str(CONTRIB / "sysusers.d" / "zqscand.conf")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    users = {line.split(":")[0]: line.split(":") for line in (etc / "passwd").read_text().splitlines()}
    groups = {line.split(":")[0]: line.split(":") for line in (etc / "group").read_text().splitlines()}
    assert users["zqscand"][6].endswith("/nologin"), users["zqscand"]
    assert users["zqscand"][3] == groups["zqscand"][2]  # its own group, the socket's
    for g in ("plugdev", "dialout"):
        assert groups[g][3].split(",") == ["zqscand"], groups[g]


@pytest.mark.parametrize("page", PAGES, ids=lambda p: p.name)
def test_the_manual_page_renders_without_a_warning(page):
    groff = tool("groff")
    done = subprocess.run([groff, "-ww", "-z", "-man", "-t", str(page)], capture_output=True, text=True)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    name = re.search(r"(?m)^\.SH NAME\n(\S+) \\- \S", page.read_text())
    assert name is not None and page.name.startswith(name.group(1)), page
