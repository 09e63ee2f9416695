// Camera sources: the list, a live test of a source before or after saving (its own test
// stream, stopped when the test closes or the page goes), and the USB scan, whose devices can
// be added as cameras. Secrets arrive masked; an untouched mask posted back keeps the stored one.
(function () {
  'use strict';
  var T = window.Tavolin, S = window.TavolinSettings, P = window.TavolinSettingsPages, $ = P.$;
  var form = $('cameras-form'), box = $('cameras');
  var fields = [
    { key: 'name', label: 'Name' },
    { key: 'kind', label: 'Kind', type: 'select', options: ['mjpeg', 'rtsp', 'usb'] },
    { key: 'url', label: 'Stream address' },
    { key: 'usb_index', label: 'USB index', type: 'number' },
    { key: 'auth.type', label: 'Authentication', type: 'select', options: ['none', 'basic', 'token'] },
    { key: 'auth.username', label: 'User name' },
    { key: 'auth.password', label: 'Password', type: 'password' },
    { key: 'auth.token', label: 'Token', type: 'password' },
    { key: 'auth.query_param', label: 'Token parameter' }
  ];
  var test = null;  // {id, stream}
  var waitTimer = null;

  function testState(text, state) { T.setStatus($('camera-test-state'), state, text); }

  function stopTest() {
    clearTimeout(waitTimer);
    if (test) fetch('/api/camera-overview/test-stream/' + encodeURIComponent(test.id), { method: 'DELETE' }).catch(function () {});
    test = null;
    $('camera-test-image').removeAttribute('src');
    $('camera-test').hidden = true;
  }

  function startTest(camera, button) {
    stopTest();
    $('camera-test').hidden = false;
    $('camera-test-name').textContent = camera.name || 'Camera';
    testState('Starting the test…', 'running');
    P.busy(button, function () {
      return T.api('POST', '/api/camera-overview/test-source', { camera: camera });
    }).then(function (reply) {
      test = { id: reply.test_id };
      testState('Waiting for the first picture…', 'running');
      var img = $('camera-test-image');
      img.onload = function () { clearTimeout(waitTimer); testState('Receiving pictures (' + img.naturalWidth + ' x ' + img.naturalHeight + ').', 'done'); };
      img.onerror = function () { clearTimeout(waitTimer); testState('The stream ended or could not be shown.', 'failed'); };
      img.src = reply.stream_url;
      waitTimer = setTimeout(function () {
        testState('No picture after 10 s: check the address, the kind and the login.', 'failed');
      }, 10000);
    }).catch(function (e) {
      var text = e.message;
      if (e.body && Array.isArray(e.body.devices) && e.body.devices.length) {
        text += ' Found: ' + e.body.devices.map(function (d) { return d.label; }).join(', ') + '.';
      }
      testState(text, 'failed');
    });
  }

  function show(cameras) {
    S.renderRecords(box, cameras, fields, function (c) { return (c.name || 'Camera') + (c.id ? ' (' + c.id + ')' : ' (not saved yet)'); });
    Array.prototype.forEach.call(box.querySelectorAll('.record'), function (rec, i) {
      var b = T.el('button', { type: 'button', 'class': 'camera-test-button' }, 'Test');
      b.addEventListener('click', function () { startTest(S.readRecords(box)[i], b); });
      rec.appendChild(b);
    });
    if (!cameras.length) box.appendChild(T.el('p', { 'class': 'hint' }, 'No camera yet.'));
  }

  function addCamera(camera) {
    var cameras = S.readRecords(box);
    cameras.push(camera);
    show(cameras);
  }

  $('add-camera').addEventListener('click', function () { addCamera({ name: 'Camera', kind: 'mjpeg', auth: { type: 'none' } }); });
  $('scan-usb').addEventListener('click', function () {
    var list = T.clear($('usb-devices'));
    T.setStatus($('usb-state'), 'running', 'Scanning the USB cameras…');
    P.busy($('scan-usb'), function () { return T.api('GET', '/api/camera-overview/usb-devices'); }).then(function (reply) {
      var devices = reply.devices || [];
      T.setStatus($('usb-state'), 'done', devices.length ? devices.length + ' USB camera(s) found.' : 'No USB camera found.');
      devices.forEach(function (d) {
        var add = T.el('button', { type: 'button' }, 'Add as a camera');
        add.addEventListener('click', function () { addCamera({ name: String(d.label), kind: 'usb', usb_index: d.index, auth: { type: 'none' } }); });
        list.appendChild(T.el('li', null, [String(d.label) + ' [index ' + d.index + '] ', add]));
      });
    }).catch(function (e) { T.setStatus($('usb-state'), 'failed', 'Scan failed: ' + e.message); });
  });
  $('camera-test-stop').addEventListener('click', stopTest);
  window.addEventListener('pagehide', stopTest);
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, { cameras: S.readRecords(box) }, function (reply) { show(reply.settings.cameras || []); });
  });
  S.getJSON(form.dataset.api).then(function (s) { show(s.cameras || []); })
    .catch(function (e) { P.status('Could not read the cameras: ' + e.message, 'failed'); });
})();
