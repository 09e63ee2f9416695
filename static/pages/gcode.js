// Page 3, generate: the saved nesting sheets go to a background G-code job with the settings
// of this form; progress, cancel, a toolpath preview per sheet and .gcode downloads.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var u = T.units();
  var sheets = [], sheetMeta = [], jobId = null, timer = null, machineType = 'laser';
  var generating = false;   // from Generate to the end of the run, its start included
  var notes = [];           // what of the part designs this run leaves out, shown with the result

  function $(id) { return document.getElementById(id); }
  function status(text, state) { T.setStatus($('gcode-status'), state, text); }

  // key, label, kind (len = a length in display units, speed = mm/min shown per unit/min), default
  var FIELDS = {
    common: [
      ['cut_speed', 'Cut speed', 'speed', 1000], ['laser_power', 'Cut power (%)', 'num', 80],
      ['passes', 'Passes', 'int', 1], ['kerf', 'Kerf', 'len', 0], ['air_assist', 'Air assist', 'bool', false],
      ['laser_mode', 'Laser mode', ['M4', 'M3'], 'M4'],
      ['engrave_speed', 'Engrave speed', 'speed', 3000], ['engrave_power', 'Engrave power (%)', 'num', 30],
      ['engrave_passes', 'Engrave passes', 'int', 1], ['engrave_laser_mode', 'Engrave laser mode', ['M4', 'M3'], 'M4'],
      ['engrave_angle', 'Raster angle (°)', 'num', 0], ['engrave_cross_hatch', 'Cross hatch', 'bool', false],
      ['laser_tabs_mode', 'Tabs', ['off', 'auto'], 'off'], ['laser_tabs_auto_spacing', 'Tab spacing', 'len', 50],
      ['laser_tab_width', 'Tab width', 'len', 8]
    ],
    rotary: [
      ['rotary_object_diameter', 'Object diameter', 'len', 50], ['rotary_laser_power', 'Rotary power (%)', 'num', 30],
      ['rotary_laser_feed', 'Rotary feed', 'speed', 1000], ['rotary_laser_passes', 'Rotary passes', 'int', 1]
    ],
    router: [
      ['material_thickness', 'Material thickness', 'len', 3], ['z_origin', 'Z zero', ['top', 'bottom'], 'top'],
      ['safe_z', 'Safe Z', 'len', 10], ['feed_rate_xy', 'Feed XY', 'speed', 1000], ['plunge_rate_z', 'Plunge feed', 'speed', 200],
      ['spindle_rpm', 'Spindle (rpm)', 'int', 12000], ['pass_depth', 'Depth per pass', 'len', 1],
      ['router_tool_diameter', 'Tool diameter', 'len', 3], ['router_cut_direction', 'Cut direction', ['climb', 'conventional'], 'climb'],
      ['router_entry_strategy', 'Entry', ['straight', 'ramp', 'helix'], 'straight'],
      ['router_tabs_mode', 'Tabs', ['off', 'auto'], 'off'], ['router_tab_width', 'Tab width', 'len', 8],
      ['router_tab_height', 'Tab height', 'len', 1], ['router_coolant', 'Coolant', 'bool', false]
    ]
  };

  function fieldsFor(type) {
    if (type === 'router') return FIELDS.router;
    if (type === 'rotary') return FIELDS.common.concat(FIELDS.rotary);
    return FIELDS.common;
  }

  // One setting shown in its field: lengths and speeds in display units, a choice the list
  // lacks added to it.
  function setField(input, value) {
    var kind = input.getAttribute('data-kind');
    if (value === undefined || value === null) return;
    if (kind === 'bool') { input.checked = value === true || value === 'true'; return; }
    if (kind === 'choice') {
      var v = String(value);
      if (!Array.prototype.some.call(input.options, function (o) { return o.value === v; })) input.appendChild(el('option', { value: v }, v));
      input.value = v;
      return;
    }
    var n = Number(value);
    if (value === '' || typeof value === 'boolean' || !isFinite(n)) return;
    if (kind === 'len' || kind === 'speed') T.showMm(input, n, u);
    else input.value = String(n);
  }

  function renderForm(saved) {
    var form = T.clear($('gcode-settings'));
    fieldsFor(machineType).forEach(function (f) {
      var key = f[0], label = f[1], kind = f[2], def = f[3], input;
      if (Array.isArray(kind)) {
        input = el('select', { name: key }, kind.map(function (o) { return el('option', { value: o }, o); }));
      } else if (kind === 'bool') {
        input = el('input', { type: 'checkbox', name: key });
      } else {
        input = el('input', { type: 'number', name: key, step: kind === 'int' ? '1' : 'any' });
      }
      input.setAttribute('data-kind', Array.isArray(kind) ? 'choice' : kind);
      setField(input, def);
      if (saved && Object.prototype.hasOwnProperty.call(saved, key)) setField(input, saved[key]);
      var unit = kind === 'len' ? ' (' + u + ')' : kind === 'speed' ? ' (' + u + '/min)' : '';
      form.appendChild(el('label', null, [label + unit + ' ', input]));
    });
  }

  // ---- the operator's settings, kept per machine type in the open project's workspace state,
  // and the material presets of the settings ----
  var kept = { values: {}, extra: {}, material: '' };   // values in mm; extra: preset keys without a field
  var materials = [], saveTimer = null, savePending = false;
  function stateKey() { return 'tavolin_gcode_settings_' + machineType; }
  var PENDING = 'tavolin_gcode_settings_pending';

  function formValues() {
    var out = {};
    $('gcode-settings').querySelectorAll('[name]').forEach(function (input) {
      var kind = input.getAttribute('data-kind');
      if (kind === 'bool') out[input.name] = input.checked;
      else if (kind === 'choice') out[input.name] = input.value;
      else if (input.value !== '' && isFinite(Number(input.value))) {
        var n = Number(input.value);
        out[input.name] = kind === 'len' || kind === 'speed' ? T.readMm(input, u, 6) : (kind === 'int' ? Math.trunc(n) : n);
      }
    });
    return out;
  }

  // Every save is noted in this tab until its answer came: the next page may ask for the state
  // before the save has landed (or the save was cut off as the page was left), and takes the
  // settings from the note instead, so nothing typed is shown or saved back stale.
  var inFlight = 0;
  function saveKept(keepalive) {
    clearTimeout(saveTimer);
    saveTimer = null;
    // a save still on its way as the page is left may be dropped with the page: it goes again
    if (!savePending && !(keepalive && inFlight)) return Promise.resolve();
    savePending = false;
    var note = JSON.stringify({ project: T.projectIdentity(), key: stateKey(), value: kept, t: Date.now() });
    try { sessionStorage.setItem(PENDING, note); } catch (e) { /* none kept */ }
    inFlight++;
    // with the page's token: a save that lands after another project was opened is refused
    return T.api('POST', '/api/project/session-state', { key: stateKey(), value: kept }, { keepalive: !!keepalive, withToken: true })
      .then(function () {
        if (keepalive) return;
        try { if (sessionStorage.getItem(PENDING) === note) sessionStorage.removeItem(PENDING); } catch (e) { /* none kept */ }
      }, function () {})
      .then(function () { inFlight--; });
  }
  function remember() {
    kept.values = formValues();
    savePending = true;
    clearTimeout(saveTimer);
    saveTimer = setTimeout(saveKept, 300);
  }

  // This tab's last save of this project's settings, for as long as it may still be on its way.
  function pendingKept() {
    var p = null;
    try {
      p = JSON.parse(sessionStorage.getItem(PENDING) || 'null');
      sessionStorage.removeItem(PENDING);
    } catch (e) { return null; }
    var fresh = p && p.key === stateKey() && p.project === T.projectIdentity() && Math.abs(Date.now() - Number(p.t)) < 10000;
    return fresh && p.value && typeof p.value === 'object' && !Array.isArray(p.value) ? p.value : null;
  }

  function loadKept() {
    return T.api('GET', '/api/project/session-state').then(function (state) {
      var v = pendingKept() || (state && state[stateKey()]);
      if (!v || typeof v !== 'object' || Array.isArray(v)) return;
      kept = { values: mapOf(v.values), extra: mapOf(v.extra), material: typeof v.material === 'string' ? v.material : '' };
    }).catch(function () { /* the defaults stand */ });
  }

  function materialType(m) {
    var t = String((m && m.machine_type) || 'laser').toLowerCase();
    return t === 'router' || t === 'rotary' ? t : 'laser';
  }

  function loadMaterials() {
    return T.api('GET', '/api/settings/materials').then(function (list) {
      materials = (Array.isArray(list) ? list : []).filter(function (m) {
        return m && typeof m === 'object' && typeof m.name === 'string' && m.name.trim() && materialType(m) === machineType;
      });
    }).catch(function () { materials = []; });
  }

  function renderMaterials() {
    var select = T.clear($('gcode-material'));
    select.appendChild(el('option', { value: '' }, materials.length ? 'Choose a material…' : 'No materials for this machine type'));
    materials.forEach(function (m, i) { select.appendChild(el('option', { value: String(i) }, m.name)); });
    materials.forEach(function (m, i) { if (m.name === kept.material) select.value = String(i); });
    select.disabled = !materials.length;
    $('gcode-material-apply').disabled = !materials.length;
    if (kept.material) $('gcode-material-note').textContent = 'Last applied: ' + kept.material;
  }

  function applyMaterial() {
    var m = materials[Number($('gcode-material').value)];
    if (!m || $('gcode-material').value === '') { $('gcode-material-note').textContent = 'Choose a material first.'; return; }
    var settings = mapOf(m.settings), extra = {}, fields = {}, count = 0;
    $('gcode-settings').querySelectorAll('[name]').forEach(function (input) { fields[input.name] = input; });
    Object.keys(settings).forEach(function (key) {
      if (Object.prototype.hasOwnProperty.call(fields, key)) { setField(fields[key], settings[key]); count++; }
      else if (key !== 'machine_type') extra[key] = settings[key];
    });
    kept.extra = extra;
    kept.material = m.name;
    remember();
    var more = Object.keys(extra).length;
    $('gcode-material-note').textContent = 'Applied ' + m.name + ': ' + count + ' setting(s) on this form' +
      (more ? ', ' + more + ' more that this form does not show' : '') + '.';
  }

  function readSettings() {
    var settings = Object.assign({}, kept.extra, { machine_type: machineType });
    var bad = null;
    $('gcode-settings').querySelectorAll('[name]').forEach(function (input) {
      var kind = input.getAttribute('data-kind'), key = input.name;
      if (kind === 'bool') settings[key] = input.checked;
      else if (kind === 'choice') settings[key] = input.value;
      else {
        var n = Number(input.value);
        if (input.value === '' || !isFinite(n)) { bad = key; return; }
        if (kind === 'int') n = Math.trunc(n);
        settings[key] = kind === 'len' || kind === 'speed' ? T.readMm(input, u, 6) : n;
      }
    });
    if (bad) throw new Error('Enter a number for ' + bad.replace(/_/g, ' ') + '.');
    return settings;
  }

  function mapOf(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
  function listOf(v) { return Array.isArray(v) ? v : (v && typeof v === 'object' ? [v] : []); }

  // ---- vector designs: the drawing of each design goes onto every placed copy of its part as
  // engrave paths. Only plain geometry is copied out of the stored preview, with numbers checked
  // and transforms folded into matrices, so the generator reads exactly what is measured here.
  var SVGNS = 'http://www.w3.org/2000/svg';
  var SHAPES = { path: ['d'], polygon: ['points'], polyline: ['points'], line: ['x1', 'y1', 'x2', 'y2'],
                 rect: ['x', 'y', 'width', 'height', 'rx', 'ry'], circle: ['cx', 'cy', 'r'], ellipse: ['cx', 'cy', 'rx', 'ry'] };
  var MAX_ELEMENTS = 20000, MAX_NUMBERS = 500000;   // per design
  var MAX_TOTAL = 4000000;                           // numbers written into all sheets of a run
  var NUMBER = '[-+]?(?:\\d+\\.?\\d*|\\.\\d+)(?:[eE][-+]?\\d+)?';
  var NUMBER_ONLY = new RegExp('^\\s*(' + NUMBER + ')\\s*(?:px)?\\s*$');
  var PATH_TOKEN = new RegExp('[MmZzLlHhVvCcSsQqTtAa]|' + NUMBER, 'g');
  var POINT_NUMBER = /[-+]?\d*\.?\d+(?:[eE][-+]?\d+)?/g;
  var ARITY = { M: 2, L: 2, T: 2, H: 1, V: 1, C: 6, S: 4, Q: 4, A: 7 };
  var BITMAP = /\.(bmp|gif|jpe?g|png|tiff?|webp)$/i;
  var ID = [1, 0, 0, 1, 0, 0];

  function mul(m, n) {
    return [m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1], m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3],
            m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5]];
  }
  function isLetter(t) { return /^[A-Za-z]$/.test(t); }
  function fmt(v) { var t = v.toFixed(9).replace(/\.?0+$/, ''); return t === '-0' ? '0' : t; }
  function matrixText(m) { return 'matrix(' + m.map(fmt).join(' ') + ')'; }

  // A transform list as the browser reads it: anything malformed counts as no transform.
  function parseTransform(text) {
    if (!text || !String(text).trim()) return ID.slice();
    var re = /\s*(matrix|translate|scale|rotate|skewX|skewY)\s*\(([^()]*)\)\s*,?/y, m = ID.slice(), g, pos = 0;
    text = String(text);
    while (pos < text.length && !/^\s*$/.test(text.slice(pos))) {
      re.lastIndex = pos;
      if (!(g = re.exec(text))) return ID.slice();
      pos = re.lastIndex;
      var a = g[2].trim() === '' ? [] : g[2].trim().split(/\s*,\s*|\s+/).map(function (v) { return NUMBER_ONLY.test(v) && !/px/.test(v) ? Number(v) : NaN; });
      if (!a.every(isFinite)) return ID.slice();
      var t, n = a.length;
      if (g[1] === 'matrix' && n === 6) t = a;
      else if (g[1] === 'translate' && (n === 1 || n === 2)) t = [1, 0, 0, 1, a[0], n > 1 ? a[1] : 0];
      else if (g[1] === 'scale' && (n === 1 || n === 2)) t = [a[0], 0, 0, n > 1 ? a[1] : a[0], 0, 0];
      else if (g[1] === 'rotate' && (n === 1 || n === 3)) {
        var r = a[0] * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
        t = [c, s, -s, c, 0, 0];
        if (n === 3) t = mul(mul([1, 0, 0, 1, a[1], a[2]], t), [1, 0, 0, 1, -a[1], -a[2]]);
      } else if (g[1] === 'skewX' && n === 1) t = [1, 0, Math.tan(a[0] * Math.PI / 180), 1, 0, 0];
      else if (g[1] === 'skewY' && n === 1) t = [1, Math.tan(a[0] * Math.PI / 180), 0, 1, 0, 0];
      else return ID.slice();
      m = mul(m, t);
    }
    return m;
  }

  // Path data with every command complete: a command short of numbers is dropped, as are
  // numbers before the first moveto. Null when a number is out of range.
  function cleanPath(d, count) {
    var tk = String(d || '').match(PATH_TOKEN) || [], out = [], i = 0, started = false;
    count.n += tk.length;
    while (i < tk.length) {
      var t = tk[i++];
      if (!isLetter(t)) continue;
      var C = t.toUpperCase();
      if (!started && C !== 'M') continue;
      started = true;
      if (C === 'Z') { out.push(t); continue; }
      var n = ARITY[C], first = true;
      while (i + n <= tk.length && !tk.slice(i, i + n).some(isLetter)) {
        var args = tk.slice(i, i + n);
        if (!args.every(function (v) { return isFinite(Number(v)); })) return null;
        out.push((first ? t + ' ' : '') + args.join(' '));
        first = false;
        i += n;
      }
    }
    return out.join(' ');
  }

  // One shape of the drawing as {tag, attrs, m}, or null when it holds nothing usable.
  function shapeOf(node, tag, m, count) {
    var attrs = {};
    if (tag === 'path') {
      var d = cleanPath(node.getAttribute('d'), count);
      if (!d) return null;
      attrs.d = d;
    } else if (tag === 'polygon' || tag === 'polyline') {
      var v = (node.getAttribute('points') || '').match(POINT_NUMBER) || [];
      count.n += v.length;
      var pts = [];
      for (var i = 0; i + 1 < v.length; i += 2) {
        if (!isFinite(Number(v[i])) || !isFinite(Number(v[i + 1]))) return null;
        pts.push(v[i] + ',' + v[i + 1]);
      }
      if (pts.length < 2) return null;
      attrs.points = pts.join(' ');
    } else {
      for (var k = 0; k < SHAPES[tag].length; k++) {
        var name = SHAPES[tag][k], raw = node.getAttribute(name);
        if (raw === null || raw.trim() === '') continue;
        var g = NUMBER_ONLY.exec(raw);
        if (!g || !isFinite(Number(g[1]))) return null;   // lengths in other units are left out
        attrs[name] = g[1];
      }
      count.n += SHAPES[tag].length;
    }
    return { tag: tag, attrs: attrs, m: m };
  }

  // The drawable shapes of a design's preview, with their transforms as matrices.
  function readDrawing(svgText) {
    var doc = new DOMParser().parseFromString(String(svgText || ''), 'image/svg+xml');
    var root = doc.documentElement;
    if (doc.getElementsByTagName('parsererror').length || !root || root.namespaceURI !== SVGNS || root.localName !== 'svg') return null;
    var shapes = [], count = { n: 0 }, seen = 0;
    var stack = [[root, ID.slice()]];
    while (stack.length) {
      var top = stack.pop(), node = top[0], m = top[1];
      var kids = Array.prototype.filter.call(node.children, function (c) { return c.namespaceURI === SVGNS; });
      for (var i = kids.length - 1; i >= 0; i--) {
        var c = kids[i], tag = c.localName;
        if (++seen > MAX_ELEMENTS || count.n > MAX_NUMBERS) throw new Error('too large');
        if (c.getAttribute('display') === 'none') continue;
        var cm = mul(m, parseTransform(c.getAttribute('transform')));
        if (tag === 'g' || tag === 'a') stack.push([c, cm]);
        else if (SHAPES[tag]) { var s = shapeOf(c, tag, cm, count); if (s) shapes.push(s); }
      }
    }
    if (count.n > MAX_NUMBERS) throw new Error('too large');
    return { root: root, shapes: shapes.reverse(), numbers: count.n };
  }

  function makeShape(doc, s) {
    var node = doc.createElementNS(SVGNS, s.tag);
    Object.keys(s.attrs).forEach(function (k) { node.setAttribute(k, s.attrs[k]); });
    if (s.m.some(function (v, i) { return v !== ID[i]; })) node.setAttribute('transform', matrixText(s.m));
    return node;
  }

  // Bounds of the shapes as the browser draws them.
  function measure(shapes) {
    var svg = document.createElementNS(SVGNS, 'svg'), g = document.createElementNS(SVGNS, 'g');
    svg.setAttribute('class', 'measure-svg');
    svg.setAttribute('aria-hidden', 'true');
    svg.appendChild(g);
    shapes.forEach(function (s) { g.appendChild(makeShape(document, s)); });
    document.body.appendChild(svg);
    try { var b = g.getBBox(); return { x: b.x, y: b.y, w: b.width, h: b.height }; } finally { svg.remove(); }
  }

  // The rectangle of the drawing that the design's size stands for: the upload measured an SVG
  // by its viewBox (the preview pads it by 1), a DXF by its extents (the preview pads them by 5)
  // and a traced bitmap by its content, which is what its shapes cover.
  function drawingFrame(drawing, name) {
    var root = drawing.root;
    var vb = (root.getAttribute('viewBox') || '').replace(/,/g, ' ').trim().split(/\s+/).map(Number);
    var hasVb = vb.length >= 4 && vb.slice(0, 4).every(isFinite);
    var kind = /\.svg$/i.test(name) ? 'svg' : BITMAP.test(name) ? 'bitmap' : /\.[^./\\]+$/.test(name) ? 'dxf'
      : /\btavolin-preview-scope\b/.test(root.getAttribute('class') || '') ? 'svg' : root.getAttribute('baseProfile') === 'full' ? 'dxf' : 'bitmap';
    if (kind === 'svg' && !hasVb) return { x: 0, y: 0, w: 100, h: 100 };
    if (kind !== 'bitmap' && hasVb) {
      var pad = kind === 'svg' ? 1 : 5;
      if (vb[2] - 2 * pad > 0 || vb[3] - 2 * pad > 0) return { x: vb[0] + pad, y: vb[1] + pad, w: vb[2] - 2 * pad, h: vb[3] - 2 * pad };
    }
    return measure(drawing.shapes);
  }

  function number(v, def) {
    if (v === undefined || v === null || v === '') return def;
    var n = Number(v);
    return typeof v === 'boolean' ? NaN : n;
  }

  // One design as {m, shapes}: m places the drawing in the part's frame (top left of the part
  // at 0,0), its box at the offsets and turned about its centre.
  function prepareDesign(d) {
    if (!d || typeof d !== 'object') return null;
    var drawing = readDrawing(d.svg_preview);
    if (!drawing || !drawing.shapes.length) return null;
    var f = drawingFrame(drawing, String(d.name || ''));
    var w = number(d.width_mm, NaN), h = number(d.height_mm, NaN);
    if (!(w > 0) && !(h > 0)) { w = f.w; h = f.h; }
    var ox = number(d.offset_x, 0), oy = number(d.offset_y, 0), rot = number(d.rotation, 0);
    var sx = f.w > 0 && w > 0 ? w / f.w : NaN, sy = f.h > 0 && h > 0 ? h / f.h : NaN;
    if (!isFinite(sx)) sx = sy;
    if (!isFinite(sy)) sy = sx;                      // a drawing of one straight line
    if (![sx, sy, ox, oy, rot, f.x, f.y].every(isFinite)) return null;
    w = f.w * sx; h = f.h * sy;
    var r = rot * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
    var m = mul(mul(mul([1, 0, 0, 1, ox + w / 2, oy + h / 2], [c, s, -s, c, 0, 0]), [1, 0, 0, 1, -w / 2, -h / 2]),
                [sx, 0, 0, sy, -f.x * sx, -f.y * sy]);
    return { m: m, shapes: drawing.shapes, numbers: drawing.numbers };
  }

  // The sheets with the vector designs of their parts, and notes on what is left out.
  function placeDesigns(list, vectorMap) {
    var out = { sheets: list, notes: [] };
    var ids = Object.keys(vectorMap).filter(function (k) { return listOf(vectorMap[k]).length; });
    if (!ids.length) return out;
    var prepared = {}, unreadable = 0, total = 0, tooMuch = false, placed = 0;
    ids.forEach(function (id) {
      prepared[id] = [];
      listOf(vectorMap[id]).forEach(function (d) {
        var p = null;
        try { p = prepareDesign(d); } catch (e) { p = null; }
        if (p) prepared[id].push(p); else unreadable++;
      });
    });
    out.sheets = list.map(function (svgText) {
      var doc = new DOMParser().parseFromString(String(svgText || ''), 'image/svg+xml');
      if (doc.getElementsByTagName('parsererror').length) return svgText;
      var changed = false;
      Array.prototype.forEach.call(doc.querySelectorAll('[data-part-id]'), function (inst) {
        var id = inst.getAttribute('data-part-id');
        (prepared.hasOwnProperty(id) ? prepared[id] : []).forEach(function (p) {
          if (total + p.numbers > MAX_TOTAL) { tooMuch = true; return; }
          total += p.numbers;
          var g = doc.createElementNS(SVGNS, 'g');
          g.setAttribute('class', 'engrave-layer part-design');
          g.setAttribute('data-layer', 'ENGRAVE');
          g.setAttribute('transform', matrixText(p.m));
          p.shapes.forEach(function (s) { g.appendChild(makeShape(doc, s)); });
          inst.appendChild(g);
          changed = true;
          placed++;
        });
      });
      return changed ? new XMLSerializer().serializeToString(doc) : svgText;
    });
    if (unreadable) out.notes.push(unreadable + ' vector design(s) could not be read and are not engraved.');
    if (tooMuch) out.notes.push('Some vector designs are too detailed and were left out.');
    return out;
  }

  // ---- text designs: each text is drawn here in its font, at its letter height, and burns as
  // one more raster design of its part. The stored maps stay as they are.
  var TEXT_PX_PER_MM = 10, TEXT_MAX_PX = 8000, GENERIC_FONT = 'sans-serif';

  // The family's regular face, as the font folder names its files.
  function loadFont(family, fontsDir, slot) {
    var url = '/' + String(fontsDir || 'www/lib/fonts/text-engrave').replace(/^\/+|\/+$/g, '') + '/' +
      encodeURIComponent(family.replace(/\s+/g, '') + '-Regular.ttf');
    var face = new FontFace('tv-text-font-' + slot, 'url("' + url + '")');
    return face.load().then(function (f) { document.fonts.add(f); return '"' + f.family + '"'; });
  }

  function drawText(text, sizeMm, fontCss) {
    var px = TEXT_PX_PER_MM, g = document.createElement('canvas').getContext('2d');
    var metrics = function () {
      g.font = (sizeMm * px) + 'px ' + fontCss;
      var m = g.measureText(text), f = sizeMm * px;
      var asc = m.fontBoundingBoxAscent || f * 0.8, desc = m.fontBoundingBoxDescent || f * 0.2;
      return { w: Math.max(m.width, (m.actualBoundingBoxLeft || 0) + (m.actualBoundingBoxRight || 0)), asc: asc, h: asc + desc };
    };
    var m = metrics();
    if (Math.max(m.w, m.h) > TEXT_MAX_PX) { px *= TEXT_MAX_PX / Math.max(m.w, m.h); m = metrics(); }
    var canvas = g.canvas;
    canvas.width = Math.max(1, Math.ceil(m.w));
    canvas.height = Math.max(1, Math.ceil(m.h));
    g.fillStyle = '#fff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#000';
    g.font = (sizeMm * px) + 'px ' + fontCss;
    g.textBaseline = 'alphabetic';
    g.fillText(text, 0, m.asc);
    return { data_url: canvas.toDataURL('image/png'), width_mm: canvas.width / px, height_mm: canvas.height / px, line_spacing: 1 / px };
  }

  // The raster map with the drawn texts added, and notes on fonts that could not be loaded.
  function addTexts(rasterMap, textMap) {
    var ids = Object.keys(textMap).filter(function (k) { return listOf(textMap[k]).length; });
    if (!ids.length) return Promise.resolve({ map: rasterMap, notes: [] });
    return T.api('GET', '/api/text-engrave/fonts').catch(function () { return {}; }).then(function (r) {
      var known = Array.isArray(r.fonts) ? r.fonts.map(String) : [], faces = {}, missing = {};
      var wanted = [];
      ids.forEach(function (id) {
        listOf(textMap[id]).forEach(function (d) { if (d && d.font && wanted.indexOf(String(d.font)) < 0) wanted.push(String(d.font)); });
      });
      return Promise.all(wanted.map(function (family, i) {
        if (known.indexOf(family) < 0) { missing[family] = true; return null; }
        return loadFont(family, r.fonts_dir, i).then(function (css) { faces[family] = css; }, function () { missing[family] = true; });
      })).then(function () {
        var map = Object.assign({}, rasterMap), bad = 0;
        ids.forEach(function (id) {
          var extra = [];
          listOf(textMap[id]).forEach(function (d) {
            if (!d || typeof d !== 'object') return;
            var text = String(d.text === undefined || d.text === null ? '' : d.text).replace(/[\r\n]+/g, ' ');
            var size = number(d.size_mm, number(d.height_mm, NaN));
            if (!text.trim() || !(size > 0) || !isFinite(size)) { bad++; return; }
            var font = d.font ? faces[String(d.font)] : null;
            var img = drawText(text, size, font ? font + ', ' + GENERIC_FONT : GENERIC_FONT);
            var at = function (v) { var n = number(v, 0); return isFinite(n) ? n : 0; };
            extra.push(Object.assign(img, { name: 'text: ' + text, offset_x: at(d.offset_x), offset_y: at(d.offset_y),
                                            rotation: at(d.rotation), dithering: 'threshold', threshold: 128 }));
          });
          if (extra.length) map[id] = listOf(rasterMap[id]).concat(extra);
        });
        var notes = Object.keys(missing).map(function (f) { return 'The font ' + f + ' could not be loaded: its texts are drawn in a generic font.'; });
        if (bad) notes.push(bad + ' text design(s) without text or letter height are not engraved.');
        return { map: map, notes: notes };
      });
    });
  }

  function generate() {
    var settings;
    try { settings = readSettings(); } catch (e) { status(e.message, 'failed'); return; }
    if (!sheets.length) { status('No nested sheets: nest the parts first.', 'failed'); return; }
    generating = true;
    $('gcode-generate').disabled = true;
    $('gcode-cancel').disabled = false;
    T.clear($('gcode-preview'));
    status('Reading the part designs…', 'running');
    // The settings a program is made with are kept first, so a reload right after shows them.
    // The designs are read at every start, so changes made on the import page count.
    saveKept().then(function () { return T.api('GET', '/api/part-attachments'); }).then(function (att) {
      var designs = placeDesigns(sheets, mapOf(att && att.vector_map));
      return addTexts(mapOf(att && att.raster_map), mapOf(att && att.text_map)).then(function (texts) {
        notes = designs.notes.concat(texts.notes);
        status('Starting…', 'running');
        return T.api('POST', '/api/gcode-job/start', { sheets: designs.sheets, settings: settings, raster_map: texts.map, sheet_meta: sheetMeta });
      });
    }).then(function (r) { jobId = r.job_id; poll(); })
      .catch(function (e) { done('failed', e.message); });
  }

  function poll() {
    if (!jobId) return;
    T.api('GET', '/api/gcode-job/' + encodeURIComponent(jobId) + '/status').then(function (r) {
      $('gcode-progress').value = Number(r.progress_pct) || 0;
      if (r.status === 'completed') return result();
      if (r.status === 'failed') return done('failed', r.error || r.message || 'Generation failed');
      if (r.status === 'cancelled') return done('cancelled', 'Cancelled');
      status(r.message || r.status, 'running');
      timer = setTimeout(poll, 400);
    }).catch(function (e) { done('failed', e.message); });
  }

  // What the generator says it left out of a sheet (designs it could not place, ...).
  function sheetWarnings(s) {
    var list = [].concat(Array.isArray(s.warnings) ? s.warnings : (s.warnings ? [s.warnings] : []), s.warning ? [s.warning] : []);
    return list.map(function (w) { return w && typeof w === 'object' ? String(w.message || w.text || JSON.stringify(w)) : String(w); })
      .filter(function (w) { return w.trim(); });
  }

  function result() {
    T.api('GET', '/api/gcode-job/' + encodeURIComponent(jobId) + '/result').then(function (r) {
      var box = T.clear($('gcode-preview'));
      var errors = 0, warned = 0, idle = 0;   // idle: a program that burns or cuts nothing
      (r.sheets || []).forEach(function (s, i) {
        var name = s.name || ('Sheet ' + (i + 1));
        var warnings = sheetWarnings(s);
        if (s.nothing_to_run === true) idle++;
        if (warnings.length) {
          if (s.nothing_to_run !== true) warned++;
          box.appendChild(el('ul', { class: 'sheet-warnings' }, warnings.map(function (w) { return el('li', null, name + ': ' + w); })));
        }
        if (s.error || !s.gcode) {
          errors++;
          box.appendChild(el('div', { class: 'sheet-error' }, name + ': ' + (s.error || 'no G-code')));
          return;
        }
        var dl = el('button', { type: 'button' }, 'Download ' + name + '.gcode');
        dl.addEventListener('click', function () { T.download(T.safeFileName(name, '.gcode'), s.gcode); });
        box.appendChild(el('figure', { class: 'sheet' }, [
          s.toolpath_svg ? el('img', { src: T.svgDataUrl(s.toolpath_svg), alt: name }) : '',
          el('figcaption', null, [name + ' (' + s.gcode.split('\n').length + ' lines) ', dl])]));
      });
      $('gcode-progress').value = 100;
      var total = (r.sheets || []).length, ready = total - errors - idle;
      var head = errors ? errors + ' sheet(s) failed.' : ready ? 'G-code ready: run it on the machine.' : '';
      if (idle) head = (head ? head + ' ' : '') + idle + ' sheet(s) with nothing to cut or engrave: see below.';
      done(errors || !ready ? 'failed' : 'done', head +
        (warned ? ' ' + warned + ' sheet(s) with warnings: see below.' : '') + (notes.length ? ' ' + notes.join(' ') : ''));
      $('gcode-next').hidden = !ready;
    }).catch(function (e) { done('failed', e.message); });
  }

  function done(state, text) {
    clearTimeout(timer);
    timer = null;
    jobId = state === 'running' ? jobId : null;
    generating = false;
    $('gcode-generate').disabled = false;
    $('gcode-cancel').disabled = true;
    status(text, state);
  }

  function cancel() {
    if (!jobId) return;
    var id = jobId;
    T.api('POST', '/api/gcode-job/' + encodeURIComponent(id) + '/cancel').catch(function () {});
  }

  function loadMachineType() {
    return T.api('GET', '/api/settings/machines').then(function (r) {
      var list = Array.isArray(r.machines) ? r.machines : (Array.isArray(r.profiles) ? r.profiles : []);
      var activeId = r.active_machine_id || r.active_id || r.active;
      var active = list.filter(function (m) { return m && m.id === activeId; })[0] || list[0];
      var t = active && active.machine_type ? String(active.machine_type).trim().toLowerCase() : 'laser';
      machineType = ['laser', 'router', 'rotary'].indexOf(t) >= 0 ? t : 'laser';
    }).catch(function () { machineType = 'laser'; });
  }

  function init() {
    $('gcode-generate').addEventListener('click', generate);
    $('gcode-cancel').addEventListener('click', cancel);
    $('gcode-material-apply').addEventListener('click', applyMaterial);
    $('gcode-settings').addEventListener('input', remember);
    $('gcode-settings').addEventListener('change', remember);
    window.addEventListener('pagehide', function () { saveKept(true); });
    // the server cancels the runs of a project that is replaced
    T.onProjectChange(function () { return generating ? 'The G-code generation under way was stopped.' : ''; });
    // Generate waits for the stored sheets: before they are read, the layout would look empty
    status('Reading the nested sheets…', 'idle');
    var ready = loadMachineType().then(function () { return Promise.all([loadKept(), loadMaterials()]); });
    Promise.all([ready, T.api('GET', '/api/nesting-sheets')]).then(function (res) {
      var list = res[1].sheets || [];
      sheets = list.map(function (s) { return s.toolpath_svg; });
      sheetMeta = list.map(function (s) {
        var m = Object.assign({}, s);
        delete m.toolpath_svg; delete m.file;
        return m;
      });
      $('machine-type').textContent = machineType;
      renderForm(kept.values);
      renderMaterials();
      $('gcode-sheet-count').textContent = sheets.length + ' nested sheet(s)';
      status(sheets.length ? '' : 'No nested sheets: nest the parts first.', 'idle');
      // parts turned, split, deleted or given other copies or grain since the nest: the server
      // makes nothing of the layout
      if (res[1].layout_warning) status(String(res[1].layout_warning), 'failed');
      $('gcode-generate').disabled = false;
    }).catch(function (e) { renderForm(kept.values); renderMaterials(); status(e.message, 'failed'); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
