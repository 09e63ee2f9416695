// Page 3, generate: the saved nesting sheets go to a background G-code job with the settings
// of this form; progress, cancel, a toolpath preview per sheet and .gcode downloads.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var data = T.pageData();
  var u = T.units();
  var sheets = [], sheetMeta = [], jobId = null, timer = null, machineType = 'laser';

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

  function renderForm() {
    var form = T.clear($('gcode-settings'));
    fieldsFor(machineType).forEach(function (f) {
      var key = f[0], label = f[1], kind = f[2], def = f[3], input;
      if (Array.isArray(kind)) {
        input = el('select', { name: key }, kind.map(function (o) { return el('option', { value: o }, o); }));
        input.value = def;
      } else if (kind === 'bool') {
        input = el('input', { type: 'checkbox', name: key, checked: def });
      } else {
        var shown = kind === 'len' || kind === 'speed' ? T.fromMm(def, u) : def;
        input = el('input', { type: 'number', name: key, step: kind === 'int' ? '1' : 'any', value: shown });
      }
      input.setAttribute('data-kind', Array.isArray(kind) ? 'choice' : kind);
      var unit = kind === 'len' ? ' (' + u + ')' : kind === 'speed' ? ' (' + u + '/min)' : '';
      form.appendChild(el('label', null, [label + unit + ' ', input]));
    });
  }

  function readSettings() {
    var settings = { machine_type: machineType };
    var bad = null;
    $('gcode-settings').querySelectorAll('[name]').forEach(function (input) {
      var kind = input.getAttribute('data-kind'), key = input.name;
      if (kind === 'bool') settings[key] = input.checked;
      else if (kind === 'choice') settings[key] = input.value;
      else {
        var n = Number(input.value);
        if (input.value === '' || !isFinite(n)) { bad = key; return; }
        if (kind === 'int') n = Math.trunc(n);
        settings[key] = kind === 'len' || kind === 'speed' ? T.toMm(n, u) : n;
      }
    });
    if (bad) throw new Error('Enter a number for ' + bad.replace(/_/g, ' ') + '.');
    return settings;
  }

  function generate() {
    var settings;
    try { settings = readSettings(); } catch (e) { status(e.message, 'failed'); return; }
    if (!sheets.length) { status('No nested sheets: nest the parts first.', 'failed'); return; }
    $('gcode-generate').disabled = true;
    $('gcode-cancel').disabled = false;
    T.clear($('gcode-preview'));
    status('Reading the part designs…', 'running');
    // The designs are read at every start, so changes made on the import page count.
    T.api('GET', '/api/part-attachments').then(function (att) {
      var rasterMap = att && att.raster_map && typeof att.raster_map === 'object' ? att.raster_map : {};
      status('Starting…', 'running');
      return T.api('POST', '/api/gcode-job/start', { sheets: sheets, settings: settings, raster_map: rasterMap, sheet_meta: sheetMeta });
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

  function result() {
    T.api('GET', '/api/gcode-job/' + encodeURIComponent(jobId) + '/result').then(function (r) {
      var box = T.clear($('gcode-preview'));
      var errors = 0;
      (r.sheets || []).forEach(function (s, i) {
        var name = s.name || ('Sheet ' + (i + 1));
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
      done(errors ? 'failed' : 'done', errors ? errors + ' sheet(s) failed.' : 'G-code ready: run it on the machine.');
      $('gcode-next').hidden = errors === (r.sheets || []).length;
    }).catch(function (e) { done('failed', e.message); });
  }

  function done(state, text) {
    clearTimeout(timer);
    timer = null;
    jobId = state === 'running' ? jobId : null;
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
    status('', 'idle');
    Promise.all([loadMachineType(), T.api('GET', '/api/nesting-sheets')]).then(function (res) {
      var list = res[1].sheets || [];
      sheets = list.map(function (s) { return s.toolpath_svg; });
      sheetMeta = list.map(function (s) {
        var m = Object.assign({}, s);
        delete m.toolpath_svg; delete m.file;
        return m;
      });
      $('machine-type').textContent = machineType;
      renderForm();
      $('gcode-sheet-count').textContent = sheets.length + ' nested sheet(s)';
      if (!sheets.length) status('No nested sheets: nest the parts first.', 'idle');
    }).catch(function (e) { renderForm(); status(e.message, 'failed'); });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
