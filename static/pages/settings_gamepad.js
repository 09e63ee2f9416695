// Gamepad: the service's state (device, test mode, jog step, focus laser), the live raw inputs
// while the page is open, and the mapping of axes and buttons.
(function () {
  'use strict';
  var T = window.Tavolin, S = window.TavolinSettings, P = window.TavolinSettingsPages, el = T.el, $ = P.$;
  var form = $('gamepad-form');
  var u = T.units();
  var STEPS_MM = [0.1, 1, 10, 50];

  // ---- state and raw inputs ----
  function showState(st) {
    var text;
    if (st.connected) text = 'Connected: ' + (st.device_name || 'gamepad');
    else if (st.available === false) text = 'Gamepads are not available' + (st.last_error ? ': ' + st.last_error : '.');
    else text = 'No gamepad attached' + (st.last_error ? ' (' + st.last_error + ')' : '.');
    T.setStatus($('gamepad-device'), st.connected ? 'done' : (st.available === false ? 'failed' : 'idle'), text);
    if (document.activeElement !== $('gamepad-test-mode')) $('gamepad-test-mode').checked = !!st.test_mode;
    if (document.activeElement !== $('gamepad-jog-step') && st.jog_step_index !== undefined) $('gamepad-jog-step').value = String(st.jog_step_index);
    $('gamepad-focus').textContent = st.focus_laser_on ? 'on' : 'off';
  }

  function showRaw(raw) {
    var buttons = T.clear($('gamepad-buttons'));
    (raw.buttons || []).forEach(function (b) {
      buttons.appendChild(el('span', { 'class': 'chip' + (b.pressed ? ' on' : ''), 'data-index': b.index }, 'B' + b.index));
    });
    var axes = T.clear($('gamepad-axes').tBodies[0]);
    (raw.axes || []).forEach(function (a) {
      var v = Number(a.value) || 0;
      axes.appendChild(el('tr', { 'data-index': a.index }, [el('td', null, 'Axis ' + a.index),
        el('td', null, el('meter', { min: '-1', max: '1', value: String(v) })), el('td', null, v.toFixed(2))]));
    });
    var hats = T.clear($('gamepad-hats'));
    (raw.hats || []).forEach(function (h) {
      hats.appendChild(el('span', { 'class': 'chip' + (h.x || h.y ? ' on' : '') }, 'Hat ' + h.index + ' (' + h.x + ', ' + h.y + ')'));
    });
    var ab = raw.active_buttons || [], aa = raw.active_axes || [], ah = raw.active_hats || [];
    $('gamepad-active-buttons').textContent = ab.length ? ab.join(', ') : 'none';
    $('gamepad-active-axes').textContent = aa.length ? aa.map(function (a) { return a.index + ' (' + Number(a.value).toFixed(2) + ')'; }).join(', ') : 'none';
    $('gamepad-active-hats').textContent = ah.length ? ah.map(function (h) { return h.index + ' (' + h.x + ', ' + h.y + ')'; }).join(', ') : 'none';
    // the mapping rows that use a live input light up
    var axisOn = aa.map(function (a) { return String(a.index); });
    document.querySelectorAll('#buttons tbody tr, #axes tbody tr').forEach(function (tr) {
      var idx = tr.querySelector('input[type=number]').value;
      var on = tr.closest('#buttons') ? ab.map(String).indexOf(idx) >= 0 : axisOn.indexOf(idx) >= 0;
      tr.classList.toggle('live', on);
    });
  }

  function update(body) {
    return T.api('POST', '/api/gamepad/state', body).then(function (r) { showState(r.state || {}); })
      .catch(function (e) { P.status('Not changed: ' + e.message, 'failed'); });
  }

  $('gamepad-test-mode').addEventListener('change', function () { update({ test_mode: $('gamepad-test-mode').checked }); });
  $('gamepad-jog-step').addEventListener('change', function () { update({ jog_step_index: Number($('gamepad-jog-step').value) }); });
  Array.prototype.forEach.call($('gamepad-jog-step').options, function (o, i) { o.textContent = T.fmtLen(STEPS_MM[i], u); });

  var polling = false;
  function poll() {
    if (polling || document.hidden) return;
    polling = true;
    Promise.all([T.api('GET', '/api/gamepad/state').then(showState),
                 T.api('GET', '/api/gamepad/raw').then(showRaw, function (e) { if (e.body) showRaw(e.body); })])
      .catch(function (e) { T.setStatus($('gamepad-device'), 'failed', 'Gamepad state unknown: ' + e.message); })
      .then(function () { polling = false; });
  }
  poll();
  setInterval(poll, 250);

  // ---- mapping ----
  function rows(tableId, entries, flag, max) {
    var body = T.clear(document.querySelector('#' + tableId + ' tbody'));
    Object.keys(entries || {}).forEach(function (name) {
      var idx = el('input', { type: 'number', min: '0', max: String(max), value: String(entries[name].index), 'data-name': name, 'data-field': 'index' });
      var box = el('input', { type: 'checkbox', checked: !!entries[name][flag], 'data-name': name, 'data-field': flag });
      body.appendChild(el('tr', null, [el('td', null, name.replace(/_/g, ' ')), el('td', null, idx), el('td', null, box)]));
    });
  }
  function read(tableId) {
    var out = {};
    document.querySelectorAll('#' + tableId + ' input').forEach(function (input) {
      var name = input.getAttribute('data-name'), field = input.getAttribute('data-field');
      out[name] = out[name] || {};
      out[name][field] = input.type === 'checkbox' ? input.checked : Number(input.value);
    });
    return out;
  }
  function show(settings) {
    form.elements.deadzone.value = settings.deadzone;
    form.elements.modifier_index.value = settings.modifier && settings.modifier.index;
    rows('axes', settings.axes, 'inverted', 31);
    rows('buttons', settings.buttons, 'modifier', 63);
  }
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    S.save(form.dataset.api, {
      deadzone: Number(form.elements.deadzone.value),
      modifier: { index: Number(form.elements.modifier_index.value) },
      axes: read('axes'), buttons: read('buttons')
    }, function (reply) { show(reply.settings); });
  });
  S.getJSON(form.dataset.api).then(show).catch(function (e) { P.status('Could not read the gamepad settings: ' + e.message, 'failed'); });
})();
