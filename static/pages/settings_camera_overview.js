// Camera overview: one live picture per machine beside its state, job and connection. The page
// keeps an overview session alive with heartbeats (streams run only while one is live), ends it
// when it closes, and says per machine whether pictures arrive.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var sessionId = 'ov-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);
  var grid = document.getElementById('camera-overview-machines');
  var sw = document.getElementById('camera-streams-switch');
  var note = document.getElementById('camera-overview-note');
  var cards = {};

  function heartbeat(active) {
    return T.api('POST', '/api/camera-overview/session', { session_id: sessionId, active: active }).catch(function () {});
  }

  function card(m) {
    var key = String(m.id);
    var c = cards[key];
    if (c) return c;
    c = { root: el('div', { 'class': 'camera-card', 'data-machine-id': key }), title: el('h3'), img: el('img', { alt: 'Camera picture', hidden: true }),
          feed: el('div', { 'class': 'feed status', 'data-state': 'idle' }), state: el('div', { 'class': 'state' }),
          job: el('div', { 'class': 'job' }), conn: el('div', { 'class': 'conn-line' }) };
    // The picture shows only once one arrived: no empty or broken image in its place.
    c.img.addEventListener('load', function () { c.img.hidden = false; T.setStatus(c.feed, 'done', 'Live'); });
    // A stream that ends (worker stopped, camera changed) is asked for again.
    c.img.addEventListener('error', function () {
      if (!c.img.getAttribute('src')) return;
      c.img.hidden = true;
      T.setStatus(c.feed, 'failed', 'No picture: retrying…');
      setTimeout(function () { load(c, true); }, 1500);
    });
    [c.title, c.img, c.feed, c.state, c.job, c.conn].forEach(function (e) { c.root.appendChild(e); });
    grid.appendChild(c.root);
    cards[key] = c;
    return c;
  }
  function streamUrl(id) { return '/api/camera-overview/stream/' + encodeURIComponent(String(id)); }
  function load(c, fresh) {
    if (!sw.checked || c.kind === 'none') {
      c.img.removeAttribute('src');
      c.img.hidden = true;
      T.setStatus(c.feed, 'idle', c.kind === 'none' ? 'No camera bound to this machine.' : 'Streams are off.');
      return;
    }
    T.setStatus(c.feed, 'running', 'Waiting for a picture…');
    c.img.src = c.url + (fresh ? '?t=' + Date.now() : '');
  }
  function render(status) {
    sw.checked = !!status.streams_enabled;
    var seen = {};
    (status.machines || []).forEach(function (m) {
      var c = card(m);
      seen[String(m.id)] = true;
      c.title.textContent = m.name;
      c.state.textContent = m.state;
      c.job.textContent = m.current_job ? 'Job: ' + m.current_job : 'No job';
      var conn = m.connection || {};
      c.conn.textContent = !m.connected ? 'Not connected' : conn.type === 'network' ? (conn.protocol + ' ' + conn.ip) : (conn.port + ' @ ' + conn.baud);
      var kind = (m.camera && m.camera.kind) || 'none';
      var url = streamUrl(m.id);
      if (c.url !== url || c.kind !== kind) { c.url = url; c.kind = kind; load(c, false); }
      else if (!c.img.getAttribute('src') && sw.checked && kind !== 'none') load(c, true);
    });
    Object.keys(cards).forEach(function (k) { if (!seen[k]) { cards[k].root.remove(); delete cards[k]; } });
    var bound = (status.machines || []).filter(function (m) { return m.camera && m.camera.kind && m.camera.kind !== 'none'; }).length;
    T.setStatus(note, bound ? 'done' : 'idle', bound ? '' : 'No machine has a camera: add one in the camera settings and bind it to a machine.');
  }
  function refresh() {
    return T.api('GET', '/api/camera-overview/status').then(render)
      .catch(function (e) { T.setStatus(note, 'failed', 'Camera status unknown: ' + e.message); });
  }
  sw.addEventListener('change', function () {
    T.api('POST', '/api/camera-overview/streams/state', { enabled: sw.checked }).then(function () {
      Object.keys(cards).forEach(function (k) { load(cards[k], true); });
    }).catch(function (e) { T.setStatus(note, 'failed', e.message); });
  });
  window.addEventListener('pagehide', function () {
    var body = JSON.stringify({ session_id: sessionId, active: false });
    if (navigator.sendBeacon) navigator.sendBeacon('/api/camera-overview/session', new Blob([body], { type: 'application/json' }));
    else heartbeat(false);
  });
  heartbeat(true).then(refresh);
  setInterval(function () { heartbeat(true); }, 4000);
  setInterval(refresh, 3000);
})();
