// Materials editor: each entry {name, machine_type, settings} holds the job settings keys of
// its machine type. Keys and entry fields this editor does not know are kept as stored.
(function () {
  'use strict';
  var T = window.Tavolin, P = window.TavolinSettingsPages, el = T.el, $ = P.$;
  var u = T.units();
  var form = $('materials-form'), box = $('materials');

  // key, label, kind (len, speed: shown in display units; num, int, bool, or a list of choices)
  var LASER = [
    ['cut_speed', 'Cut speed', 'speed'], ['laser_power', 'Cut power (%)', 'num'], ['passes', 'Passes', 'int'],
    ['pass_drop_z', 'Z drop per pass', 'len'], ['pass_slowdown', 'Slowdown per pass', 'num'], ['kerf', 'Kerf', 'len'],
    ['air_assist', 'Air assist', 'bool'], ['laser_mode', 'Laser mode', ['M4', 'M3']],
    ['engrave_speed', 'Engrave speed', 'speed'], ['engrave_raster_speed', 'Raster engrave speed', 'speed'],
    ['engrave_vector_speed', 'Vector engrave speed', 'speed'], ['engrave_overscan', 'Raster overscan', 'len'],
    ['engrave_skip_distance', 'Raster skip distance', 'len'], ['engrave_angle', 'Raster angle (°)', 'num'],
    ['engrave_cross_hatch', 'Cross hatch', 'bool'], ['engrave_power', 'Engrave power (%)', 'num'],
    ['engrave_passes', 'Engrave passes', 'int'], ['engrave_laser_mode', 'Engrave laser mode', ['M4', 'M3']],
    ['laser_tabs_mode', 'Tabs', ['off', 'auto', 'manual', 'mixed']], ['laser_tabs_auto_spacing', 'Tab spacing', 'len'],
    ['laser_tab_width', 'Tab width', 'len'], ['laser_tab_power', 'Tab power (%)', 'num'], ['laser_tabs_on_passes', 'Tabs on the last passes', 'int']
  ];
  var ROTARY = [
    ['rotary_object_diameter', 'Object diameter', 'len'], ['rotary_laser_power', 'Rotary power (% or S)', 'num'],
    ['rotary_laser_feed', 'Rotary feed', 'speed'], ['rotary_laser_passes', 'Rotary passes', 'int']
  ];
  var ROUTER = [
    ['material_thickness', 'Material thickness', 'len'], ['z_origin', 'Z zero', ['top', 'spoilboard']], ['safe_z', 'Safe Z', 'len'],
    ['retract_z', 'Retract Z', 'len'], ['feed_rate_xy', 'Feed XY', 'speed'], ['plunge_rate_z', 'Plunge feed', 'speed'],
    ['spindle_rpm', 'Spindle (rpm)', 'int'], ['pass_depth', 'Depth per pass', 'len'], ['router_tool_diameter', 'Tool diameter', 'len'],
    ['axial_stock_to_leave', 'Axial stock to leave', 'len'], ['radial_stock_to_leave', 'Radial stock to leave', 'len'],
    ['final_pass', 'Final pass', 'bool'], ['final_pass_axial_stock_to_leave', 'Final pass axial stock', 'len'],
    ['router_coolant', 'Coolant', 'bool'], ['router_entry_strategy', 'Entry', ['straight', 'ramp', 'helix']],
    ['router_ramp_angle', 'Ramp angle (°)', 'num'], ['router_helix_radius', 'Helix radius', 'len'], ['router_helix_angle', 'Helix angle (°)', 'num'],
    ['router_entry_mode', 'Entry points', ['auto', 'manual']], ['router_order_mode', 'Contour order', ['auto', 'manual']],
    ['router_cut_direction', 'Cut direction', ['climb', 'conventional']], ['router_tabs_mode', 'Tabs', ['off', 'auto', 'manual', 'mixed']],
    ['router_tabs_auto_spacing', 'Tab spacing', 'len'], ['router_tab_width', 'Tab width', 'len'], ['router_tab_height', 'Tab height', 'len']
  ];
  function fieldsFor(type) { return type === 'router' ? ROUTER : type === 'rotary' ? LASER.concat(ROTARY) : LASER; }
  function typeOf(m) { var t = String((m && m.machine_type) || 'laser').toLowerCase(); return t === 'router' || t === 'rotary' ? t : 'laser'; }

  function input(f, value) {
    var key = f[0], kind = f[2], node;
    if (Array.isArray(kind)) {
      node = el('select', { 'data-key': key, 'data-kind': 'choice' }, [el('option', { value: '' }, '(default)')].concat(kind.map(function (o) { return el('option', { value: o }, o); })));
      if (value !== undefined && value !== null && kind.indexOf(String(value)) < 0) node.appendChild(el('option', { value: String(value) }, String(value)));
      node.value = value === undefined || value === null ? '' : String(value);
    } else if (kind === 'bool') {
      node = el('select', { 'data-key': key, 'data-kind': 'bool' }, [el('option', { value: '' }, '(default)'), el('option', { value: 'true' }, 'yes'), el('option', { value: 'false' }, 'no')]);
      node.value = value === undefined || value === null ? '' : (value ? 'true' : 'false');
    } else {
      var empty = value === undefined || value === null || value === '', mm = kind === 'len' || kind === 'speed';
      node = el('input', { type: 'text', inputmode: 'decimal', 'data-key': key, 'data-kind': kind, value: empty || mm ? '' : String(value) });
      if (!empty && mm) T.showMm(node, value, u);
    }
    var unit = kind === 'len' ? ' (' + u + ')' : kind === 'speed' ? ' (' + u + '/min)' : '';
    return el('label', null, [f[1] + unit + ' ', node]);
  }

  function record(m) {
    var type = typeOf(m), settings = (m.settings && typeof m.settings === 'object' && !Array.isArray(m.settings)) ? m.settings : {};
    var rec = el('fieldset', { 'class': 'record material' });
    rec._original = m;
    rec.appendChild(el('legend', null, (m.name || 'Material') + ' (' + type + ')'));
    var name = el('input', { type: 'text', 'data-field': 'name', value: m.name || '' });
    name.addEventListener('input', function () { rec.querySelector('legend').textContent = (name.value || 'Material') + ' (' + type + ')'; });
    rec.appendChild(el('label', null, ['Name ', name]));
    rec.appendChild(el('input', { type: 'hidden', 'data-field': 'machine_type', value: type }));
    fieldsFor(type).forEach(function (f) { rec.appendChild(input(f, settings[f[0]])); });
    var dup = el('button', { type: 'button' }, 'Duplicate');
    var remove = el('button', { type: 'button' }, 'Remove');
    dup.addEventListener('click', function () {
      try { var copy = readOne(rec); copy.name = (copy.name || 'Material') + ' copy'; rec.after(record(copy)); } catch (e) { P.status(e.message, 'failed'); }
    });
    remove.addEventListener('click', function () { rec.remove(); syncJson(); });
    rec.appendChild(el('p', null, [dup, ' ', remove]));
    return rec;
  }

  function readOne(rec) {
    var m = JSON.parse(JSON.stringify(rec._original || {}));
    var settings = (m.settings && typeof m.settings === 'object' && !Array.isArray(m.settings)) ? m.settings : {};
    m.name = rec.querySelector('[data-field="name"]').value.trim();
    m.machine_type = rec.querySelector('[data-field="machine_type"]').value;
    if (!m.name) throw new Error('Every material needs a name.');
    rec.querySelectorAll('[data-key]').forEach(function (node) {
      var key = node.getAttribute('data-key'), kind = node.getAttribute('data-kind'), v = node.value.trim();
      if (v === '') { delete settings[key]; return; }
      if (kind === 'choice') settings[key] = v;
      else if (kind === 'bool') settings[key] = v === 'true';
      else {
        if (!P.isNumberText(v)) throw new Error(m.name + ': ' + node.parentNode.firstChild.textContent.trim() + ' must be a number.');
        var n = Number(v);
        if (kind === 'int') n = Math.trunc(n);
        settings[key] = kind === 'len' || kind === 'speed' ? T.readMm(node, u, 6) : n;
      }
    });
    m.settings = settings;
    return m;
  }
  function readAll() { return Array.prototype.map.call(box.querySelectorAll('.material'), readOne); }

  function show(list) {
    T.clear(box);
    list.forEach(function (m) { box.appendChild(record(m && typeof m === 'object' ? m : { name: String(m) })); });
    $('materials-json').value = JSON.stringify(list, null, 2);
  }
  function syncJson() { try { $('materials-json').value = JSON.stringify(readAll(), null, 2); } catch (e) { /* shown on save */ } }

  $('add-material').addEventListener('click', function () {
    var type = $('material-type').value;
    var rec = record({ name: 'New ' + type + ' material', machine_type: type, settings: {} });
    box.appendChild(rec);
    rec.querySelector('[data-field="name"]').focus();
  });
  $('materials-json-apply').addEventListener('click', function () {
    var list;
    try { list = JSON.parse($('materials-json').value || '[]'); } catch (e) { P.status('Not valid JSON: ' + e.message, 'failed'); return; }
    if (!Array.isArray(list)) { P.status('The materials must be a JSON array.', 'failed'); return; }
    show(list);
    P.status('Applied: save to keep it.', 'idle');
  });
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    var list;
    try { list = readAll(); } catch (e) { P.status('Not saved: ' + e.message, 'failed'); return; }
    P.status('Saving…', 'running');
    T.api('POST', form.dataset.api, list).then(function () { show(list); P.status('Saved ' + list.length + ' material(s).', 'done'); })
      .catch(function (e) { P.status('Not saved: ' + e.message, 'failed'); });
  });
  T.api('GET', form.dataset.api).then(function (list) { show(Array.isArray(list) ? list : []); })
    .catch(function (e) { P.status('Could not read the materials: ' + e.message, 'failed'); });
})();
