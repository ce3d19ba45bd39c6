// SPDX-License-Identifier: MIT
// The till page of zqscand: one WebSocket to the daemon (/ws), the same JSON requests and
// events as on its Unix socket (zqscand(7)). The token comes from the page's address
// (#token=...) or the field; it is kept in this page only.
"use strict";

const page = {
  ws: null,
  token: "",
  nextId: 1,
  waiting: new Map(), // request id -> {resolve, reject}
  scanners: new Map(), // name -> the scanner as "list" gives it
  kinds: [], // the settings' names and types ("settings")
  retry: null,
};

const $ = (id) => document.getElementById(id);

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function setStatus(text, open) {
  $("status").textContent = text;
  document.body.dataset.ws = open ? "open" : "closed";
}

// One request; its promise settles with the reply's result or an Error with its code.
function call(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    if (!page.ws || page.ws.readyState !== WebSocket.OPEN) {
      reject(new Error("not connected"));
      return;
    }
    const id = page.nextId++;
    page.waiting.set(id, { resolve, reject });
    page.ws.send(JSON.stringify({ id, cmd, ...args }));
  });
}

function onReply(m) {
  const w = page.waiting.get(m.id);
  if (!w) return;
  page.waiting.delete(m.id);
  if (m.ok) {
    w.resolve(m.result);
  } else {
    const e = new Error(`${m.error}: ${m.text}`);
    e.code = m.error;
    w.reject(e);
  }
}

// ---- scanners ---------------------------------------------------------------------------

function stateText(connected) {
  return connected ? "connected" : "unplugged";
}

// True when another scanner's settings are shown now (they are being read).
function renderScanners() {
  const body = $("scanners").tBodies[0];
  body.replaceChildren();
  for (const s of page.scanners.values()) {
    const row = body.insertRow();
    row.dataset.scanner = s.name;
    cell(row, s.name, "name");
    cell(row, s.kind, "kind");
    const state = cell(row, stateText(s.connected), "state");
    state.dataset.connected = String(s.connected);
    cell(row, s.path, "path");
    cell(row, [s.manufacturer, s.product].filter(Boolean).join(" "), "product");
    cell(row, s.serial_number, "serial");
    cell(row, s.claimed ? (s.claimed_by_you ? "by this page" : "yes") : "no", "claimed");
  }
  const select = $("settings-scanner");
  const chosen = select.value;
  select.replaceChildren();
  for (const name of page.scanners.keys()) select.add(new Option(name, name));
  if (page.scanners.has(chosen)) select.value = chosen;
  if (select.value === chosen) return false;
  loadSettings();
  return true;
}

async function loadScanners() {
  const list = await call("list");
  page.scanners = new Map(list.map((s) => [s.name, s]));
  return renderScanners();
}

function onState(e) {
  const s = page.scanners.get(e.scanner);
  if (!s) {
    loadScanners().catch(showError);
    return;
  }
  s.connected = e.connected;
  const state = document.querySelector(`#scanners tr[data-scanner="${CSS.escape(e.scanner)}"] td.state`);
  if (state) {
    state.textContent = stateText(e.connected);
    state.dataset.connected = String(e.connected);
  }
  if (e.connected && e.scanner === $("settings-scanner").value) loadSettings();
}

// ---- barcodes ---------------------------------------------------------------------------

function onBarcode(e) {
  // When it came, on the same clock as Date.now(), for whoever measures the page.
  const received = performance.timeOrigin + performance.now();
  const item = document.createElement("li");
  item.dataset.scanner = e.scanner;
  item.dataset.seq = String(e.seq);
  item.dataset.type = String(e.type);
  item.dataset.hex = e.hex;
  item.dataset.received = received.toFixed(3);
  const who = document.createElement("span");
  who.className = "scanner";
  who.textContent = `${e.scanner} #${e.seq}`;
  const data = document.createElement("span");
  data.className = "data";
  data.textContent = e.data;
  item.append(who, data);
  const list = $("barcodes");
  list.prepend(item);
  while (list.children.length > 200) list.lastElementChild.remove();
}

// ---- settings ---------------------------------------------------------------------------

function settingMax(kind, scanner) {
  return scanner && scanner.kind === "serial" ? kind.max_serial : kind.max_hidpos;
}

