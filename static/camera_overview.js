// Camera overview: one live image per machine beside its state, job and connection. The page
// keeps an overview session alive with heartbeats (streams run only while one is live) and
// ends it when it is closed.
(function () {
  "use strict";
  var sessionId = "ov-" + Date.now().toString(36) + "-" + Math.random().toString(36).slice(2);
  var grid = document.getElementById("camera-overview-machines");
  var sw = document.getElementById("camera-streams-switch");
  var note = document.getElementById("camera-overview-note");
  var cards = {};

  function post(url, body) {
    return fetch(url, {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(body)})
      .then(function (r) { return r.json(); });
  }
  function heartbeat(active) {
    return post("/api/camera-overview/session", {session_id: sessionId, active: active}).catch(function () {});
  }
  function text(el, t) { el.textContent = t == null ? "" : String(t); }

  function card(m) {
    var c = cards[m.id];
    if (c) return c;
    c = {root: document.createElement("div"), title: document.createElement("h3"), img: document.createElement("img"),
         state: document.createElement("div"), job: document.createElement("div"), conn: document.createElement("div")};
    c.root.className = "camera-card";
    c.state.className = "state";
    c.img.alt = "Camera";
    // A stream that ends (worker stopped, camera changed) is asked for again.
    c.img.addEventListener("error", function () { setTimeout(function () { load(c, true); }, 1500); });
    [c.title, c.img, c.state, c.job, c.conn].forEach(function (e) { c.root.appendChild(e); });
    grid.appendChild(c.root);
    cards[m.id] = c;
    return c;
  }
  function load(c, fresh) {
    if (!c.url || !sw.checked || c.kind === "none") { c.img.removeAttribute("src"); return; }
    c.img.src = c.url + (fresh ? "?t=" + Date.now() : "");
  }
  function render(status) {
    sw.checked = !!status.streams_enabled;
    (status.machines || []).forEach(function (m) {
      var c = card(m);
      text(c.title, m.name);
      text(c.state, m.state);
      text(c.job, m.current_job ? "Job: " + m.current_job : "No job");
      var conn = m.connection || {};
      text(c.conn, conn.type === "network" ? (conn.protocol + " " + conn.ip) : (conn.port ? conn.port + " @ " + conn.baud : "Not connected"));
      c.kind = (m.camera && m.camera.kind) || "none";
      if (c.kind === "none") text(note, "No camera for " + m.name + ". Add one in Settings > Cameras.");
      if (c.url !== m.local_stream_url) { c.url = m.local_stream_url; load(c, false); }
      else if (!c.img.getAttribute("src")) load(c, true);
    });
  }
  function refresh() {
    return fetch("/api/camera-overview/status").then(function (r) { return r.json(); }).then(render).catch(function () {});
  }
  sw.addEventListener("change", function () {
    post("/api/camera-overview/streams/state", {enabled: sw.checked}).then(function () {
      Object.keys(cards).forEach(function (k) { load(cards[k], true); });
    });
  });
  window.addEventListener("pagehide", function () {
    var body = JSON.stringify({session_id: sessionId, active: false});
    if (navigator.sendBeacon) navigator.sendBeacon("/api/camera-overview/session", new Blob([body], {type: "application/json"}));
    else heartbeat(false);
  });
  heartbeat(true).then(refresh);
  setInterval(function () { heartbeat(true); }, 4000);
  setInterval(refresh, 3000);
})();
