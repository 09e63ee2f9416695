// Sheets from a photo of the machine bed: the operator picks a photo, marks a spot on the
// material, the server finds the sheets and offcuts; the chosen ones join the part list as
// sheets. Every image shown is an img with a data: or blob: URL.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var u = T.units();
  var photoUrl = '', rect = null, detected = [], lastReply = null;
  var statusNode, stage, img, marker, results;

  function $(id) { return document.getElementById(id); }
  function status(state, text) { T.setStatus(statusNode, state, text); }

  function fraction(ev) {
    var b = img.getBoundingClientRect();
    return { x: Math.min(1, Math.max(0, (ev.clientX - b.left) / b.width)), y: Math.min(1, Math.max(0, (ev.clientY - b.top) / b.height)) };
  }

  function showRect() {
    if (!rect) { marker.hidden = true; return; }
    marker.hidden = false;
    marker.style.left = (rect.x * 100) + '%';
    marker.style.top = (rect.y * 100) + '%';
    marker.style.width = (rect.w * 100) + '%';
    marker.style.height = (rect.h * 100) + '%';
  }

  // Drag on the photo to mark a patch of the material.
  function bindDrawing() {
    var start = null;
    stage.addEventListener('pointerdown', function (ev) {
      if (!photoUrl) return;
      ev.preventDefault();
      start = fraction(ev);
      rect = { x: start.x, y: start.y, w: 0, h: 0 };
      stage.setPointerCapture(ev.pointerId);
      showRect();
    });
    stage.addEventListener('pointermove', function (ev) {
      if (!start) return;
      var p = fraction(ev);
      rect = { x: Math.min(start.x, p.x), y: Math.min(start.y, p.y), w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y) };
      showRect();
    });
    stage.addEventListener('pointerup', function () {
      start = null;
      if (rect && (rect.w < 0.005 || rect.h < 0.005)) {
        // a click marks a small patch around the point
        rect = { x: Math.max(0, rect.x - 0.02), y: Math.max(0, rect.y - 0.02), w: 0.04, h: 0.04 };
      }
      showRect();
      if (rect) status('idle', 'Marked. Press "Find sheets".');
    });
  }

  function choosePhoto(file) {
    if (!file) return;
    if (!/^image\//.test(file.type)) { status('failed', file.name + ' is not an image.'); return; }
    status('running', 'Reading ' + file.name + '…');
    T.readFileAsDataUrl(file).then(function (url) {
      photoUrl = url;
      img.src = url;
      img.hidden = false;
      rect = null;
      showRect();
      T.clear(results);
      status('idle', 'Drag across the material on the photo, then press "Find sheets".');
    }).catch(function (e) { status('failed', e.message); });
  }

  function find(button) {
    if (!photoUrl) { status('failed', 'Choose a photo of the bed first.'); return; }
    if (!rect) { status('failed', 'Mark the material on the photo first.'); return; }
    var threshold = Number($('bed-photo-threshold').value);
    if (!isFinite(threshold) || threshold <= 0) { status('failed', 'The colour tolerance must be a positive number.'); return; }
    var body = { data_url: photoUrl, rect: rect, threshold: threshold, offcut_mode: $('bed-photo-mode').value,
                 camera_id: $('bed-photo-camera').value || null };
    T.busy(button, statusNode, 'Looking for sheets…', T.api('POST', '/api/sheet-autodetect-preview', body)).then(function (r) {
      lastReply = r;
      detected = Array.isArray(r.detected) ? r.detected : [];
      renderResults(r);
      status(detected.length ? 'done' : 'failed',
             detected.length ? detected.length + ' sheet(s) found.' : 'No sheet found: mark a spot inside the material or change the colour tolerance.');
    }).catch(function () {});
  }

  function imageOf(url, cls) {
    return typeof url === 'string' && /^data:image\//.test(url) ? el('img', { src: url, alt: '', class: cls }) : null;
  }

  function renderResults(r) {
    T.clear(results);
    var images = r.preview_images || {};
    var overlay = imageOf(images.mask_overlay_data_url, 'detect-overlay') || imageOf(images.mask_data_url, 'detect-overlay');
    var markers = imageOf(images.markers_axes_data_url, 'detect-markers');
    var figures = el('div', { class: 'sheets' });
    if (overlay) figures.appendChild(el('figure', { class: 'sheet' }, [overlay, el('figcaption', null, 'Material found')]));
    if (markers) figures.appendChild(el('figure', { class: 'sheet' }, [markers, el('figcaption', null, 'Markers and axes')]));
    results.appendChild(figures);
    var scale = 'Scale ' + (+Number(r.mm_per_px).toFixed(4)) + ' mm per pixel from ' + String(r.scale_source || '?');
    if (r.rectification_applied) scale += ', straightened to a top view';
    if (r.calibration_used) scale += ', lens corrected';
    results.appendChild(el('p', { class: 'hint', id: 'bed-photo-scale' }, scale + '.'));
    if (!detected.length) return;
    var list = el('ul', { id: 'bed-photo-sheets', class: 'detected' });
    detected.forEach(function (s, i) {
      var pick = el('input', { type: 'checkbox', class: 'detected-pick', checked: true, 'data-index': i });
      var thumb = s.svg_content ? el('img', { src: T.svgDataUrl(s.svg_content), alt: '', class: 'detected-outline' }) : '';
      list.appendChild(el('li', null, el('label', null, [pick, thumb, ' ', String(s.name || 'Sheet ' + (i + 1)), ': ',
        el('span', { class: 'size' }, T.fmtLen(s.width, u) + ' × ' + T.fmtLen(s.height, u))])));
    });
    var add = el('button', { type: 'button', id: 'bed-photo-add', class: 'primary' }, 'Add chosen sheets');
    add.addEventListener('click', function () { addSheets(add); });
    T.append(results, [list, add]);
  }

  function addSheets(button) {
    var chosen = [];
    results.querySelectorAll('.detected-pick').forEach(function (c) { if (c.checked) chosen.push(detected[Number(c.getAttribute('data-index'))]); });
    if (!chosen.length) { status('failed', 'Choose at least one sheet.'); return; }
    var mode = lastReply && lastReply.offcut_mode === 'laser_bed' ? 'laser_bed' : 'individual';
    T.busy(button, statusNode, 'Adding ' + chosen.length + ' sheet(s)…',
           T.api('POST', '/api/sheet-autodetect-add', { sheets: chosen, offcut_mode: mode })).then(function (r) {
      var added = Array.isArray(r.parts) ? r.parts : [];
      var skipped = Array.isArray(r.skipped) ? r.skipped : [];
      window.TavolinFiles.addParts(added);
      button.disabled = true;
      // an outline the server could not store is named with its reason, never passed over
      var left = skipped.map(function (x) { return String((x && x.name) || 'Sheet') + ': ' + String((x && x.reason) || 'not stored'); });
      status(added.length ? 'done' : 'failed', 'Added ' + added.length + ' sheet(s) to the parts.' +
             (left.length ? ' Left out: ' + left.join('; ') : ''));
    }).catch(function () {});
  }

  function init() {
    var root = $('bed-photo-tool');
    if (!root) return;
    statusNode = el('p', { id: 'bed-photo-status', class: 'status', 'data-state': 'idle', role: 'status' });
    var file = el('input', { id: 'bed-photo-file', type: 'file', accept: 'image/*' });
    file.addEventListener('change', function () { choosePhoto(file.files[0]); file.value = ''; });
    var threshold = el('input', { id: 'bed-photo-threshold', type: 'number', min: '1', step: '1', value: '28' });
    var mode = el('select', { id: 'bed-photo-mode' }, [el('option', { value: 'auto' }, 'Automatic'),
      el('option', { value: 'individual' }, 'Each sheet on its own'), el('option', { value: 'laser_bed' }, 'Placed on the bed')]);
    var camera = el('select', { id: 'bed-photo-camera' }, el('option', { value: '' }, 'No lens correction'));
    var camerasRead = false;
    $('bed-photo-panel').addEventListener('toggle', function () {
      if (!this.open || camerasRead) return;
      camerasRead = true;
      T.api('GET', '/api/settings/cameras').then(function (r) {
        (Array.isArray(r.cameras) ? r.cameras : []).forEach(function (c) {
          if (c && c.id) camera.appendChild(el('option', { value: String(c.id) }, String(c.name || c.id)));
        });
      }).catch(function () { /* the photo works without a lens calibration */ });
    });
    var go = el('button', { id: 'bed-photo-find', type: 'button', class: 'primary' }, 'Find sheets');
    go.addEventListener('click', function () { find(go); });
    img = el('img', { id: 'bed-photo-image', alt: 'Bed photo', hidden: true, draggable: 'false' });
    marker = el('div', { class: 'bed-photo-mark', hidden: true });
    stage = el('div', { id: 'bed-photo-stage', class: 'bed-photo-stage' }, [img, marker]);
    results = el('div', { id: 'bed-photo-results' });
    T.append(root, [el('div', { class: 'form-grid' }, [el('label', null, ['Photo ', file]),
      el('label', null, ['Colour tolerance ', threshold]), el('label', null, ['Sheets ', mode]),
      el('label', null, ['Camera ', camera]), go]), stage, statusNode, results]);
    bindDrawing();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
