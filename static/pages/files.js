// Page 1, import and setup: the part list, uploads, quantities, per-part tools (rotate,
// mirror, target width, grain, split, sheet flag, duplicate, designs, delete), sheet
// settings, Nest. Other panels of the page add parts through window.TavolinFiles.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var parts = Array.isArray(data.persisted_parts) ? data.persisted_parts.slice() : [];
  var general = data.general_settings && typeof data.general_settings === 'object' ? data.general_settings : {};
  var u = T.units();
  var openDesigns = null;  // id of the part whose designs are shown

  function $(id) { return document.getElementById(id); }

  function status(text, state) { T.setStatus($('files-status'), state || 'idle', text); }

  function previewOf(p) { return p.preview || p.svg_preview || ''; }

  // Quantity taken from a file name such as panel_x3.dxf or panel-12X.svg (0 counts as 1).
  function quantityFromName(name) {
    var stem = String(name || '').replace(/^.*[\\/]/, '').replace(/\.[^.]+$/, '');
    var m = /[_-]x(\d+)$/i.exec(stem) || /[_-](\d+)x$/i.exec(stem);
    return m ? Math.max(1, parseInt(m[1], 10)) : 1;
  }

  function action(label, cls, handler, title) {
    var b = el('button', { type: 'button', class: cls, title: title || label }, label);
    b.addEventListener('click', function () { handler(b); });
    return b;
  }

  function renderParts() {
    var list = $('part-files');
    T.clear(list);
    if (!parts.length) {
      list.appendChild(el('p', { class: 'empty' }, 'No parts yet: choose files to import, generate a shape or take parts from the library.'));
      return;
    }
    var table = el('table', { class: 'parts' }, el('thead', null, el('tr', null, [
      el('th', null, 'Preview'), el('th', null, 'Name'), el('th', null, 'Size'),
      el('th', null, 'Quantity'), el('th', null, 'Grain'), el('th', null, 'Sheet'),
      el('th', null, 'Target width (' + u + ')'), el('th', null, '')])));
    var body = el('tbody');
    parts.forEach(function (p) {
      if (p.broken) { body.appendChild(brokenRow(p)); return; }
      var qty = el('input', { type: 'number', name: 'quantity', min: '1', step: '1', value: p.quantity === undefined ? 1 : p.quantity });
      qty.addEventListener('change', function () { updateQuantity(p, qty); });
      var grain = el('input', { type: 'checkbox', name: 'grain_locked', checked: !!p.grain_locked, title: 'Keep the grain direction' });
      grain.addEventListener('change', function () { updateGrain(p, grain); });
      var sheet = el('input', { type: 'checkbox', name: 'is_sheet', checked: !!p.is_sheet });
      sheet.addEventListener('change', function () { updateSheet(p, sheet); });
      var target = el('input', { type: 'number', name: 'target_width', min: '0', step: 'any', placeholder: String(T.fromMm(p.width, u)),
                                 value: '' });
      if (p.target_width) T.showMm(target, p.target_width, u);
      target.addEventListener('change', function () { updateScale(p, target); });
      var tools = [action('Rotate', 'part-rotate', function (b) { turn(p, b, true); }, 'Turn a quarter clockwise'),
                   action('Mirror', 'part-mirror', function (b) { turn(p, b, false); }, 'Mirror left to right')];
      if (Number(p.subpart_count) > 1) tools.push(action('Split', 'part-split', function (b) { split(p, b); }, 'One part per outline'));
      tools.push(action('Duplicate', 'part-duplicate', function (b) { duplicate(p, b); }),
                 action('Designs', 'part-designs', function () { toggleDesigns(p); }, 'Engrave designs'),
                 action('Delete', 'danger part-delete', function () { deletePart(p); }));
      var count = designCount(p);
      var name = el('td', { class: 'name' }, p.name || p.filename || '');
      var row = el('tr', { 'data-part-id': p.id, class: p.is_sheet ? 'sheet' : null }, [
        el('td', { class: 'preview' }, previewOf(p) ? el('img', { src: T.svgDataUrl(previewOf(p)), alt: '' }) : ''),
        name,
        el('td', { class: 'size' }, T.fmtLen(p.width, u) + ' × ' + T.fmtLen(p.height, u)),
        el('td', null, qty), el('td', null, grain), el('td', null, sheet), el('td', null, target),
        el('td', { class: 'tools' }, tools)]);
      if (count) name.appendChild(el('span', { class: 'design-count' }, ' · ' + count + ' design' + (count > 1 ? 's' : '')));
      body.appendChild(row);
      if (openDesigns === p.id && window.TavolinDesigns) {
        var cell = el('td', { colspan: '8' });
        body.appendChild(el('tr', { class: 'designs-row', 'data-designs-for': p.id }, cell));
        window.TavolinDesigns.render(p, cell, { onChange: renderParts, status: status });
      }
    });
    table.appendChild(body);
    list.appendChild(table);
  }

  // A part-list record the server could not read as a part: shown with the reason, and
  // only removable.
  function brokenRow(p) {
    var tools = p.id === null || p.id === undefined ? [] : [action('Delete', 'danger part-delete', function () { deletePart(p); })];
    return el('tr', { 'data-part-id': p.id, class: 'broken' }, [
      el('td', { class: 'preview' }, el('img', { src: T.svgDataUrl(previewOf(p)), alt: '' })),
      el('td', { class: 'name' }, String(p.name || p.filename || 'Part') + ' (unreadable: ' + p.broken + ')'),
      el('td', { class: 'size' }, ''), el('td', null, ''), el('td', null, ''), el('td', null, ''), el('td', null, ''),
      el('td', { class: 'tools' }, tools)]);
  }

  function designCount(p) {
    return ['rasters', 'vectors', 'texts'].reduce(function (n, k) { return n + (Array.isArray(p[k]) ? p[k].length : 0); }, 0);
  }

  function toggleDesigns(p) {
    openDesigns = openDesigns === p.id ? null : p.id;
    renderParts();
  }

  // Saves of row changes still unanswered: a nest waits for them, so it sends what the rows show.
  var saving = Promise.resolve();
  function track(promise) {
    saving = Promise.all([saving, promise]);
    return promise;
  }

  function updateQuantity(p, input) {
    var n = Number(input.value);
    if (!Number.isInteger(n) || n < 1) {
      input.setCustomValidity('At least 1');
      input.reportValidity();
      status('Quantity must be a whole number of at least 1.', 'failed');
      return;
    }
    input.setCustomValidity('');
    track(T.api('POST', '/api/update-part-qty', { id: p.id, quantity: n })
      .then(function () { p.quantity = n; status('Saved.', 'done'); })
      .catch(function (e) { status(e.message, 'failed'); }));
  }

  function updateGrain(p, box) {
    track(T.api('POST', '/api/update-part-grain-lock', { id: p.id, grain_locked: box.checked })
      .then(function () { p.grain_locked = box.checked; status('Saved.', 'done'); })
      .catch(function (e) { box.checked = !box.checked; status(e.message, 'failed'); }));
  }

  function updateSheet(p, box) {
    track(T.api('POST', '/api/update-part-sheet', { id: p.id, is_sheet: box.checked })
      .then(function (r) { p.is_sheet = !!r.is_sheet; renderParts(); status('Saved.', 'done'); })
      .catch(function (e) { box.checked = !box.checked; status(e.message, 'failed'); }));
  }

  function updateScale(p, input) {
    var raw = input.value.trim();
    var mm = raw === '' ? 0 : T.readMm(input, u);
    if (!isFinite(mm) || mm < 0) { status('The target width must be a positive number, or empty for the drawn size.', 'failed'); return; }
    track(T.api('POST', '/api/update-part-scale', { id: p.id, target_width: mm })
      .then(function (r) {
        p.target_width = r.target_width;
        status(mm ? 'Scaled to ' + T.fmtLen(mm, u) + ' wide.' : 'Drawn size restored.', 'done');
      })
      .catch(function (e) { status(e.message, 'failed'); }));
  }

  function turn(p, button, rotate) {
    var url = rotate ? '/api/rotate-part' : '/api/mirror-part-horizontal';
    T.busy(button, $('files-status'), rotate ? 'Rotating…' : 'Mirroring…', T.api('POST', url, { id: p.id })).then(function (r) {
      if (r.width !== undefined && r.width !== null) p.width = r.width;
      if (r.height !== undefined && r.height !== null) p.height = r.height;
      p.target_width = r.target_width;
      if (r.preview) p.preview = r.preview;
      // the turned drawing is a new file
      if (r.filename) p.filename = r.filename;
      if (r.original_filename) p.original_filename = r.original_filename;
      if (rotate) {
        if (Array.isArray(r.raster)) p.rasters = r.raster;
        if (Array.isArray(r.vector)) p.vectors = r.vector;
        if (Array.isArray(r.text)) p.texts = r.text;
      }
      renderParts();
      status(rotate ? 'Rotated.' : 'Mirrored.', 'done');
    }).catch(function () {});
  }

  function split(p, button) {
    T.busy(button, $('files-status'), 'Splitting…', T.api('POST', '/api/split-part', { id: p.id })).then(function (r) {
      var made = (Array.isArray(r.parts) ? r.parts : []).map(function (q) { return Object.assign({ rasters: [], vectors: [], texts: [] }, q); });
      var i = parts.indexOf(p);
      parts.splice.apply(parts, [i < 0 ? parts.length : i, i < 0 ? 0 : 1].concat(made));
      renderParts();
      var outside = Array.isArray(r.engraves_outside) ? r.engraves_outside : [];
      status('Split into ' + made.length + ' parts.' + (outside.length ? ' ' + outside.join('; ') + '.' : ''), 'done');
    }).catch(function () {});
  }

  function duplicate(p, button) {
    T.busy(button, $('files-status'), 'Duplicating…', T.api('POST', '/api/duplicate-part', { id: p.id })).then(function (r) {
      var copy = Object.assign({}, r.part, { rasters: r.rasters || [], vectors: r.vectors || [], texts: r.texts || [] });
      if (!previewOf(copy)) copy.preview = previewOf(p);
      parts.splice(parts.indexOf(p) + 1, 0, copy);
      renderParts();
      status('Duplicated.', 'done');
    }).catch(function () {});
  }

  function deletePart(p) {
    T.confirmIn($('parts-confirm'), 'Delete ' + (p.name || p.filename || 'this part') + ' from the part list?', 'Delete').then(function (ok) {
      if (!ok) return;
      T.api('POST', '/api/delete-part', { id: p.id })
        .then(function () { parts = parts.filter(function (q) { return q !== p; }); renderParts(); status('Deleted.', 'done'); })
        .catch(function (e) { status(e.message, 'failed'); });
    });
  }

  // Parts made elsewhere on the page (shapes, boxes, library, bed photos) join the list.
  function addParts(records) {
    (records || []).forEach(function (r) {
      parts.push(Object.assign({ rasters: [], vectors: [], texts: [] }, r, { preview: previewOf(r) }));
    });
    renderParts();
  }

  function autoQuantity(entry) {
    if (general.file_import_auto_detect_quantity === false) return Promise.resolve();
    var q = quantityFromName(entry.name || entry.filename);
    if (q <= 1) return Promise.resolve();
    return T.api('POST', '/api/update-part-qty', { id: entry.id, quantity: q }).then(function () { entry.quantity = q; });
  }

  function upload(files) {
    if (!files || !files.length) return;
    var form = new FormData();
    Array.prototype.forEach.call(files, function (f) { form.append('files', f, f.name); });
    status('Uploading ' + files.length + ' file(s)…', 'running');
    var errors = $('upload-errors');
    T.clear(errors);
    T.api('POST', '/api/upload', form).then(function (r) {
      var failed = 0, added = [];
      (r.parts || []).forEach(function (entry) {
        if (entry.status === 'success') added.push(entry);
        else {
          failed++;
          errors.appendChild(el('li', null, (entry.filename || 'file') + ': ' + (entry.message || 'failed')));
        }
      });
      return Promise.all(added.map(function (e) { return autoQuantity(e).catch(function () {}); })).then(function () {
        addParts(added);
        status(failed ? failed + ' file(s) could not be imported.' : 'Imported.', failed ? 'failed' : 'done');
      });
    }).catch(function (e) { status(e.message, 'failed'); });
  }

  function numberField(id, label, mm) {
    var input = el('input', { id: id, type: 'number', step: 'any' });
    T.showMm(input, mm, u);
    return el('label', null, [label + ' (' + u + ') ', input]);
  }

  function renderSettings() {
    var s = data.last_settings && typeof data.last_settings === 'object' ? data.last_settings : {};
    function num(v, d) { var n = Number(v); return isFinite(n) && v !== null && v !== '' ? n : d; }
    var box = $('sheet-settings');
    T.clear(box);
    var mode = el('select', { id: 'nesting-mode' }, [
      el('option', { value: 'rectangular' }, 'Rectangular sheet'),
      el('option', { value: 'custom' }, 'Parts marked as sheet')]);
    mode.value = s.nesting_mode === 'custom' ? 'custom' : 'rectangular';
    var submit = el('button', { id: 'nest-submit', type: 'button', class: 'primary' }, 'Nest');
    submit.addEventListener('click', nest);
    T.append(box, [numberField('sheet-width', 'Width', num(s.sheet_width, 2000)),
      numberField('sheet-height', 'Height', num(s.sheet_height, 1000)),
      numberField('sheet-spacing', 'Spacing', num(s.spacing, 5)),
      numberField('sheet-border', 'Border', num(s.border, 0)),
      el('label', null, ['Mode ', mode]), submit]);
  }

  function nest() {
    var values = {};
    var bad = ['sheet-width', 'sheet-height', 'sheet-spacing', 'sheet-border'].filter(function (id) {
      var mm = T.readMm($(id), u);
      values[id] = mm;
      return !isFinite(mm) || mm < 0 || ((id === 'sheet-width' || id === 'sheet-height') && mm <= 0);
    });
    if (bad.length) { status('Sheet sizes must be positive numbers.', 'failed'); return; }
    var rows = document.querySelectorAll('#part-files tr[data-part-id]:not(.broken)');
    var bad_qty = false;
    rows.forEach(function (row) {
      var id = row.getAttribute('data-part-id');
      var q = Number(row.querySelector('input[name=quantity]').value);
      if (!Number.isInteger(q) || q < 1) bad_qty = true;
      parts.forEach(function (p) { if (String(p.id) === id) p.quantity = q; });
    });
    if (bad_qty) { status('Every quantity must be a whole number of at least 1.', 'failed'); return; }
    var mode = $('nesting-mode').value;
    status('Preparing the nesting input…', 'running');
    $('nest-submit').disabled = true;
    saving.then(function () {
      return T.api('POST', '/nest', nestPayload(values, mode));
    }).then(function (r) {
      status('Ready.', 'done');
      window.location.assign(r.redirect || '/nest');
    }).catch(function (e) {
      $('nest-submit').disabled = false;
      status(e.message, 'failed');
    });
  }

  // The sheets go in both modes (a rectangular nest only reads which parts they are) and the
  // unreadable parts and those the page lists no row of by id: the server refuses a nest of a
  // list another tab changed, and tells a part added there from one this page left out.
  function nestPayload(values, mode) {
    var unlisted = Array.isArray(data.unlisted_part_ids) ? data.unlisted_part_ids : [];
    return {
      parts: parts.filter(function (p) { return !p.is_sheet && !p.broken; }).map(partEntry),
      sheet_width: values['sheet-width'], sheet_height: values['sheet-height'],
      spacing: values['sheet-spacing'], border: values['sheet-border'], nesting_mode: mode,
      custom_sheets: parts.filter(function (p) { return p.is_sheet && !p.broken; }).map(function (p) {
        var e = partEntry(p);
        e.preview_svg = previewOf(p);
        return e;
      }),
      known_part_ids: parts.filter(function (p) { return p.broken && p.id !== null && p.id !== undefined; })
        .map(function (p) { return p.id; }).concat(unlisted)
    };
  }

  function partEntry(p) {
    return { id: p.id, name: p.name, filename: p.filename, width: p.width, height: p.height,
             quantity: p.quantity, grain_locked: !!p.grain_locked, target_width: p.target_width,
             is_sheet: !!p.is_sheet, offcut_mode: p.offcut_mode, bed_reference: p.bed_reference,
             source_viewbox: p.source_viewbox };
  }

  window.TavolinFiles = {
    addParts: addParts,
    parts: function () { return parts; },
    status: status,
    refresh: renderParts,
    quantityFromName: quantityFromName
  };

  function init() {
    var input = $('file-input');
    input.addEventListener('change', function () { upload(input.files); input.value = ''; });
    var form = $('upload-form');
    if (form) form.addEventListener('submit', function (ev) { ev.preventDefault(); upload(input.files); input.value = ''; });
    renderParts();
    renderSettings();
    status('', 'idle');
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
