// The page of `velkor panel` (one module through the library) and of
// `velkor-sim --http` (every simulated module and the simulator's controls).
// Everything it shows comes from the server's JSON API and its stream of
// server-sent events; everything it changes goes through the same API.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  // The protocol's sizes, status fields and module codes.
  // velkor-generated: begin (protocol-gen writes this region from protocol/velkor_protocol.h)
  const PORTS = 6, LINES = 48;
  // [name, label] of the status block's fields, in the block's order.
  const STATUS_FIELDS = [
    ["layout", "layout version"],
    ["firmware", "firmware"],
    ["module_index", "module index"],
    ["ip", "IP address"],
    ["subnet", "subnet mask"],
    ["gateway", "gateway"],
    ["uptime_s", "uptime"],
    ["requests", "requests received"],
    ["error_replies", "\"_Err\" replies"],
    ["uploads", "uploads accepted"],
    ["connections", "connections open"],
    ["directions", "directions"],
    ["latch_enable", "latch enable"],
  ];
  const MODULE_CODES = {
    1: "unknown command code",
    2: "malformed request",
    3: "value out of range",
    4: "odd number of mask and data bytes",
    32: "upload data without \"Upld\"",
    33: "upload record count differs",
    34: "upload checksum mismatch",
    35: "upload record is not valid Intel HEX data",
  };
  const UNKNOWN_CODE = "not a code this version knows";
  const ERROR_WORD = "_Err";  // the status word of a refusal
  // velkor-generated: end

  // The run's token comes in the printed URL; it is kept for this tab only
  // and taken out of the address bar, so that it does not end up in history.
  const query = new URLSearchParams(location.search);
  let token = query.get("token") || sessionStorage.getItem("velkor-token") || "";
  if (query.get("token")) {
    sessionStorage.setItem("velkor-token", token);
    history.replaceState(null, "", location.pathname + location.hash);
  }

  let info = null;          // GET /api/info
  let sim = false;          // velkor-sim's page
  let current = null;       // the module shown (simulator)
  const states = {};        // module (or "panel") -> latest state
  let configuring = null;   // {dirs: [6], latch: n} while configuring
  let actionError = null, actionErrorUntil = 0;
  let netDirty = false;
  let eventsUp = false;     // the stream of server-sent events is open
  let lastGoodRead = null;  // time of the panel's last good read of the module

  class ApiError extends Error {
    constructor(status, error) {
      super(error && error.message ? error.message : "HTTP " + status);
      this.status = status;
      this.error = error || {};
    }
  }

  async function api(method, path, body, extraHeaders) {
    const headers = Object.assign({"X-Velkor-Token": token}, extraHeaders || {});
    let payload;
    if (body instanceof Blob) {
      payload = body;
      headers["Content-Type"] = "application/octet-stream";
    } else if (body !== undefined) {
      payload = JSON.stringify(body);
      headers["Content-Type"] = "application/json";
    }
    const res = await fetch(path, {method, headers, body: payload, cache: "no-store"});
    let data = null;
    try { data = await res.json(); } catch (e) { data = null; }
    if (!res.ok) throw new ApiError(res.status, data && data.error);
    return data;
  }

  // "module code 3 (value out of range)"
  function moduleCodeText(code) {
    return `module code ${code} (${MODULE_CODES[code] || UNKNOWN_CODE})`;
  }

  // "ERROR_BAD_NET_RESP (58): the module refused ... module code 77 (...)"
  function errorText(e) {
    if (!e) return "";
    if (e.name !== undefined && e.code !== undefined) {
      let s = `${e.name} (${e.code}): ${e.text || ""}`;
      if (e.module_code !== null && e.module_code !== undefined) s += `; ${moduleCodeText(e.module_code)}`;
      return s;
    }
    return e.message || String(e);
  }

  function log(text, isError) {
    const li = document.createElement("li");
    const t = new Date();
    li.textContent = `${t.toLocaleTimeString()}  ${text}`;
    if (isError) li.className = "error";
    const ol = $("log");
    ol.insertBefore(li, ol.firstChild);
    while (ol.children.length > 100) ol.removeChild(ol.lastChild);
  }

  function failed(what, err) {
    const e = err instanceof ApiError ? err.error : {message: String(err)};
    actionError = Object.assign({context: what}, e);
    actionErrorUntil = Date.now() + 10000;
    log(`${what}: ${errorText(e)}`, true);
    renderError();
    setTimeout(renderError, 10100);
  }

  function state() { return states[sim ? current : "panel"] || null; }

  function bit(bytes, line) {
    if (!bytes || bytes.length <= (line >> 3)) return null;
    return (bytes[line >> 3] >> (line & 7)) & 1;
  }

  // ------------------------------------------------------------ error banner

  function renderError() {
    const s = state();
    const box = $("error");
    box.textContent = "";
    let e = null, context = "";
    if (s && s.error) { e = s.error; context = sim ? "" : "polling the module"; }
    else if (actionError && Date.now() < actionErrorUntil) { e = actionError; context = actionError.context; }
    if (!e) { box.hidden = true; return; }
    box.hidden = false;
    box.dataset.code = e.code !== undefined ? e.code : "";
    box.dataset.moduleCode = e.module_code !== undefined && e.module_code !== null ? e.module_code : "";
    const strong = document.createElement("strong");
    strong.textContent = context ? context + ": " : "";
    const code = document.createElement("code");
    code.textContent = e.name !== undefined ? `${e.name} (${e.code})` : "error";
    box.append(strong, code, document.createTextNode(" " + (e.name !== undefined ? (e.text || "") : (e.message || ""))));
    if (e.module_code !== null && e.module_code !== undefined)
      box.append(document.createTextNode(` — the module's own code for "${ERROR_WORD}": ${moduleCodeText(e.module_code)}`));
    if (e.message && e.name !== undefined) {
      const small = document.createElement("div");
      small.textContent = e.message;
      box.append(small);
    }
  }

  // ------------------------------------------------------------ the grid

  function buildGrid() {
    const t = $("grid");
    const head = t.createTHead().insertRow();
    head.appendChild(document.createElement("th"));
    for (let b = 0; b < 8; b++) {
      const th = document.createElement("th");
      th.textContent = "+" + b;
      head.appendChild(th);
    }
    const body = t.createTBody();
    for (let p = 0; p < PORTS; p++) {
      const row = body.insertRow();
      const th = document.createElement("th");
      th.textContent = `port ${p}`;
      th.title = `lines ${p * 8}-${p * 8 + 7}`;
      row.appendChild(th);
      for (let b = 0; b < 8; b++) {
        const line = p * 8 + b;
        const td = row.insertCell();
        td.className = "cell";
        td.id = "line-" + line;
        td.dataset.line = line;
        td.innerHTML = '<span class="n"></span><span class="v"></span><span class="d"></span>';
        td.querySelector(".n").textContent = line;
      }
    }
    t.addEventListener("click", onCellClick);
  }

  function renderGrid() {
    const s = state() || {};
    const dirs = configuring ? configuring.dirs : s.directions;
    $("grid").classList.toggle("configuring", !!configuring);
    for (let line = 0; line < LINES; line++) {
      const td = $("line-" + line);
      const dir = bit(dirs, line), level = bit(s.levels, line), latched = bit(s.latched, line);
      td.className = "cell";
      if (dir === 1) td.classList.add("dir-out");
      if (level === 1) td.classList.add("level-1");
      if (latched === 1) td.classList.add("latched");
      if (configuring && bit(s.directions, line) !== dir) td.classList.add("pending");
      const clickable = configuring ? true : sim ? dir === 0 : (dir === 1 || dir === null);
      if (clickable && s.levels) td.classList.add("clickable");
      td.dataset.dir = dir === null ? "" : dir ? "out" : "in";
      td.dataset.level = level === null ? "" : level;
      td.dataset.latched = latched === null ? "" : latched;
      td.querySelector(".v").textContent = level === null ? "–" : level;
      td.querySelector(".d").textContent = dir === null ? "" : dir ? "out" : "in";
      let title = `line ${line}: ` + (dir === null ? "direction not known" : dir ? "output" : "input") +
                  (level === null ? "" : `, level ${level}`) + (latched ? ", changed (latched)" : "");
      if (sim && dir === 0) title += `; the outside world applies ${bit(s.inputs, line)}`;
      td.title = title;
    }
    const note = configuring ? "(configuring)" : sim ? "(as the module sees them)" :
      (info ? `(read every ${info.interval_ms} ms${s.latch_reads ? ", latched reads" : ""})` : "");
    $("lines-note").textContent = note;
  }

  async function onCellClick(ev) {
    const td = ev.target.closest("td.cell");
    if (!td) return;
    const line = Number(td.dataset.line);
    const s = state();
    if (configuring) {
      configuring.dirs[line >> 3] ^= 1 << (line & 7);
      renderGrid();
      return;
    }
    if (!s || !s.levels) return;
    const dir = bit(s.directions, line), level = bit(s.levels, line);
    try {
      if (sim) {
        if (dir !== 0) return;
        if ($("pulse-mode").checked) {
          const ms = Number($("pulse-ms").value);
          const r = await api("POST", `/api/modules/${current}/inputs/${line}/pulse`, {ms});
          log(r.text || `input ${line} pulsed`);
        } else {
          const value = bit(s.inputs, line) ? 0 : 1;
          const r = await api("POST", `/api/modules/${current}/inputs/${line}`, {value});
          log(r.text || `input ${line} = ${value}`);
        }
      } else {
        if (dir === 0) return;
        const value = level ? 0 : 1;
        await api("POST", `/api/lines/${line}`, {value});
        log(`line ${line} switched ${value ? "on" : "off"}`);
      }
    } catch (e) { failed(sim ? `input ${line}` : `switching line ${line}`, e); }
  }

  // ------------------------------------------------------------ configure

  function renderLatchBoxes() {
    const box = $("latch-enable");
    box.textContent = "Latch changes on ports: ";
    for (let p = 0; p < PORTS; p++) {
      const label = document.createElement("label");
      const cb = document.createElement("input");
      cb.type = "checkbox";
      cb.id = "latch-" + p;
      cb.checked = !!(configuring.latch >> p & 1);
      cb.addEventListener("change", () => {
        configuring.latch = cb.checked ? configuring.latch | 1 << p : configuring.latch & ~(1 << p);
      });
      label.append(cb, document.createTextNode(" " + p));
      box.append(label);
    }
  }

  function startConfigure() {
    const s = state() || {};
    configuring = {dirs: (s.directions || [0, 0, 0, 0, 0, 0]).slice(), latch: s.latch_enable ?? 0x3f};
    $("panel-tools").hidden = true;
    $("config-tools").hidden = false;
    renderLatchBoxes();
    renderGrid();
  }

  function endConfigure() {
    configuring = null;
    $("panel-tools").hidden = false;
    $("config-tools").hidden = true;
    renderGrid();
  }

  async function applyConfigure() {
    const body = {directions: configuring.dirs, latch_enable: configuring.latch};
    try {
      await api("POST", "/api/configure", body);
      log(`configured: directions ${body.directions.map(hex2).join(" ")}, latch enable ${hex2(body.latch_enable)}`);
      endConfigure();
    } catch (e) { failed("configure", e); }
  }

  function hex2(n) { return n.toString(16).toUpperCase().padStart(2, "0"); }

  // ------------------------------------------------------------ status

  // The status block's fields, then what only the panel's state holds.
  const LABELS = STATUS_FIELDS.map(([name, label]) => [name, name === "uptime_s" ? `${label} (s)` : label]).concat([
    ["outputs", "output register"], ["inputs", "input pattern"], ["pattern", "pattern"],
  ]);

  function renderStatus() {
    const s = state() || {};
    const t = $("status");
    t.textContent = "";
    const st = s.status || {};
    const row = (label, value, key) => {
      const r = t.insertRow();
      r.insertCell().textContent = label;
      const c = r.insertCell();
      c.textContent = value;
      if (key) c.id = "status-" + key;
    };
    if (!s.status) row("status", s.status_hex ? `${s.status_hex} (layout not known)` : "not read yet");
    for (const [key, label] of LABELS) {
      let v = key in st ? st[key] : key in s && ["outputs", "inputs", "pattern"].includes(key) ? s[key] : undefined;
      if (v === undefined || v === null) continue;
      if (Array.isArray(v)) v = v.map(hex2).join(" ");
      else if (key === "latch_enable") v = hex2(v);
      row(label, v, key);
    }
    if (!sim && s.polls !== undefined) row("reads by this panel", s.polls, "polls");
  }

  // ------------------------------------------------------------ network

  function renderNet() {
    const st = (state() || {}).status || {};
    if (!netDirty) {
      $("net-ip").value = st.ip || "";
      $("net-subnet").value = st.subnet || "";
      $("net-gateway").value = st.gateway || "";
    }
  }

  let netPending = null;

  function askNet(ev) {
    ev.preventDefault();
    const st = (state() || {}).status || {};
    const now = {ip: $("net-ip").value.trim(), subnet: $("net-subnet").value.trim(), gateway: $("net-gateway").value.trim()};
    const changed = Object.keys(now).filter((k) => now[k] !== (st[k] || ""));
    if (changed.length === 0) { log("network settings: nothing changed"); return; }
    const body = changed.length === 1 ? {[changed[0]]: now[changed[0]]} : Object.assign({}, now);
    const names = {ip: "IP address", subnet: "subnet mask", gateway: "gateway"};
    const named = body.ip !== undefined ? body.ip : body[changed[0]];
    body.confirm = named;
    let text = changed.length === 1
      ? `Change the module's ${names[changed[0]]} to ${named}?`
      : `Change the module's network settings to IP address ${now.ip}, subnet mask ${now.subnet}, gateway ${now.gateway}?`;
    if (body.ip !== undefined)
      text += ` The module will then answer at ${body.ip}` + (info && info.host ? `, no longer at ${info.host}` : "") + ".";
    netPending = body;
    $("net-confirm-text").textContent = text;
    $("net-confirm").showModal();
  }

  async function doNet() {
    $("net-confirm").close();
    const body = netPending;
    netPending = null;
    try {
      await api("POST", "/api/network", body);
      log(`network settings changed (${body.confirm})`);
      netDirty = false;
    } catch (e) { failed("network settings", e); }
  }

  // ------------------------------------------------------------ upload

  // The progress events come on the event stream, the answer on the upload's
  // own connection: an event that arrives after the answer is stale and must
  // not cover it (nor may another page's upload show here).
  let uploading = false;

  function upload() {
    const file = $("upload-file").files[0];
    if (!file) { log("upload: choose an Intel HEX file first", true); return; }
    const bar = $("upload-progress"), text = $("upload-text");
    bar.hidden = false;
    bar.value = 0;
    text.textContent = `sending ${file.name} to the panel…`;
    $("upload-start").disabled = true;
    uploading = true;
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/api/upload");
    xhr.setRequestHeader("X-Velkor-Token", token);
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.setRequestHeader("X-File-Name", encodeURIComponent(file.name));
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) { bar.value = e.loaded / e.total * 0.2; }
    };
    xhr.onload = () => {
      uploading = false;
      $("upload-start").disabled = false;
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch (e) { data = null; }
      if (xhr.status === 200 && data) {
        bar.value = 1;
        text.textContent = `accepted: ${data.records} records in ${data.elapsed_ms} ms`;
        log(`upload of ${file.name} accepted (${data.records} records, checksum ${data.checksum})`);
      } else {
        bar.value = 0;
        text.textContent = "refused";
        failed(`upload of ${file.name}`, new ApiError(xhr.status, data && data.error));
      }
    };
    xhr.onerror = () => {
      uploading = false;
      $("upload-start").disabled = false;
      failed("upload", "the panel did not answer");
    };
    xhr.send(file);
  }

  function onUploadEvent(u) {
    if (!uploading) return;
    const bar = $("upload-progress"), text = $("upload-text");
    bar.hidden = false;
    if (u.phase === "waiting") {
      bar.value = 0.2 + 0.8 * Math.min(1, u.elapsed_ms / Math.max(1, u.wait_ms));
      text.textContent = `${u.records} records sent, waiting for the module: ${(u.elapsed_ms / 1000).toFixed(1)} s of at most ${(u.wait_ms / 1000).toFixed(1)} s`;
    }
  }

  // ------------------------------------------------------------ simulator

  function renderModules() {
    const nav = $("modules");
    nav.hidden = false;
    nav.textContent = "";
    for (const k of info.modules) {
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = `module ${k}`;
      b.id = "module-" + k;
      if (k === current) b.className = "current";
      b.addEventListener("click", () => { current = k; location.hash = "module=" + k; renderModules(); renderAll(); });
      nav.append(b);
    }
  }

  let shownFaults = null;

  function renderSim(d) {
    // The list is redrawn only when it changed: a click on its buttons must
    // not land on a list that is being replaced.
    const faultsText = JSON.stringify(d.faults || []);
    if (faultsText !== shownFaults) {
      shownFaults = faultsText;
      renderFaults(d.faults || []);
    }
    renderConnections(d.connections || []);
  }

  function renderFaults(faults) {
    const ul = $("faults");
    ul.textContent = "";
    for (const f of faults) {
      const li = document.createElement("li");
      li.textContent = `#${f.id} ${f.spec}`;
      li.dataset.id = f.id;
      const b = document.createElement("button");
      b.type = "button";
      b.textContent = "remove";
      b.addEventListener("click", async () => {
        try { await api("DELETE", `/api/faults/${f.id}`); log(`fault #${f.id} removed`); }
        catch (e) { failed("remove fault", e); }
      });
      li.append(b);
      ul.append(li);
    }
    if (!faults.length) ul.innerHTML = "<li>none</li>";
  }

  function renderConnections(connections) {
    const t = $("connections");
    t.textContent = "";
    const h = t.createTHead().insertRow();
    for (const name of ["#", "module", "from", "requests", "bytes in / out"]) {
      const th = document.createElement("th");
      th.textContent = name;
      h.append(th);
    }
    const body = t.createTBody();
    for (const c of connections) {
      const r = body.insertRow();
      for (const v of [c.id, c.module, c.peer, c.requests, `${c.bytes_in} / ${c.bytes_out}`]) r.insertCell().textContent = v;
    }
    if (!connections.length) body.insertRow().insertCell().textContent = "none";
  }

  async function addFault(ev) {
    ev.preventDefault();
    const spec = $("fault-spec").value.trim();
    if (!spec) return;
    try {
      const r = await api("POST", "/api/faults", {spec});
      log(r.text || "fault added");
      $("fault-spec").value = "";
    } catch (e) { failed("add fault", e); }
  }

  // ------------------------------------------------------------ live light

  // The light in the header shows the module as the panel sees it: green
  // after a good read, amber while the panel tries again after a failed
  // read, red once it keeps failing, grey when this page has lost the
  // server (whose news it then no longer gets).
  const NO_ANSWER = [1460, 2250, 1203, 1222];

  function renderLive() {
    const live = $("live");
    let light, text;
    if (!eventsUp) {
      light = "grey";
      text = info ? `no contact with ${sim ? "velkor-sim" : "the panel"}, reconnecting…` : "connecting…";
    } else if (sim) {
      light = "green";
      text = "live · " + new Date().toLocaleTimeString();
    } else {
      const s = state();
      const link = s ? s.link : "connecting";
      if (link === "ok") {
        light = "green";
        text = "live · " + (lastGoodRead || new Date()).toLocaleTimeString();
      } else if (link === "down") {
        light = "red";
        text = s.error && NO_ANSWER.includes(s.error.code) ? "module not answering" : "module failing";
      } else {
        light = "amber";
        text = link === "retrying" ? "read failed, retrying…" : "connecting to the module…";
      }
    }
    live.className = "live " + light;
    live.dataset.light = light;
    live.textContent = text;
  }

  // ------------------------------------------------------------ live updates

  function renderAll() {
    renderGrid();
    renderStatus();
    renderError();
    if (!sim) renderNet();
  }

  function connectEvents() {
    const es = new EventSource("/api/events?token=" + encodeURIComponent(token));
    es.onopen = () => { eventsUp = true; renderLive(); };
    es.onerror = () => { eventsUp = false; renderLive(); };
    es.addEventListener("state", (ev) => {
      const s = JSON.parse(ev.data);
      const key = sim ? s.module : "panel";
      const before = states[key];
      states[key] = s;
      if (!sim && s.link === "ok") lastGoodRead = new Date();
      if (before && before.error && !s.error) log("the module answers again");
      if (s.error && (!before || !before.error || before.error.message !== s.error.message))
        log((sim ? `module ${key}: ` : "") + errorText(s.error), true);
      if (!sim || key === current) {
        eventsUp = true;
        renderLive();
        renderAll();
      }
    });
    es.addEventListener("log", (ev) => { const d = JSON.parse(ev.data); log(d.text, d.error); });
    es.addEventListener("upload", (ev) => onUploadEvent(JSON.parse(ev.data)));
    es.addEventListener("sim", (ev) => renderSim(JSON.parse(ev.data)));
  }

  async function start() {
    buildGrid();
    if (!token) {
      $("error").hidden = false;
      $("error").textContent = "This page needs the token: open the URL (with ?token=...) that the program printed.";
      return;
    }
    try {
      info = await api("GET", "/api/info");
    } catch (e) {
      $("error").hidden = false;
      $("error").textContent = `The server refused: ${errorText(e.error || e)}. Open the URL the program printed.`;
      return;
    }
    sim = info.kind === "sim";
    document.body.dataset.kind = info.kind;
    if (sim) {
      const m = /module=(\d+)/.exec(location.hash);
      current = m && info.modules.includes(Number(m[1])) ? Number(m[1]) : info.modules[0];
      $("title").textContent = "velkor-sim";
      document.title = "velkor-sim";
      renderModules();
      $("panel-tools").hidden = true;
      $("sim-tools").hidden = false;
      $("net-box").hidden = true;
      $("upload-box").hidden = true;
      $("faults-box").hidden = false;
      $("conn-box").hidden = false;
      $("footer").textContent = `velkor-sim ${info.version} · modules on ${info.bind} · live updates by server-sent events`;
      $("reset-module").addEventListener("click", async () => {
        try { const r = await api("POST", `/api/modules/${current}/reset`); log(r.text || `module ${current} reset`); }
        catch (e) { failed("reset", e); }
      });
      $("fault-form").addEventListener("submit", addFault);
      $("faults-clear").addEventListener("click", async () => {
        try { const r = await api("DELETE", "/api/faults"); log(r.text || "faults removed"); }
        catch (e) { failed("remove faults", e); }
      });
    } else {
      $("title").textContent = `Velkor panel — ${info.host} port ${info.port}`;
      document.title = `Velkor panel — ${info.host}`;
      $("footer").textContent = `velkor ${info.version} · reads the module every ${info.interval_ms} ms` +
        (info.latch_reads ? " (latched reads where the module latches)" : "") +
        ` · time-out ${info.timeout_ms} ms · live updates by server-sent events`;
      $("configure").addEventListener("click", startConfigure);
      $("cancel-config").addEventListener("click", endConfigure);
      $("apply-config").addEventListener("click", applyConfigure);
      $("clear-latched").addEventListener("click", async () => {
        try { await api("POST", "/api/latched/clear", {}); } catch (e) { failed("clear latched", e); }
      });
      $("net-form").addEventListener("submit", askNet);
      // Once the user is in the form, the reads no longer overwrite it.
      for (const id of ["net-ip", "net-subnet", "net-gateway"])
        for (const ev of ["focus", "input"]) $(id).addEventListener(ev, () => { netDirty = true; });
      $("net-confirm-yes").addEventListener("click", doNet);
      $("net-confirm-no").addEventListener("click", () => { $("net-confirm").close(); netPending = null; });
      $("upload-start").addEventListener("click", upload);
    }
    renderAll();
    connectEvents();
  }

  start();
})();
