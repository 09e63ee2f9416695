// Page 2, nest: the prepared input's copies are nested in a worker; the best layout so far is
// shown, can be downloaded, and is saved as the project's nesting result.
(function () {
  'use strict';
  var T = window.Tavolin, G = window.SvgGeometry, el = T.el;
  var SVGNS = 'http://www.w3.org/2000/svg';
  var data = T.pageData();
  var u = T.units();
  var input = null;        // {parts: [...], groups: {partId: {...}}}
  var sheets = [];         // engine sheet specs with their outlines
  var worker = null, best = null, running = false;

  function $(id) { return document.getElementById(id); }
  function status(text, state) { T.setStatus($('nest-status'), state, text); }

  // ---- the nesting input ----
  var KEEP = ['d', 'class', 'fill', 'fill-rule', 'data-layer', 'stroke', 'stroke-width'];

  function readInput(text) {
    var doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    if (doc.getElementsByTagName('parsererror').length) throw new Error('The nesting input could not be read.');
    var groups = Array.prototype.filter.call(doc.getElementsByTagNameNS(SVGNS, 'g'), function (g) {
      return (' ' + (g.getAttribute('class') || '') + ' ').indexOf(' part-group ') >= 0;
    });
    var parts = [], byKey = {};
    groups.forEach(function (g, index) {
      var m = G.parseTransform(g.getAttribute('transform'));
      var cut = [], paths = [];
      Array.prototype.forEach.call(g.getElementsByTagNameNS(SVGNS, 'path'), function (p) {
        var cls = p.getAttribute('class') || '';
        var attrs = {};
        KEEP.forEach(function (a) { if (p.hasAttribute(a)) attrs[a] = p.getAttribute(a); });
        paths.push(attrs);
        if (/\bop-(outer|hole)\b/.test(cls)) cut = cut.concat(G.transformRings(G.pathRings(p.getAttribute('d')), m));
      });
      if (!cut.length) return;
      var qty = parseInt(g.getAttribute('data-quantity'), 10);
      if (!(qty >= 1)) qty = 1;
      var grain = g.getAttribute('data-grain-locked') === 'true';
      var key = 'p' + index;
      var b = G.bounds(cut);
      byKey[key] = { partId: g.getAttribute('data-part-id') || '', name: g.getAttribute('data-name') || '',
                     raster: g.getAttribute('data-raster'), transform: g.getAttribute('transform') || '',
                     paths: paths, minX: b.minX, minY: b.minY, width: b.maxX - b.minX, height: b.maxY - b.minY };
      parts.push({ id: key, polygons: cut, quantity: qty, rotations: grain ? [0, 180] : [0, 90, 180, 270] });
    });
    return { parts: parts, groups: byKey };
  }

  function customSheets(list) {
    var out = [];
    (Array.isArray(list) ? list : []).forEach(function (s, i) {
      if (!s || typeof s !== 'object') return;
      var svg = s.svg_preview || s.preview_svg || '';
      var doc = new DOMParser().parseFromString(String(svg), 'image/svg+xml');
      if (doc.getElementsByTagName('parsererror').length) return;
      var root = doc.documentElement, rings = [];
      ['path', 'rect', 'circle', 'ellipse', 'polygon'].forEach(function (tag) {
        Array.prototype.forEach.call(root.getElementsByTagNameNS(SVGNS, tag), function (node) {
          rings = rings.concat(G.transformRings(G.elementRings(node), G.ctm(node, root)));
        });
      });
      if (!rings.length) return;
      var scale = Number(s.scale) > 0 ? Number(s.scale) : 1;
      rings = rings.map(function (r) { return r.map(function (p) { return [p[0] * scale, p[1] * scale]; }); });
      var b = G.bounds(rings);
      rings = rings.map(function (r) { return r.map(function (p) { return [p[0] - b.minX, p[1] - b.minY]; }); });
      var q = parseInt(s.quantity, 10);
      out.push({ spec: { id: 'c' + i, polygons: rings, count: q >= 1 ? q : 1 },
                 width: b.maxX - b.minX, height: b.maxY - b.minY, rings: rings,
                 meta: { name: s.name || ('Sheet ' + (i + 1)), offcut_mode: s.offcut_mode || 'individual',
                         bed_reference: s.bed_reference || null, source_viewbox: s.source_viewbox || null,
                         source_part_id: s.id === undefined ? null : s.id } });
    });
    return out;
  }

  function rectSheet(w, h) {
    return { spec: { id: 'r', width: w, height: h, count: Infinity }, width: w, height: h,
             rings: [[[0, 0], [w, 0], [w, h], [0, h]]], meta: null };
  }

  // ---- sheet SVG of one nested sheet ----
  function sheetSvg(sheet, placements) {
    var doc = document.implementation.createDocument(SVGNS, 'svg', null);
    var root = doc.documentElement;
    var W = G.fmt(sheet.width), H = G.fmt(sheet.height);
    root.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    root.setAttribute('width', W + 'mm');
    root.setAttribute('height', H + 'mm');
    var outline = doc.createElementNS(SVGNS, 'path');
    outline.setAttribute('class', 'sheet-outline');
    outline.setAttribute('data-sheet-outline', '1');
    outline.setAttribute('d', G.ringsToD(sheet.rings));
    outline.setAttribute('fill', 'none');
    outline.setAttribute('stroke', '#64748b');
    outline.setAttribute('stroke-width', '0.5');
    root.appendChild(outline);
    placements.forEach(function (p) {
      var part = input.groups[p.part];
      var g = doc.createElementNS(SVGNS, 'g');
      g.setAttribute('class', 'part-group');
      g.setAttribute('data-part-id', part.partId);
      g.setAttribute('data-rotation', String(p.rotation));
      g.setAttribute('transform', 'translate(' + G.fmt(p.x) + ' ' + G.fmt(p.y) + ') rotate(' + p.rotation + ')');
      if (part.raster) g.setAttribute('data-raster', part.raster);
      var inner = doc.createElementNS(SVGNS, 'g');
      inner.setAttribute('transform', ('translate(' + G.fmt(-part.minX) + ' ' + G.fmt(-part.minY) + ') ' + part.transform).trim());
      part.paths.forEach(function (attrs) {
        var path = doc.createElementNS(SVGNS, 'path');
        Object.keys(attrs).forEach(function (k) { path.setAttribute(k, attrs[k]); });
        inner.appendChild(path);
      });
      g.appendChild(inner);
      root.appendChild(g);
    });
    return new XMLSerializer().serializeToString(doc);
  }

  function layoutSheets(result) {
    return result.sheets.map(function (s, i) {
      var sheet = sheets[s.sheetIndex];
      var meta = sheet.meta ? Object.assign({}, sheet.meta) : { name: 'Sheet ' + (i + 1), offcut_mode: 'individual' };
      if (!sheet.meta) meta.name = 'Sheet ' + (i + 1);
      return { svg: sheetSvg(sheet, s.placements), meta: meta, count: s.placements.length };
    });
  }

  // ---- showing progress and the layout ----
  function show(result, iteration) {
    best = result;
    var out = layoutSheets(result);
    var box = T.clear($('nest-preview'));
    out.forEach(function (s) {
      box.appendChild(el('figure', { class: 'sheet' }, [
        el('img', { src: T.svgDataUrl(s.svg), alt: s.meta.name }),
        el('figcaption', null, s.meta.name + ': ' + s.count + ' part(s)')]));
    });
    var full = result.unplaced.length === 0 && result.total > 0;
    $('nest-save').disabled = !full;
    $('nest-download-svg').disabled = !out.length;
    $('nest-download-dxf').disabled = !out.length;
    $('nest-summary').textContent = result.placed + ' of ' + result.total + ' placed on ' + result.sheets.length +
      ' sheet(s), ' + (result.utilisation * 100).toFixed(1) + ' % used' +
      (result.unplaced.length ? ', ' + result.unplaced.length + ' do not fit' : '') +
      (iteration ? ' (search step ' + iteration + ')' : '');
  }

  function start() {
    stop();
    if (!input || !input.parts.length) { status('Nothing to nest.', 'failed'); return; }
    var spacing = Number(data.spacing), border = Number(data.border);
    var problem = { parts: input.parts, sheets: sheets.map(function (s) { return s.spec; }),
                    spacing: spacing > 0 ? spacing : 0, border: border > 0 ? border : 0 };
    worker = new Worker('/svgnest/nest-worker.js');
    running = true;
    $('nest-stop').disabled = false;
    status('Nesting…', 'running');
    worker.onmessage = function (ev) {
      var m = ev.data || {};
      if (m.type === 'layout') { show(m.best, m.iteration); status(m.first ? 'First layout ready, searching for a better one…' : 'Better layout found, searching…', 'running'); }
      else if (m.type === 'progress') { $('nest-progress').value = m.iteration % 100; }
      else if (m.type === 'stopped') { finish('done'); }
      else if (m.type === 'error') { finish('failed', m.message); }
    };
    worker.onerror = function (e) { finish('failed', e.message || 'The nesting engine failed.'); };
    worker.postMessage({ type: 'start', input: problem, options: { seed: Date.now() & 0xffff } });
  }

  function finish(state, text) {
    running = false;
    $('nest-stop').disabled = true;
    if (worker) { worker.terminate(); worker = null; }
    status(text || (best ? 'Stopped: showing the best layout found.' : 'Stopped.'), state);
  }

  function stop() {
    if (worker && running) finish('done');
  }

  function save() {
    if (!best) return;
    stop();
    var out = layoutSheets(best);
    status('Saving…', 'running');
    T.api('POST', '/api/nesting-sheets', { sheets: out.map(function (s) { return s.svg; }),
                                           sheet_meta: out.map(function (s) { return s.meta; }) })
      .then(function () { window.location.assign('/generate'); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  function downloadSheets(route, ext) {
    if (!best) return;
    var out = layoutSheets(best);
    fetch(route, { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
                   body: JSON.stringify({ sheets: out.map(function (s) { return s.svg; }), unit: u, filename: 'Nesting_Sheet' }) })
      .then(function (res) {
        if (!res.ok) return res.json().then(function (b) { throw new Error(b && b.error || 'Download failed'); });
        return res.blob().then(function (blob) {
          var a = document.createElement('a');
          a.href = URL.createObjectURL(blob);
          a.download = 'Nesting_Sheet' + (out.length > 1 ? '.zip' : ext);
          document.body.appendChild(a); a.click();
          setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
        });
      }).catch(function (e) { status(e.message, 'failed'); });
  }

  function init() {
    $('nest-restart').addEventListener('click', start);
    $('nest-stop').addEventListener('click', stop);
    $('nest-save').addEventListener('click', save);
    $('nest-download-svg').addEventListener('click', function () { downloadSheets('/api/download-svg', '.svg'); });
    $('nest-download-dxf').addEventListener('click', function () { downloadSheets('/api/download-zip', '.dxf'); });
    var id = String(data.nesting_input_id || '');
    if (!/^[0-9a-fA-F-]{1,64}$/.test(id)) { status('No nesting input.', 'failed'); return; }
    if (data.nesting_mode === 'custom') sheets = customSheets(data.custom_sheets);
    else sheets = [rectSheet(Number(data.sheet_width), Number(data.sheet_height))];
    if (!sheets.length || !(sheets[0].width > 0 && sheets[0].height > 0)) { status('No usable sheet.', 'failed'); return; }
    status('Loading parts…', 'running');
    fetch('/input/' + encodeURIComponent(id) + '.svg', { credentials: 'same-origin' })
      .then(function (res) { if (!res.ok) throw new Error('Nesting input not found.'); return res.text(); })
      .then(function (text) { input = readInput(text); start(); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
