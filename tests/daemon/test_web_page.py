# SPDX-License-Identifier: MIT
"""The till page zqscand serves, in headless Chromium (Selenium): it lists the scanners, shows
their barcodes as they come and an unplugged scanner, and reads and changes every setting."""

import os
import shutil
import statistics
import tempfile
import time

import pytest

pytest.importorskip("websocket")  # Debian: python3-websocket
webdriver = pytest.importorskip("selenium.webdriver")  # Debian: python3-selenium
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import DEADLINE, SCANNERS
from web_support import TOKEN, Web, web_section

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture(scope="module")
def browser():
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("no chromium and chromium-driver (Debian: apt-get install chromium chromium-driver)")
    profile = tempfile.mkdtemp(prefix="zqscand-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def web(tmp_path, serial_pair):
    w = Web(tmp_path, serial_pair, web_section())
    yield w
    w.stop()


def until(driver, what, timeout=DEADLINE):
    return WebDriverWait(driver, timeout, poll_frequency=0.01).until(lambda d: what())


def open_page(driver, web, token=TOKEN):
    driver.get(f"http://{web.host}/" + (f"#token={token}" if token else ""))
    until(driver, lambda: driver.find_element(By.TAG_NAME, "body").get_attribute("data-ws") == "open")


def rows(driver):
    """{name: state} of the scanners' table."""
    out = {}
    for row in driver.find_elements(By.CSS_SELECTOR, "#scanners tbody tr"):
        out[row.get_attribute("data-scanner")] = row.find_element(By.CSS_SELECTOR, "td.state").get_attribute(
            "data-connected")
    return out


def settings_of(driver, scanner):
    body = driver.find_element(By.CSS_SELECTOR, "#settings tbody")
    until(driver, lambda: body.get_attribute("data-scanner") == scanner and body.get_attribute("data-loaded") == "true")
    return {row.get_attribute("data-setting"): row.find_element(By.TAG_NAME, "input").get_attribute("value")
            for row in body.find_elements(By.TAG_NAME, "tr")}


def test_the_page_lists_the_scanners_and_shows_barcodes_as_they_come(browser, web, serial_pair):
    open_page(browser, web)
    until(browser, lambda: sorted(rows(browser)) == SCANNERS)
    assert set(rows(browser).values()) == {"true"}
    kinds = {r.get_attribute("data-scanner"): r.find_element(By.CSS_SELECTOR, "td.kind").text
             for r in browser.find_elements(By.CSS_SELECTOR, "#scanners tbody tr")}
    assert kinds == {"front": "hidpos", "hidpos-VS2": "hidpos", "till-0": "serial", "till-1": "serial"}
    # Each barcode, one at a time: the page shows it with its scanner and number; how long it
    # took from the virtual scanner's input to the page (its own clock) is reported, not judged.
    delays = []
    for i in range(20):
        data = f"PAGE-{i:02d}<&>"
        scanner = serial_pair[i % 2]
        name = f"till-{i % 2}"
        sent_ms = time.time() * 1000
        scanner.send(data)
        selector = f'#barcodes li[data-scanner="{name}"][data-seq="{i // 2 + 1}"]'
        item = until(browser, lambda: (browser.find_elements(By.CSS_SELECTOR, selector) or [None])[0])
        assert item.find_element(By.CSS_SELECTOR, ".data").text == data  # as text, not markup
        assert item.get_attribute("data-hex") == data.encode().hex()
        delays.append(float(item.get_attribute("data-received")) - sent_ms)
    print(f"\nbarcode to page: median {statistics.median(delays):.1f} ms, max {max(delays):.1f} ms "
          f"over {len(delays)} barcodes (virtual serial scanner input to the page's WebSocket message)")
    assert all(d > 0 for d in delays)
    listed = [li.find_element(By.CSS_SELECTOR, ".data").text for li in browser.find_elements(By.CSS_SELECTOR, "#barcodes li")]
    assert listed == [f"PAGE-{i:02d}<&>" for i in reversed(range(20))]  # newest first, each once


def test_the_page_reads_and_changes_every_setting(browser, web, serial_pair):
    open_page(browser, web)
    until(browser, lambda: sorted(rows(browser)) == SCANNERS)
    Select(browser.find_element(By.ID, "settings-scanner")).select_by_value("till-0")
    shown = settings_of(browser, "till-0")
    c = web.daemon.connect()
    held = c.ok("get", scanner="till-0")
    names = [k["name"] for k in c.ok("settings")]
    assert sorted(shown) == sorted(names)
    assert {k: str(v) for k, v in held.items()} == shown
    # Volume, saved; a prefix (text), not saved.
    browser.find_element(By.ID, "save").click()
    for setting, value in [("volume", "30"), ("prefix", "T:")]:
        field = browser.find_element(By.ID, f"setting-{setting}")
        field.clear()
        field.send_keys(value)
        row = browser.find_element(By.CSS_SELECTOR, f'#settings tr[data-setting="{setting}"]')
        row.find_element(By.CSS_SELECTOR, "button.set").click()
        until(browser, lambda: row.find_element(By.CSS_SELECTOR, "td.result").text == "set")
        if setting == "volume":
            browser.find_element(By.ID, "save").click()  # the next one unsaved
    assert c.ok("get", scanner="till-0", setting="volume") == 30
    assert c.ok("get", scanner="till-0", setting="prefix") == "T:"
    assert c.ok("get", scanner="till-1", setting="volume") == 0
    assert "numeric 1010 30" in serial_pair[0].saved()
    # A value the scanner refuses is shown as refused, and nothing changes.
    field = browser.find_element(By.ID, "setting-volume")
    field.clear()
    field.send_keys("1000")
    row = browser.find_element(By.CSS_SELECTOR, '#settings tr[data-setting="volume"]')
    row.find_element(By.CSS_SELECTOR, "button.set").click()
    until(browser, lambda: row.find_element(By.CSS_SELECTOR, "td.result").text.startswith("EINVAL"))
    assert c.ok("get", scanner="till-0", setting="volume") == 30
    # Another scanner's settings are its own.
    Select(browser.find_element(By.ID, "settings-scanner")).select_by_value("front")
    assert settings_of(browser, "front")["volume"] == "0"


def test_the_page_shows_a_scanner_unplugged_and_plugged_in_again(browser, web):
    open_page(browser, web)
    until(browser, lambda: sorted(rows(browser)) == SCANNERS)
    web.daemon.hid("unplug 0")
    until(browser, lambda: rows(browser).get("front") == "false")
    state = browser.find_element(By.CSS_SELECTOR, '#scanners tr[data-scanner="front"] td.state')
    assert state.text == "unplugged"
    assert {k: v for k, v in rows(browser).items() if k != "front"} == {n: "true" for n in SCANNERS if n != "front"}
    web.daemon.hid("plug 0")
    until(browser, lambda: rows(browser).get("front") == "true")
    assert browser.find_element(By.CSS_SELECTOR, '#scanners tr[data-scanner="front"] td.state').text == "connected"


def test_the_page_without_the_right_token_gets_nothing(browser, web):
    for token in [None, "wrong-token-0123456789"]:
        browser.get("about:blank")
        browser.get(f"http://{web.host}/" + (f"#token={token}" if token else ""))
        until(browser, lambda: "not connected" in browser.find_element(By.ID, "status").text
              or "no token" in browser.find_element(By.ID, "status").text)
        time.sleep(0.3)
        assert browser.find_element(By.TAG_NAME, "body").get_attribute("data-ws") == "closed"
        assert browser.find_elements(By.CSS_SELECTOR, "#scanners tbody tr") == []
    # The field takes the token instead.
    field = browser.find_element(By.ID, "token")
    field.clear()
    field.send_keys(TOKEN)
    browser.find_element(By.ID, "connect").click()
    until(browser, lambda: sorted(rows(browser)) == SCANNERS)
    assert "a WebSocket needs the token" in web.daemon.log_text()
