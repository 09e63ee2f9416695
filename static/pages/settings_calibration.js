// Lens calibration: the cameras of the calibration store (add, rename, default, remove after a
// confirmation), the board image, and a calibration from uploaded photos or from a phone
// session of the camera back end, each with a busy state and a visible result or error.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, el = T.el, $ = P.$;
  var cameras = [], session = null, sessionTimer = null;

  function state(text, s) { T.setStatus($('calib-state'), s, text); }
  function fmt(v, digits) { return v === null || v === undefined ? '-' : (typeof v === 'number' ? v.toFixed(digits) : String(v)); }
  function calibText(c) {
    if (!c.has_calibration) return 'not calibrated';
    var k = c.calibration || {};
    return 'error ' + fmt(k.rms_error, 3) + ' px, ' + (k.num_images_used || 0) + ' photos' + (k.updated_at ? ', ' + k.updated_at : '');
  }

  function renderCameras(list) {
    cameras = list.cameras || [];
    var body = T.clear($('calib-cameras').tBodies[0]);
    var select = $('calib-camera'), keep = select.value;
    T.clear(select);
    cameras.forEach(function (c) {
      var name = el('input', { type: 'text', value: c.name, maxlength: '120', 'aria-label': 'Camera name' });
      var rename = el('button', { type: 'button' }, 'Rename');
      var makeDefault = el('button', { type: 'button', disabled: c.is_default }, 'Make default');
      var remove = el('button', { type: 'button' }, 'Remove');
      rename.addEventListener('click', function () { change(rename, 'PUT', c.id, { name: name.value }, 'Renamed.'); });
      makeDefault.addEventListener('click', function () { change(makeDefault, 'PUT', c.id, { is_default: true }, 'Default camera set.'); });
      remove.addEventListener('click', function () {
        P.confirmOnce('Remove the camera "' + c.name + '" and its lens calibration?', [], 'Remove').then(function (yes) {
          if (yes) change(remove, 'DELETE', c.id, undefined, 'Removed.');
        });
      });
      body.appendChild(el('tr', { 'data-camera-id': c.id }, [el('td', null, name), el('td', null, c.is_default ? 'yes' : ''),
        el('td', { 'class': 'calib-summary' }, calibText(c)), el('td', null, [rename, ' ', makeDefault, ' ', remove])]));
      select.appendChild(el('option', { value: c.id }, c.name));
    });
    if (!cameras.length) body.appendChild(el('tr', null, el('td', { colspan: '4', 'class': 'hint' }, 'No camera yet: add one below.')));
    if (keep && cameras.some(function (c) { return c.id === keep; })) select.value = keep;
    else if (list.default_camera_id) select.value = list.default_camera_id;
  }
  function loadCameras() {
    return T.api('GET', '/api/cameras').then(renderCameras).catch(function (e) { state('Could not read the cameras: ' + e.message, 'failed'); });
  }
  function change(button, method, id, body, done) {
    P.busy(button, function () { return T.api(method, '/api/cameras/' + encodeURIComponent(id), body); })
      .then(function () { state(done, 'done'); return loadCameras(); })
      .catch(function (e) { state(e.message, 'failed'); });
  }

  $('calib-add').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var name = $('calib-add-name').value.trim();
    if (!name) { state('Enter a name for the camera.', 'failed'); return; }
    T.api('POST', '/api/cameras', { name: name }).then(function (r) {
      $('calib-add-name').value = '';
      state('Camera added.', 'done');
      return loadCameras().then(function () { if (r.camera && r.camera.id) $('calib-camera').value = r.camera.id; });
    }).catch(function (e) { state(e.message, 'failed'); });
  });

  // ---- the board ----
  $('board-download').addEventListener('click', function () {
    P.busy($('board-download'), function () { return T.api('GET', '/api/camera-calibration/charuco-overlay'); }).then(function (r) {
      var url = String(r.image_data_url || '');
      if (url.indexOf('data:image/png;base64,') !== 0) throw new Error('The server sent no board image.');
      $('board-image').src = url;
      $('board-image').hidden = false;
      var a = el('a', { href: url, download: 'charuco-board.png' });
      document.body.appendChild(a);
      a.click();
      a.remove();
      state('Board image downloaded.', 'done');
    }).catch(function (e) { state('No board: ' + e.message, 'failed'); });
  });

  // ---- calibrating ----
  function cameraId() {
    var id = $('calib-camera').value;
    if (!id) throw new Error('Add or choose a camera first.');
    return id;
  }
  function showResult(r) {
    $('calib-result').hidden = false;
    $('calib-result-camera').textContent = (r.camera && r.camera.name) || '';
    $('calib-result-rms').textContent = fmt(r.rms_error, 3) + ' px';
    $('calib-result-images').textContent = fmt(r.num_images_used, 0);
    $('calib-result-size').textContent = Array.isArray(r.image_size) ? r.image_size.join(' x ') + ' px' : fmt(r.image_size);
    state('Calibrated.', 'done');
    return loadCameras();
  }
  function calibrate(button, request) {
    var bar = $('calib-progress');
    $('calib-result').hidden = true;
    bar.hidden = false;
    state('Calibrating: this takes a while with many photos…', 'running');
    return P.busy([button, $('calib-upload'), $('calib-phone-apply')], request)
      .then(function (r) { bar.hidden = true; return showResult(r); }, function (e) { bar.hidden = true; state(e.message, 'failed'); });
  }

  $('calib-upload').addEventListener('click', function () {
    var id;
    try { id = cameraId(); } catch (e) { state(e.message, 'failed'); return; }
    var files = $('calib-files').files;
    if (!files.length) { state('Choose the photos of the board first.', 'failed'); return; }
    var fd = new FormData();
    fd.append('camera_id', id);
    Array.prototype.forEach.call(files, function (f) { fd.append('files', f, f.name); });
    calibrate($('calib-upload'), function () { return T.api('POST', '/api/camera-calibration/calibrate', fd); });
  });

  function stopSession() { clearInterval(sessionTimer); sessionTimer = null; }
  function pollSession() {
    if (!session) return;
    T.api('GET', '/api/camera-calibration/session-status/' + encodeURIComponent(session)).then(function (s) {
      $('calib-phone-count').textContent = String(s.image_count || 0);
      $('calib-phone-status').textContent = (s.connected ? 'phone connected' : 'waiting for the phone') + (s.status ? ' (' + s.status + ')' : '');
    }).catch(function (e) { $('calib-phone-status').textContent = 'Session unknown: ' + e.message; stopSession(); });
  }
  $('calib-phone').addEventListener('click', function () {
    stopSession();
    state('Starting a phone session…', 'running');
    P.busy($('calib-phone'), function () { return T.api('POST', '/api/camera-calibration/session-create', {}); }).then(function (r) {
      if (!/^[a-f0-9]+$/.test(String(r.session_id || ''))) throw new Error('The camera back end sent no usable session.');
      session = r.session_id;
      $('calib-phone-panel').hidden = false;
      $('calib-phone-url').textContent = r.upload_url || '';
      var qr = String(r.qr_data_url || '');
      if (/^data:image\//.test(qr)) $('calib-phone-qr').src = qr; else $('calib-phone-qr').removeAttribute('src');
      $('calib-phone-count').textContent = '0';
      state('Phone session open.', 'done');
      sessionTimer = setInterval(pollSession, 2000);
      pollSession();
    }).catch(function (e) { state('No phone session: ' + e.message, 'failed'); });
  });
  $('calib-phone-apply').addEventListener('click', function () {
    var id;
    try { id = cameraId(); } catch (e) { state(e.message, 'failed'); return; }
    calibrate($('calib-phone-apply'), function () {
      return T.api('POST', '/api/camera-calibration/session-apply', { camera_id: id, session_id: session });
    }).then(function () { if ($('calib-state').getAttribute('data-state') === 'done') stopSession(); });
  });
  window.addEventListener('pagehide', stopSession);

  state('', 'idle');
  loadCameras();
})();
