// Page 1, import and setup: the part list, uploads, quantities, deletion, sheet settings, Nest.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var parts = Array.isArray(data.persisted_parts) ? data.persisted_parts.slice() : [];
  var u = T.units();

  function $(id) { return document.getElementById(id); }

  function status(text, state) { T.setStatus($('files-status'), state || 'idle', text); }

  function renderParts() {
    var list = $('part-files');
    T.clear(list);
    if (!parts.length) {
      list.appendChild(el('p', { class: 'empty' }, 'No parts yet: choose files to import.'));
      return;
    }
    var table = el('table', { class: 'parts' }, el('thead', null, el('tr', null, [
      el('th', null, 'Preview'), el('th', null, 'Name'), el('th', null, 'Size'),
      el('th', null, 'Quantity'), el('th', null, 'Sheet'), el('th', null, '')])));
    var body = el('tbody');
    parts.forEach(function (p) {
      var qty = el('input', { type: 'number', name: 'quantity', min: '1', step: '1', value: p.quantity === undefined ? 1 : p.quantity });
      qty.addEventListener('change', function () { updateQuantity(p, qty); });
      var del = el('button', { type: 'button', class: 'danger' }, 'Delete');
      del.addEventListener('click', function () { deletePart(p); });
      var sheet = el('input', { type: 'checkbox', name: 'is_sheet', checked: !!p.is_sheet });
      sheet.addEventListener('change', function () { updateSheet(p, sheet); });
      var preview = p.preview || p.svg_preview;
      body.appendChild(el('tr', { 'data-part-id': p.id }, [
        el('td', { class: 'preview' }, preview ? el('img', { src: T.svgDataUrl(preview), alt: '' }) : ''),
        el('td', { class: 'name' }, p.name || p.filename || ''),
        el('td', { class: 'size' }, T.fmtLen(p.width, u) + ' × ' + T.fmtLen(p.height, u)),
        el('td', null, qty), el('td', null, sheet), el('td', null, del)]));
    });
    table.appendChild(body);
    list.appendChild(table);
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
    T.api('POST', '/api/update-part-qty', { id: p.id, quantity: n })
      .then(function () { p.quantity = n; status('Saved.', 'done'); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  function updateSheet(p, box) {
    T.api('POST', '/api/update-part-sheet', { id: p.id, is_sheet: box.checked })
      .then(function (r) { p.is_sheet = !!r.is_sheet; status('Saved.', 'done'); })
      .catch(function (e) { box.checked = !box.checked; status(e.message, 'failed'); });
  }

  function deletePart(p) {
    T.api('POST', '/api/delete-part', { id: p.id })
      .then(function () { parts = parts.filter(function (q) { return q !== p; }); renderParts(); status('Deleted.', 'done'); })
      .catch(function (e) { status(e.message, 'failed'); });
  }

  function upload(files) {
    if (!files || !files.length) return;
    var form = new FormData();
    Array.prototype.forEach.call(files, function (f) { form.append('files', f, f.name); });
    status('Uploading ' + files.length + ' file(s)…', 'running');
    var errors = $('upload-errors');
    T.clear(errors);
    T.api('POST', '/api/upload', form).then(function (r) {
      var failed = 0;
      (r.parts || []).forEach(function (entry) {
        if (entry.status === 'success') {
          entry.preview = entry.svg_preview;
          parts.push(entry);
        } else {
          failed++;
          errors.appendChild(el('li', null, (entry.filename || 'file') + ': ' + (entry.message || 'failed')));
        }
      });
      renderParts();
      status(failed ? failed + ' file(s) could not be imported.' : 'Imported.', failed ? 'failed' : 'done');
    }).catch(function (e) { status(e.message, 'failed'); });
  }

  function numberField(id, label, mm) {
    return el('label', null, [label + ' (' + u + ') ',
      el('input', { id: id, type: 'number', step: 'any', value: T.fromMm(mm, u) })]);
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
      var mm = T.toMm($(id).value, u);
      values[id] = mm;
      return !isFinite(mm) || mm < 0 || ((id === 'sheet-width' || id === 'sheet-height') && mm <= 0);
    });
    if (bad.length) { status('Sheet sizes must be positive numbers.', 'failed'); return; }
    var rows = document.querySelectorAll('#part-files tr[data-part-id]');
    var bad_qty = false;
    rows.forEach(function (row) {
      var id = row.getAttribute('data-part-id');
      var q = Number(row.querySelector('input[name=quantity]').value);
      if (!Number.isInteger(q) || q < 1) bad_qty = true;
      parts.forEach(function (p) { if (String(p.id) === id) p.quantity = q; });
    });
    if (bad_qty) { status('Every quantity must be a whole number of at least 1.', 'failed'); return; }
    var mode = $('nesting-mode').value;
    var payload = {
      parts: parts.filter(function (p) { return !p.is_sheet; }).map(partEntry),
      sheet_width: values['sheet-width'], sheet_height: values['sheet-height'],
      spacing: values['sheet-spacing'], border: values['sheet-border'], nesting_mode: mode,
      custom_sheets: mode === 'custom' ? parts.filter(function (p) { return p.is_sheet; }).map(function (p) {
        var e = partEntry(p);
        e.preview_svg = p.preview || p.svg_preview || '';
        return e;
      }) : []
    };
    status('Preparing the nesting input…', 'running');
    $('nest-submit').disabled = true;
    T.api('POST', '/nest', payload).then(function (r) {
      status('Ready.', 'done');
      window.location.assign(r.redirect || '/nest');
    }).catch(function (e) {
      $('nest-submit').disabled = false;
      status(e.message, 'failed');
    });
  }

  function partEntry(p) {
    return { id: p.id, name: p.name, filename: p.filename, width: p.width, height: p.height,
             quantity: p.quantity, grain_locked: !!p.grain_locked, target_width: p.target_width,
             is_sheet: !!p.is_sheet, offcut_mode: p.offcut_mode, bed_reference: p.bed_reference,
             source_viewbox: p.source_viewbox };
  }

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
