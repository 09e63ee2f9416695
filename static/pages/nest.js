// Page 2, nest: the prepared input's copies are nested by the browser's nesting engine; each
// better layout is shown as it arrives, can be downloaded, and is saved as the project's
// nesting result.
(function () {
  'use strict';
  var T = window.Tavolin, G = window.SvgGeometry, el = T.el;
  var SVGNS = 'http://www.w3.org/2000/svg';
  var data = T.pageData();
  var u = T.units();
  var input = null;        // {parts: [...], groups: {partId: {...}}}
  var sheets = [];         // engine sheet specs with their outlines
  var run = null, best = null, running = false;
  // A save's outcome is what the status line says, not the stop of the search it made.
  var saving = false;

  function $(id) { return document.getElementById(id); }
  function status(text, state) { T.setStatus($('nest-status'), state, text); }

  // ---- the nesting input ----
  var KEEP = ['class', 'fill', 'fill-rule', 'data-layer', 'stroke', 'stroke-width'];
  var TOL = 0.01;          // mm: how closely the saved copies follow each curve
  var ID = [1, 0, 0, 1, 0, 0];

  function byTag(node, tag) { return Array.prototype.slice.call(node.getElementsByTagNameNS(SVGNS, tag)); }

  // A rounded rectangle as path data (nothing for a plain one, which has no curve to lose).
  function roundedRectD(node) {
    var n = function (a) { return Number(node.getAttribute(a)) || 0; };
    var x = n('x'), y = n('y'), w = n('width'), h = n('height'), rx = n('rx'), ry = n('ry');
    if (!(rx > 0)) rx = ry;
    if (!(ry > 0)) ry = rx;
    rx = Math.min(rx, w / 2); ry = Math.min(ry, h / 2);
    if (!(w > 0 && h > 0 && rx > 0 && ry > 0)) return '';
    var a = function (ex, ey) { return ' A ' + rx + ' ' + ry + ' 0 0 1 ' + ex + ' ' + ey; };
    return 'M ' + (x + rx) + ' ' + y + ' H ' + (x + w - rx) + a(x + w, y + ry) + ' V ' + (y + h - ry) + a(x + w - rx, y + h) +
      ' H ' + (x + rx) + a(x, y + h - ry) + ' V ' + (y + ry) + a(x + rx, y) + ' Z';
  }

  // The part file's arcs, which the nesting input holds as chords, flattened within tol in
  // the input's coordinates (the file's own with each element's transforms).
  function fileArcs(text, tol) {
    var doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    if (doc.getElementsByTagName('parsererror').length) return [];
    var root = doc.documentElement, out = [];
    byTag(root, 'path').concat(byTag(root, 'rect')).forEach(function (node) {
      var d = node.localName === 'rect' ? roundedRectD(node) : node.getAttribute('d') || '';
      if (!/[Aa]/.test(d)) return;
      try { out = out.concat(G.flatten(G.pathSegments(d), G.ctm(node, root), tol)); } catch (e) { /* keeps its chords */ }
    });
    return out;
  }

  function segDist(p, a, b) {
    var dx = b[0] - a[0], dy = b[1] - a[1], l = dx * dx + dy * dy;
    var t = l > 0 ? Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / l)) : 0;
    return Math.hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]);
  }
  function lineDist(p, pts) {
    var best = Infinity;
    for (var i = 0; i + 1 < pts.length; i++) best = Math.min(best, segDist(p, pts[i], pts[i + 1]));
    return best;
  }

  // Whether the fine line is the chorded one drawn again: the same start, the same extent
  // (up to the chords' sag) and every vertex of the chords on it.
  function sameLine(coarse, fine, tol) {
    var a = coarse.pts, b = fine.pts;
    if (!a.length || b.length < 2 || Math.hypot(a[0][0] - b[0][0], a[0][1] - b[0][1]) > 1e-3) return false;
    var ba = G.bounds([a]), bb = G.bounds([b]);
    var slack = 0.02 * Math.hypot(bb.maxX - bb.minX, bb.maxY - bb.minY) + tol + 1e-3;
    if (Math.abs(ba.minX - bb.minX) > slack || Math.abs(ba.minY - bb.minY) > slack ||
        Math.abs(ba.maxX - bb.maxX) > slack || Math.abs(ba.maxY - bb.maxY) > slack) return false;
    var step = Math.max(1, Math.floor(a.length / 64));
    for (var i = 0; i < a.length; i += step) if (lineDist(a[i], b) > 2 * tol + 1e-3) return false;
    return true;
  }

  // Each path of the group whose line the part file draws with arcs takes the file's curve.
  function refine(paths, arcs, tol) {
    var used = [];
    paths.forEach(function (path) {
      path.lines = path.lines.map(function (line) {
        for (var k = 0; k < arcs.length; k++) {
          if (used[k] || !sameLine(line, arcs[k], tol)) continue;
          used[k] = true;
          return { pts: arcs[k].pts, closed: line.closed };
        }
        return line;
      });
    });
  }

  function partDrawing(name) {
    if (!/\.svg$/i.test(name)) return Promise.resolve('');
    return fetch('/nest/part/' + encodeURIComponent(name), { credentials: 'same-origin' })
      .then(function (res) { return res.ok ? res.text() : ''; }).catch(function () { return ''; });
  }

  // One part group of the input: its paths flattened within TOL millimetres, refined from
  // the part file's arcs.
  function readGroup(g) {
    var m = G.parseTransform(g.getAttribute('transform'));
    var tol = TOL / (G.scaleOf(m) || 1);
    var paths = byTag(g, 'path').map(function (p) {
      var attrs = {};
      KEEP.forEach(function (a) { if (p.hasAttribute(a)) attrs[a] = p.getAttribute(a); });
      return { attrs: attrs, cut: /\bop-(outer|hole)\b/.test(attrs['class'] || ''),
               lines: G.flatten(G.pathSegments(p.getAttribute('d')), ID, tol) };
    });
    var name = g.getAttribute('data-name') || '';
    return partDrawing(name).then(function (text) {
      if (text) refine(paths, fileArcs(text, tol), tol);
      return { g: g, m: m, name: name, paths: paths };
    });
  }

  function readInput(text) {
    var doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    if (doc.getElementsByTagName('parsererror').length) throw new Error('The nesting input could not be read.');
    var groups = byTag(doc, 'g').filter(function (g) {
      return (' ' + (g.getAttribute('class') || '') + ' ').indexOf(' part-group ') >= 0;
    });
    return Promise.all(groups.map(readGroup)).then(function (read) {
      var parts = [], byKey = {}, empty = [];
      read.forEach(function (r, index) {
        var g = r.g, cut = [], engrave = [], marks = [];
        var qty = parseInt(g.getAttribute('data-quantity'), 10);
        if (!(qty >= 1)) qty = 1;
        r.paths.forEach(function (p) {
          p.attrs.d = G.linesToD(p.lines);
          if (p.cut) cut = cut.concat(G.transformRings(p.lines.map(function (l) { return l.pts; }).filter(function (pts) { return pts.length >= 3; }), r.m));
          else if (p.attrs.d) {
            engrave.push(p.attrs.d);
            // what is burned belongs to the part's footprint, beside its outline too
            p.lines.forEach(function (l) {
              if (l.pts.length) marks.push({ points: G.transformRings([l.pts], r.m)[0], closed: !!l.closed });
            });
          }
        });
        var partId = g.getAttribute('data-part-id') || '';
        if (!cut.length) { empty.push({ key: partId, name: r.name, quantity: qty }); return; }
        var grain = g.getAttribute('data-grain-locked') === 'true';
        var key = 'p' + index;
        var b = G.bounds(cut);
        var local = cut.map(function (ring) { return ring.map(function (p) { return [p[0] - b.minX, p[1] - b.minY]; }); });
        byKey[key] = { partId: partId, name: r.name,
                       raster: g.getAttribute('data-raster'), transform: g.getAttribute('transform') || '',
                       paths: r.paths.map(function (p) { return p.attrs; }), engrave: engrave, outlineD: G.ringsToD(local),
                       minX: b.minX, minY: b.minY, width: b.maxX - b.minX, height: b.maxY - b.minY };
        parts.push({ id: key, polygons: cut, marks: marks, quantity: qty, rotations: grain ? [0, 180] : [0, 90, 180, 270] });
      });
      return { parts: parts, groups: byKey, unread: unreadParts(parts, byKey, empty) };
    });
  }

  // The parts asked for that the input holds no outline of: left out of its drawing, or
  // drawn without one.
  function unreadParts(parts, groups, empty) {
    var read = {};
    parts.forEach(function (p) { read[groups[p.id].partId] = true; });
    var asked = Array.isArray(data.requested_parts) ? data.requested_parts : [];
    var out = asked.filter(function (r) { return r && !read[String(r.key)]; })
      .map(function (r) { return { key: String(r.key), name: String(r.name), quantity: Number(r.quantity) >= 1 ? Number(r.quantity) : 1 }; });
    empty.forEach(function (e) {
      if (!out.some(function (o) { return o.key === e.key; })) out.push(e);
    });
    return out;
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
  function svgRoot(doc, sheet) {
    var root = doc.documentElement;
    var W = G.fmt(sheet.width), H = G.fmt(sheet.height);
    root.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    root.setAttribute('width', W + 'mm');
    root.setAttribute('height', H + 'mm');
    return root;
  }
  // One placed copy: the attributes given, then its placement.
  function placedGroup(doc, p, attrs) {
    var g = doc.createElementNS(SVGNS, 'g');
    Object.keys(attrs).forEach(function (k) { g.setAttribute(k, attrs[k]); });
    g.setAttribute('transform', 'translate(' + G.fmt(p.x) + ' ' + G.fmt(p.y) + ') rotate(' + p.rotation + ')');
    return g;
  }
  function sheetOutline(doc, sheet) {
    var outline = doc.createElementNS(SVGNS, 'path');
    outline.setAttribute('d', G.ringsToD(sheet.rings));
    outline.setAttribute('fill', 'none');
    outline.setAttribute('stroke', '#64748b');
    return outline;
  }

  function sheetSvg(sheet, placements) {
    var doc = document.implementation.createDocument(SVGNS, 'svg', null);
    var root = svgRoot(doc, sheet);
    var outline = sheetOutline(doc, sheet);
    outline.setAttribute('class', 'sheet-outline');
    outline.setAttribute('data-sheet-outline', '1');
    outline.setAttribute('stroke-width', '0.5');
    root.appendChild(outline);
    placements.forEach(function (p) {
      var part = input.groups[p.part];
      var g = placedGroup(doc, p, { 'class': 'part-group', 'data-part-id': part.partId, 'data-rotation': String(p.rotation) });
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

  // What the operator sees: each copy's outline with its holes cut out (even-odd), its engraved
  // designs drawn faintly on top.
  function previewSvg(sheet, placements) {
    var doc = document.implementation.createDocument(SVGNS, 'svg', null);
    var root = svgRoot(doc, sheet);
    var outline = sheetOutline(doc, sheet);
    outline.setAttribute('stroke-width', '1');
    outline.setAttribute('vector-effect', 'non-scaling-stroke');
    root.appendChild(outline);
    placements.forEach(function (p) {
      var part = input.groups[p.part];
      var g = placedGroup(doc, p, { 'class': 'preview-part' });
      var cut = doc.createElementNS(SVGNS, 'path');
      cut.setAttribute('class', 'preview-outline');
      cut.setAttribute('d', part.outlineD);
      cut.setAttribute('fill', '#bfdbfe');
      cut.setAttribute('fill-rule', 'evenodd');
      cut.setAttribute('stroke', '#1d4ed8');
      cut.setAttribute('stroke-width', '1');
      cut.setAttribute('vector-effect', 'non-scaling-stroke');
      g.appendChild(cut);
      if (part.engrave.length) {
        var inner = doc.createElementNS(SVGNS, 'g');
        inner.setAttribute('class', 'preview-engrave');
        inner.setAttribute('transform', ('translate(' + G.fmt(-part.minX) + ' ' + G.fmt(-part.minY) + ') ' + part.transform).trim());
        inner.setAttribute('fill', 'none');
        inner.setAttribute('stroke', '#64748b');
        inner.setAttribute('stroke-opacity', '0.6');
        inner.setAttribute('stroke-width', '1');
        part.engrave.forEach(function (d) {
          var path = doc.createElementNS(SVGNS, 'path');
          path.setAttribute('d', d);
          path.setAttribute('vector-effect', 'non-scaling-stroke');
          inner.appendChild(path);
        });
        g.appendChild(inner);
      }
      root.appendChild(g);
    });
    return new XMLSerializer().serializeToString(doc);
  }

  function sheetMeta(s, i) {
    var sheet = sheets[s.sheetIndex];
    var meta = sheet.meta ? Object.assign({}, sheet.meta) : { name: 'Sheet ' + (i + 1), offcut_mode: 'individual' };
    if (!sheet.meta) meta.name = 'Sheet ' + (i + 1);
    return meta;
  }

  function layoutSheets(result) {
    return result.sheets.map(function (s, i) {
      return { svg: sheetSvg(sheets[s.sheetIndex], s.placements), meta: sheetMeta(s, i), count: s.placements.length };
    });
  }

  // ---- the run: progress, each better layout, stop ----
  // A layout is not worse when the engine scores it no worse or, without a score, when it
  // places at least as many copies, on no more sheets, using the material at least as well.
  function notWorse(a, b) {
    if (!b) return true;
    if (typeof a.fitness === 'number' && typeof b.fitness === 'number') return a.fitness <= b.fitness;
    if (a.placed !== b.placed) return a.placed > b.placed;
    if (a.sheets.length !== b.sheets.length) return a.sheets.length < b.sheets.length;
    return a.utilisation >= b.utilisation - 1e-12;
  }

  // How far along its length the last sheet is used: the figure a better layout of the same
  // copies on the same sheets shortens.
  function lastSheetUse(result) {
    var last = result.sheets[result.sheets.length - 1];
    if (!last || !(Number(last.length) >= 0)) return '';
    var spec = (sheets[last.sheetIndex] || {}).spec || {}, full = Number(spec.width);
    if (!isFinite(full) && Array.isArray(spec.polygons)) {
      var b = G.bounds(spec.polygons);
      full = b.maxX - b.minX;
    }
    return ', last sheet used to ' + T.fmtLen(last.length, u) + (isFinite(full) && full > 0 ? ' of ' + T.fmtLen(full, u) : '');
  }

  function placedShare(result) { return result && result.total ? result.placed / result.total * 100 : 0; }

  function show(result) {
    if (!result || !Array.isArray(result.sheets) || !notWorse(result, best)) return false;
    best = result;
    var box = T.clear($('nest-preview'));
    result.sheets.forEach(function (s, i) {
      var name = sheetMeta(s, i).name;
      box.appendChild(el('figure', { class: 'sheet' }, [
        el('img', { src: T.svgDataUrl(previewSvg(sheets[s.sheetIndex], s.placements)), alt: name }),
        el('figcaption', null, name + ': ' + s.placements.length + ' part(s)')]));
    });
    var full = result.unplaced.length === 0 && result.total > 0;
    $('nest-save').disabled = !full;
    $('nest-download-svg').disabled = !result.sheets.length;
    $('nest-download-dxf').disabled = !result.sheets.length;
    $('nest-summary').textContent = result.placed + ' of ' + (result.total + unreadCopies()) + ' placed on ' + result.sheets.length +
      ' sheet(s)' + lastSheetUse(result) + (result.unplaced.length ? ', ' + result.unplaced.length + ' do not fit' : '') + unreadNote();
    return true;
  }

  function unreadCopies() { return input.unread.reduce(function (n, u) { return n + u.quantity; }, 0); }
  // The parts left out because no outline of theirs could be read, by name.
  function unreadNote() {
    if (!input.unread.length) return '';
    return '; not placed, no outline could be read: ' + input.unread.map(function (u) {
      return u.name + (u.quantity > 1 ? ' \u00d7 ' + u.quantity : '');
    }).join(', ');
  }

  function progress(value, label) {
    var bar = $('nest-progress');
    bar.value = Math.max(0, Math.min(100, Number(value) || 0));
    $('nest-progress-label').textContent = label;
  }

  function onProgress(p) {
    if (!p || !running) return;
    if (p.phase === 'first') {
      var total = Number(p.total) || 0, placed = Number(p.placed) || 0;
      progress(total ? placed / total * 100 : 0, 'Placed');
      status('First layout: ' + placed + ' of ' + total + ' copies placed…', 'running');
    } else if (p.phase === 'search') {
      // the share of the material used can fall as more copies find room: the bar shows the
      // copies placed, which a better layout never lowers
      progress(placedShare(best), 'Placed');
      status('Searching for a better layout: ' + (Number(p.iteration) || 0) + ' tried in ' +
             Math.round((Number(p.elapsedMs) || 0) / 1000) + ' s…', 'running');
    }
  }

  function start() {
    stop();
    if (!input || !input.parts.length) {
      if (input && input.unread.length) $('nest-summary').textContent = '0 of ' + unreadCopies() + ' placed' + unreadNote();
      status('Nothing to nest.', 'failed');
      return;
    }
    var spacing = Number(data.spacing), border = Number(data.border);
    var problem = { parts: input.parts, sheets: sheets.map(function (s) { return s.spec; }),
                    spacing: spacing > 0 ? spacing : 0, border: border > 0 ? border : 0 };
    var total = input.parts.reduce(function (n, p) { return n + p.quantity; }, 0);
    var token = {};
    var mine = function (fn) { return function (a, b) { if (run && run.token === token) fn(a, b); }; };
    best = null;
    running = true;
    saving = false;
    $('nest-stop').disabled = false;
    progress(0, 'Placed');
    status('First layout: 0 of ' + total + ' copies placed…', 'running');
    var handlers = {
      seed: (Date.now() & 0xffff) + 1,
      onProgress: mine(onProgress),
      onLayout: mine(function (result, info) {
        show(result);
        progress(placedShare(best), 'Placed');
        if (running) status((info && info.first ? 'First layout ready' : 'Better layout found') + ', searching for a better one…', 'running');
      }),
      onError: mine(function (message) { finish('failed', String(message || 'The nesting engine failed.')); }),
      onStopped: mine(function (result) { show(result); finish('done'); })
    };
    run = { token: token, engine: null };
    try { run.engine = window.NestPool.start(problem, handlers); } catch (e) { finish('failed', e.message); }
  }

  function finish(state, text) {
    running = false;
    run = null;
    $('nest-stop').disabled = true;
    if (best) progress(placedShare(best), 'Placed');
    if (!saving) status(text || (best ? 'Stopped: showing the best layout found.' : 'Stopped.'), state);
  }

  function stop() {
    if (!run || !running) return;
    var engine = run.engine;
    $('nest-stop').disabled = true;
    status('Stopping…', 'running');
    if (engine) engine.stop();
  }

  function save() {
    if (!best) return;
    saving = true;
    stop();
    var out = layoutSheets(best);
    status('Saving…', 'running');
    var body = { sheets: out.map(function (s) { return s.svg; }), sheet_meta: out.map(function (s) { return s.meta; }),
                 nesting_input_id: String(data.nesting_input_id || '') };
    // the stored layout this page started from: refused once another tab saved a newer one
    if (typeof data.layout_stamp === 'string') body.layout_stamp = data.layout_stamp;
    T.api('POST', '/api/nesting-sheets', body)
      .then(function (r) {
        if (r && typeof r.layout_stamp === 'string') data.layout_stamp = r.layout_stamp;
        window.location.assign('/generate');
      })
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
      .then(readInput)
      .then(function (read) { input = read; start(); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
