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

  // JSON request to this server; rejects with an Error carrying the server's message.
  function api(method, url, body, options) {
    options = options || {};
    var init = { method: method, credentials: 'same-origin', headers: {} };
    if (body instanceof FormData) {
      init.body = body;
    } else if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (options.signal) init.signal = options.signal;
    return fetch(url, init).then(function (res) {
      return res.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = null; }
        if (!res.ok) {
          var err = new Error(errorText(data, res.status));
          err.status = res.status;
          err.body = data;
          throw err;
        }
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

  window.Tavolin = {
    pageData: pageData, api: api, el: el, append: append, clear: clear, svgDataUrl: svgDataUrl,
    units: units, fromMm: fromMm, toMm: toMm, fmtLen: fmtLen, setStatus: setStatus,
    download: download, safeFileName: safeFileName
  };
})();
