// Bed reference: the origin offsets from the zero plate centre (in display units, stored in
// mm), the marker layout the bed should carry, and a preview of a photo with the markers found.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, el = T.el, $ = P.$;
  var u = T.units();
  var ROLES = [['tl', 'Top left'], ['tr', 'Top right'], ['br', 'Bottom right'], ['bl', 'Bottom left']];

  function state(text, s) { T.setStatus($('preview-state'), s, text); }

  function offsets() {
    var x = $('offset-x').value, y = $('offset-y').value;
    if (!P.isNumberText(x) || !P.isNumberText(y)) throw new Error('Enter the offsets as numbers.');
    return { origin_from_plate_center_offset_x_mm: T.readMm($('offset-x'), u), origin_from_plate_center_offset_y_mm: T.readMm($('offset-y'), u) };
  }
  function showSettings(s) {
    T.showMm($('offset-x'), s.origin_from_plate_center_offset_x_mm || 0, u);
    T.showMm($('offset-y'), s.origin_from_plate_center_offset_y_mm || 0, u);
  }
  function showMarkers(m) {
    var body = T.clear($('bed-markers').tBodies[0]);
    var zero = m.zero_plate_corner_ids || {}, boards = m.corner_scale_ids || {};
    ROLES.forEach(function (r) {
      body.appendChild(el('tr', null, [el('td', null, r[1]), el('td', null, zero[r[0]] === undefined ? '-' : String(zero[r[0]])),
        el('td', null, Array.isArray(boards[r[0]]) ? boards[r[0]].join(', ') : '-')]));
    });
    $('bed-marker-sizes').textContent = 'Dictionary ' + (m.dictionary || '?') + '; marker side ' + T.fmtLen(m.marker_size_mm, u) +
      '; zero plate ' + T.fmtLen(m.plate_size_mm, u) + '; corner boards ' + T.fmtLen(m.corner_plate_size_mm, u) + '.';
  }

  $('bed-reference-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var body;
    try { body = offsets(); } catch (e) { P.status(e.message, 'failed'); return; }
    T.api('POST', '/api/bed-reference-settings', body).then(function (r) { showSettings(r.settings || {}); P.status('Saved.', 'done'); })
      .catch(function (e) { P.status('Not saved: ' + e.message, 'failed'); });
  });

  function readFile(file) {
    return new Promise(function (resolve, reject) {
      var fr = new FileReader();
      fr.onload = function () { resolve(String(fr.result)); };
      fr.onerror = function () { reject(new Error('Could not read the photo.')); };
      fr.readAsDataURL(file);
    });
  }
  $('preview-run').addEventListener('click', function () {
    var file = $('preview-file').files[0];
    if (!file) { state('Choose a photo of the bed first.', 'failed'); return; }
    var body;
    try { body = offsets(); } catch (e) { state(e.message, 'failed'); return; }
    $('preview-progress').hidden = false;
    state('Looking for the markers…', 'running');
    P.busy($('preview-run'), function () {
      return readFile(file).then(function (dataUrl) {
        body.data_url = dataUrl;
        body.camera_id = $('preview-camera').value;
        return T.api('POST', '/api/bed-reference-preview', body);
      });
    }).then(function (r) {
      $('preview-progress').hidden = true;
      var img = String(r.overlay_data_url || '');
      if (img.indexOf('data:image/jpeg;base64,') === 0) { $('preview-image').src = img; $('preview-image').hidden = false; }
      $('preview-facts').hidden = false;
      $('preview-markers').textContent = (r.detected_marker_ids || []).length ? r.detected_marker_ids.join(', ') : 'none';
      $('preview-corners').textContent = (r.detected_corner_marker_ids || []).length ? r.detected_corner_marker_ids.join(', ') : 'none';
      var mmPerPx = Number(r.mm_per_px);
      $('preview-scale').textContent = isFinite(mmPerPx) ? T.fmtLen(mmPerPx, u) + ' per pixel (' + (r.scale_source === 'dpi' ? 'from the photo resolution' : 'from the marker size') + ')' : '-';
      var o = r.offsets_mm || {};
      $('preview-offsets').textContent = 'X ' + T.fmtLen(o.x, u) + ', Y ' + T.fmtLen(o.y, u);
      $('preview-calibration').textContent = r.calibration_used ? 'applied' : 'none';
      var axes = r.bed_reference && r.bed_reference.axis_from_corner_markers;
      state(axes ? 'Origin and axes found.' : 'Markers: ' + (r.detected_marker_count || 0) + '; the origin and axes need the corner markers.', axes ? 'done' : 'failed');
    }).catch(function (e) { $('preview-progress').hidden = true; state(e.message, 'failed'); });
  });

  T.api('GET', '/api/bed-reference-settings').then(function (r) { showSettings(r.settings || {}); showMarkers(r.markers || {}); })
    .catch(function (e) { P.status('Could not read the bed reference: ' + e.message, 'failed'); });
  T.api('GET', '/api/cameras').then(function (r) {
    (r.cameras || []).forEach(function (c) {
      if (c.has_calibration) $('preview-camera').appendChild(el('option', { value: c.id }, c.name));
    });
  }).catch(function () {});
  state('', 'idle');
})();
