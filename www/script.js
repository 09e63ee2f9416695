// Shared helpers of the workflow pages: page data, JSON requests, units, safe DOM building.
// Outside text only ever reaches the page through textContent and attribute values.
(function () {
  'use strict';

  function pageData() {
    var el = document.getElementById('page-data');
    if (!el) return {};
    try { return JSON.parse(el.textContent || '{}') || {}; } catch (e) { return {}; }
  }

  function errorText(body, status) {
    if (body && typeof body === 'object' && body.error) return String(body.error);
    if (body && typeof body === 'object' && body.message) return String(body.message);
    return 'Request failed (HTTP ' + status + ')';
  }

  // What the page was loaded from (the open project and its revision): its changes of the
  // project carry it, so that the server refuses them once another tab made them stale. A
  // reply to the page's own change may give the newer one.
  var TOKEN_HEADER = 'X-Tavolin-Project';
  var projectToken = (function () {
    var m = document.querySelector('meta[name="tavolin-project"]');
    return m ? m.getAttribute('content') || '' : '';
  })();
  // The open project the page shows, the same through every revision of it.
  function projectIdentity() {
    var dot = projectToken.lastIndexOf('.');
    return dot > 0 ? projectToken.slice(0, dot) : projectToken;
  }
  function carriesToken(url, body) {
    var path = String(url).replace(/^https?:\/\/[^/]+/, '').split('?')[0];
    return path === '/api/project/save' || path === '/api/project/export' || changesProject(url, body);
  }

  // JSON request to this server; rejects with an Error carrying the server's message. With
  // options.raw, a reply that succeeded is given as the fetch Response, its body unread;
  // options.keepalive lets it outlive the page; options.withToken sends the page's token
  // with a change that is the open project's though it is no edit of it.
  function api(method, url, body, options) {
    options = options || {};
    var init = { method: method, credentials: 'same-origin', headers: {} };
    if (method !== 'GET' && projectToken && (options.withToken || carriesToken(url, body))) init.headers[TOKEN_HEADER] = projectToken;
    if (options.keepalive) init.keepalive = true;
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (options.signal) init.signal = options.signal;
    return fetch(url, init).then(function (res) {
      var newer = res.ok && init.headers[TOKEN_HEADER] ? res.headers.get(TOKEN_HEADER) : null;
      if (newer) projectToken = newer;
      if (options.raw && res.ok) return res;
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!res.ok) {
          var err = new Error(errorText(data, res.status));
          err.status = res.status;
          err.body = data;
          throw err;
        }
        if (method !== 'GET' && changesProject(url, body)) markDirty(true);
        return data === null ? {} : data;
      });
    });
  }

  // el('td', {class: 'x', 'data-part-id': id}, 'text' | [children])
  function el(tag, attrs, content) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'value') node.value = v;
        else if (k === 'checked') node.checked = !!v;
        else if (k === 'disabled') node.disabled = !!v;
        else node.setAttribute(k, v === true ? '' : String(v));
      });
    }
    append(node, content);
    return node;
  }

  function append(node, content) {
    if (content === undefined || content === null) return node;
    if (Array.isArray(content)) content.forEach(function (c) { append(node, c); });
    else if (content instanceof Node) node.appendChild(content);
    else node.appendChild(document.createTextNode(String(content)));
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

  // Outside SVG is shown only as an image, never as page markup.
  function svgDataUrl(svgText) {
    return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(String(svgText || ''));
  }

  var MM_PER_IN = 25.4;
  function units() {
    var u = (pageData().display_units || 'mm');
    return u === 'in' ? 'in' : 'mm';
  }
  function fromMm(mm, u) {
    u = u || units();
    var n = Number(mm);
    if (!isFinite(n)) return '';
    return u === 'in' ? +(n / MM_PER_IN).toFixed(3) : +n.toFixed(2);
  }
  function toMm(value, u) {
    u = u || units();
    var n = Number(value);
    if (!isFinite(n)) return NaN;
    return u === 'in' ? n * MM_PER_IN : n;
  }
  // A field filled from a stored length or speed remembers it: while the field still shows the
  // text it was filled with, readMm gives back the stored value itself, so the rounding of the
  // display (1000 mm/min shown as 39.37 in/min, 0.125 mm as 0.13) is never written back.
  function showMm(input, mm, u) {
    var n = Number(mm);
    input.value = String(fromMm(n, u));
    if (isFinite(n)) { input.dataset.mm = String(n); input.dataset.shown = input.value; }
    else { delete input.dataset.mm; delete input.dataset.shown; }
  }
  // The field's length in mm; a value typed in is converted, rounded to `digits` when given.
  function readMm(input, u, digits) {
    if (input.dataset.mm !== undefined && input.value === input.dataset.shown) return Number(input.dataset.mm);
    var mm = toMm(input.value, u);
    return digits === undefined || !isFinite(mm) ? mm : +mm.toFixed(digits);
  }
  function fmtLen(mm, u) {
    u = u || units();
    var v = fromMm(mm, u);
    return v === '' ? '' : v + ' ' + u;
  }

  // data-state idle | running | done | failed | cancelled, and a text
  function setStatus(node, state, text) {
    if (!node) return;
    node.setAttribute('data-state', state);
    node.textContent = text === undefined ? '' : String(text);
  }

  function download(name, text, type) {
    var blob = new Blob([text], { type: type || 'text/plain' });
    var a = document.createElement('a');
    a.href = URL.createObjectURL(blob);
    a.download = name;
    document.body.appendChild(a);
    a.click();
    setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  }

  function safeFileName(name, ext) {
    var base = String(name || 'sheet').replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+/, '') || 'sheet';
    return ext && !base.toLowerCase().endsWith(ext) ? base + ext : base;
  }

  // Changes of the open project since it was last saved, opened or started, kept in the
  // browser so that "New" and "Open" can ask before they throw work away.
  var DIRTY_KEY = 'tavolin_project_dirty';
  var NOT_PROJECT = [/^\/api\/project\//, /^\/api\/serial\//, /^\/api\/network\//, /^\/api\/settings\//,
                     /^\/api\/fleet/, /^\/api\/queue/, /^\/api\/gamepad/, /^\/api\/updates/, /^\/api\/plugins/,
                     /^\/api\/raster-preview/, /^\/api\/upload-vector/, /^\/api\/sheet-autodetect-preview/,
                     /^\/api\/gcode/, /^\/api\/camera/, /^\/api\/connection/, /^\/api\/autoengrave/];
  function changesProject(url, body) {
    var path = String(url).replace(/^https?:\/\/[^/]+/, '').split('?')[0];
    if (!/^\/api\//.test(path) && path !== '/nest') return false;
    if (NOT_PROJECT.some(function (re) { return re.test(path); })) return false;
    if (path === '/api/generate-part' && body && body.preview_only) return false;
    return true;
  }
  function markDirty(on) {
    try { if (on) localStorage.setItem(DIRTY_KEY, '1'); else localStorage.removeItem(DIRTY_KEY); } catch (e) { /* storage off */ }
  }
  function isDirty() {
    try { return localStorage.getItem(DIRTY_KEY) === '1'; } catch (e) { return false; }
  }

  // A message for the next page shown in this tab, kept in the tab's session storage: the
  // project menu's word after it replaced the project and moved to the first page.
  var NEXT_MESSAGE_KEY = 'tavolin_next_message';
  function messageForNextPage(state, text) {
    try { sessionStorage.setItem(NEXT_MESSAGE_KEY, JSON.stringify({ state: String(state), text: String(text) })); } catch (e) { /* storage off */ }
  }
  function takeMessage() {
    var m = null;
    try {
      m = JSON.parse(sessionStorage.getItem(NEXT_MESSAGE_KEY) || 'null');
      sessionStorage.removeItem(NEXT_MESSAGE_KEY);
    } catch (e) { m = null; }
    return m && typeof m === 'object' && typeof m.text === 'string' ? { state: String(m.state || 'done'), text: m.text } : null;
  }

  // Work of the open page that a change of the project stops: each function gives what the
  // operator is told of it then, or nothing.
  var stoppedByProjectChange = [];
  function onProjectChange(fn) { stoppedByProjectChange.push(fn); }
  function projectChangeNotes() {
    return stoppedByProjectChange.map(function (fn) { try { return fn() || ''; } catch (e) { return ''; } })
      .filter(function (t) { return t; });
  }

  // In-page question with two buttons (no browser dialog); resolves true when confirmed.
  // A second question in the same box replaces the first.
  function confirmIn(box, text, okLabel, cancelLabel) {
    return new Promise(function (resolve) {
      clear(box);
      var ok = el('button', { type: 'button', class: 'primary confirm-ok' }, okLabel || 'Continue');
      var no = el('button', { type: 'button', class: 'confirm-cancel' }, cancelLabel || 'Cancel');
      function done(v) { clear(box); box.hidden = true; resolve(v); }
      ok.addEventListener('click', function () { done(true); });
      no.addEventListener('click', function () { done(false); });
      append(box, el('div', { class: 'confirm', role: 'alertdialog' }, [el('p', null, text), el('div', { class: 'toolbar' }, [ok, no])]));
      box.hidden = false;
      ok.focus();
    });
  }

  // Runs a request with the button disabled and a running status; the promise is passed on.
  function busy(button, statusNode, text, promise) {
    if (button) button.disabled = true;
    setStatus(statusNode, 'running', text);
    return promise.then(function (r) { if (button) button.disabled = false; return r; },
                        function (e) { if (button) button.disabled = false; setStatus(statusNode, 'failed', e.message); throw e; });
  }

  function readFileAsDataUrl(file) {
    return new Promise(function (resolve, reject) {
      var r = new FileReader();
      r.onload = function () { resolve(String(r.result)); };
      r.onerror = function () { reject(new Error('Could not read ' + file.name)); };
      r.readAsDataURL(file);
    });
  }

  // ---- the header's connection line ----
  // The line is drawn with the page from the server's connection context; on the workflow
  // pages (data-follow) the context is asked for again every 2 s while the page is visible,
  // never while it is hidden and at once when it shows again, so a link lost or made
  // elsewhere (another tab, a fleet monitor) shows within seconds in every tab. One request
  // at a time; a page that follows the link itself may quiet the asking meanwhile.
  var LINE_EVERY_MS = 2000;
  var line = { epoch: 0, timer: null, busy: false, quiet: [], listeners: [] };
  function isRecord(v) { return !!v && typeof v === 'object' && !Array.isArray(v); }
  // What the header shows of a context (or of the page's own conn_state): the machine's own
  // "connected" wins when it has one; a transport is "network" or "serial".
  function lineState(ctx) {
    ctx = isRecord(ctx) ? ctx : {};
    var m = isRecord(ctx.active_machine) ? ctx.active_machine : {};
    var c = isRecord(m.connection) ? m.connection : {};
    var t = String(c.type || ctx.transport || 'serial').trim().toLowerCase();
    return { connected: !!('connected' in m ? m.connected : ctx.connected),
             transport: t === 'network' ? 'network' : 'serial',
             conn_text: ctx.conn_text ? String(ctx.conn_text) : 'Not connected' };
  }
  function drawLine(s) {
    var node = document.getElementById('conn-text');
    if (!node) return;
    node.textContent = s.conn_text;
    node.className = 'conn ' + (s.connected ? 'conn-on' : 'conn-off');
    node.setAttribute('data-transport', s.transport);
  }
  // The page changed the link or learnt of it itself: a reply asked before is stale.
  function lineChanged() { line.epoch++; }
  function showLine(ctx) { lineChanged(); drawLine(lineState(ctx)); }
  function lineQuiet() { return line.quiet.some(function (fn) { try { return !!fn(); } catch (e) { return false; } }); }
  function scheduleLine() {
    if (!line.timer && !line.busy && !document.hidden) line.timer = setTimeout(askLine, LINE_EVERY_MS);
  }
  function askLine() {
    line.timer = null;
    if (line.busy || document.hidden) return;
    if (lineQuiet()) { scheduleLine(); return; }
    line.busy = true;
    var epoch = line.epoch;
    api('GET', '/api/connection/context').then(function (ctx) {
      if (epoch !== line.epoch) return;
      var s = lineState(ctx);
      drawLine(s);
      line.listeners.forEach(function (fn) { try { fn(ctx, s); } catch (e) { if (window.console) console.warn(e); } });
    }, function (e) {
      // a context the server cannot build shows as not connected, as on a page it renders;
      // a server out of reach says nothing of the machine
      if (e && e.status && epoch === line.epoch) drawLine(lineState({}));
    }).then(function () { line.busy = false; scheduleLine(); });
  }
  function followLine() {
    var node = document.getElementById('conn-text');
    if (!node || !node.hasAttribute('data-follow')) return;
    document.addEventListener('visibilitychange', function () {
      if (document.hidden) { clearTimeout(line.timer); line.timer = null; return; }
      if (!line.timer && !line.busy) askLine();
    });
    scheduleLine();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', followLine); else followLine();

  window.Tavolin = {
    pageData: pageData, api: api, projectIdentity: projectIdentity, el: el, append: append, clear: clear, svgDataUrl: svgDataUrl,
    units: units, fromMm: fromMm, toMm: toMm, showMm: showMm, readMm: readMm, fmtLen: fmtLen, setStatus: setStatus,
    download: download, safeFileName: safeFileName, markDirty: markDirty, isDirty: isDirty,
    confirmIn: confirmIn, busy: busy, readFileAsDataUrl: readFileAsDataUrl,
    messageForNextPage: messageForNextPage, takeMessage: takeMessage,
    onProjectChange: onProjectChange, projectChangeNotes: projectChangeNotes,
    // show(ctx): draw the line now; changed(): the page changed the link itself; on(fn):
    // fn(ctx, line) with every context asked for; quietWhile(fn): no asking while fn() holds
    connectionLine: {
      show: showLine, changed: lineChanged, state: lineState,
      on: function (fn) { line.listeners.push(fn); },
      quietWhile: function (fn) { line.quiet.push(fn); }
    }
  };
})();