async function loadSettings() {
  const name = $("settings-scanner").value;
  const body = $("settings").tBodies[0];
  body.replaceChildren();
  body.dataset.scanner = name;
  body.dataset.loaded = "false";
  if (!name) return;
  const scanner = page.scanners.get(name);
  let values = {};
  try {
    values = await call("get", { scanner: name });
  } catch (e) {
    showError(e);
  }
  if ($("settings-scanner").value !== name) return; // another scanner was chosen meanwhile
  body.replaceChildren();
  for (const kind of page.kinds) {
    const row = body.insertRow();
    row.dataset.setting = kind.name;
    cell(row, kind.name, "name");
    const input = document.createElement("input");
    input.id = `setting-${kind.name}`;
    input.name = kind.name;
    if (kind.type === "number") {
      input.type = "number";
      input.min = "0";
      const max = settingMax(kind, scanner);
      if (max !== undefined) input.max = String(max);
    } else {
      input.type = "text";
    }
    row.insertCell().append(input);
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = "Set";
    button.className = "set";
    row.insertCell().append(button);
    const result = cell(row, "", "result");
    const v = values[kind.name];
    if (v !== null && typeof v === "object") {
      result.textContent = `${v.error}: ${v.text}`;
      result.classList.add("error");
    } else if (v !== undefined) {
      input.value = String(v);
    }
    button.addEventListener("click", () => setSetting(name, kind, input, result));
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") setSetting(name, kind, input, result);
    });
  }
  body.dataset.loaded = "true";
}

async function setSetting(scanner, kind, input, result) {
  const value = kind.type === "number" ? Number(input.value) : input.value;
  result.className = "result";
  result.textContent = "…";
  try {
    await call("set", { scanner, setting: kind.name, value, save: $("save").checked });
    const now = await call("get", { scanner, setting: kind.name });
    input.value = String(now);
    result.textContent = "set";
    result.classList.add("ok");
  } catch (e) {
    result.textContent = e.message;
    result.classList.add("error");
  }
}

// ---- the connection ---------------------------------------------------------------------

function showError(e) {
  console.error(e);
  $("status").textContent = `error: ${e.message}`;
}

function onMessage(ev) {
  let m;
  try {
    m = JSON.parse(ev.data);
  } catch (e) {
    return;
  }
  if (m.event === "barcode") onBarcode(m);
  else if (m.event === "state") onState(m);
  else if (m.event === "added" || m.event === "claim") loadScanners().catch(showError);
  else if ("id" in m) onReply(m);
}

function connect() {
  clearTimeout(page.retry);
  if (page.ws) {
    page.ws.onclose = null;
    page.ws.close();
  }
  if (!page.token) {
    setStatus("no token: give it in the field or as #token=... in the address", false);
    return;
  }
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const ws = new WebSocket(`${scheme}//${location.host}/ws?token=${encodeURIComponent(page.token)}`);
  page.ws = ws;
  setStatus("connecting", false);
  ws.onmessage = onMessage;
  ws.onopen = async () => {
    setStatus("connected", true);
    try {
      await call("subscribe");
      page.kinds = await call("settings");
      if (!(await loadScanners())) await loadSettings();
    } catch (e) {
      showError(e);
    }
  };
  ws.onclose = (ev) => {
    for (const w of page.waiting.values()) w.reject(new Error("the connection closed"));
    page.waiting.clear();
    setStatus(`not connected (${ev.code}${ev.reason ? ": " + ev.reason : ""}); trying again`, false);
    page.retry = setTimeout(connect, 2000);
  };
}

function tokenFromAddress() {
  const params = new URLSearchParams(location.hash.slice(1));
  return params.get("token") || "";
}

document.addEventListener("DOMContentLoaded", () => {
  $("login").addEventListener("submit", (ev) => {
    ev.preventDefault();
    page.token = $("token").value.trim();
    connect();
  });
  $("settings-scanner").addEventListener("change", () => loadSettings());
  $("reload-settings").addEventListener("click", () => loadSettings());
  $("clear-barcodes").addEventListener("click", () => $("barcodes").replaceChildren());
  page.token = tokenFromAddress();
  $("token").value = page.token;
  connect();
});
