// Generated parts on the import page: the shape catalogue with each shape's parameters and a
// live preview, and the finger-jointed box generator, both over /api/generate-part.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var u = T.units();

  // kind: len (a length, shown in the display units), count (a whole number), deg (degrees)
  function len(key, label, mm) { return { key: key, label: label, kind: 'len', value: mm }; }
  function count(key, label, n) { return { key: key, label: label, kind: 'count', value: n }; }
  function deg(key, label, d) { return { key: key, label: label, kind: 'deg', value: d }; }

  var SHAPES = [
    ['rectangle', 'Rectangle', [len('a', 'Width', 100), len('b', 'Height', 50)]],
    ['rounded_rectangle', 'Rounded rectangle', [len('a', 'Width', 100), len('b', 'Height', 50), len('r', 'Corner radius', 8)]],
    ['slot', 'Slot', [len('l', 'Length', 60), len('w', 'Width', 12)]],
    ['circle', 'Circle', [len('D', 'Diameter', 50)]],
    ['triangle', 'Triangle', [len('a', 'Base', 60), len('b', 'Height', 40)]],
    ['ellipse', 'Ellipse', [len('a', 'Width', 80), len('b', 'Height', 50)]],
    ['ring', 'Ring', [len('do', 'Outer diameter', 60), len('di', 'Inner diameter', 30)]],
    ['spur_gear', 'Spur gear', [len('module', 'Module', 2), count('teeth', 'Teeth', 20), deg('pressure_angle', 'Pressure angle', 20),
                                len('backlash', 'Backlash', 0), len('hole_diameter', 'Hole diameter', 8)]],
    ['sector', 'Sector', [len('D', 'Diameter', 80), deg('angle', 'Angle', 90)]],
    ['arc_ring_segment', 'Ring segment', [len('do', 'Outer diameter', 100), len('di', 'Inner diameter', 60), deg('angle', 'Angle', 90)]],
    ['regular_polygon', 'Regular polygon', [count('n', 'Corners', 6), len('D', 'Corner diameter', 60)]],
    ['star', 'Star', [count('n', 'Points', 5), len('D', 'Outer diameter', 80), len('d', 'Inner diameter', 35)]],
    ['cross', 'Cross', [len('s', 'Size', 60), len('t', 'Arm width', 20)]],
    ['trapezoid', 'Trapezoid', [len('top', 'Top', 40), len('bottom', 'Bottom', 80), len('h', 'Height', 40)]],
    ['l_shape', 'L shape', [len('a', 'Width', 60), len('b', 'Height', 80), len('t', 'Leg width', 20)]],
    ['u_shape', 'U shape', [len('a', 'Width', 80), len('b', 'Height', 60), len('t', 'Thickness', 15)]],
    ['heart', 'Heart', [len('a', 'Width', 60), len('b', 'Height', 55)]]
  ];
  var BOX = [len('x', 'Width', 100), len('y', 'Length', 60), len('h', 'Height', 40), len('t', 'Material thickness', 3),
             count('xn', 'Fingers along the width', 3), count('yn', 'Fingers along the length', 3), count('hn', 'Fingers along the height', 2)];

  function unitOf(p) { return p.kind === 'len' ? u : p.kind === 'deg' ? '°' : ''; }

  function fields(box, params, prefix, onInput) {
    T.clear(box);
    params.forEach(function (p) {
      var input = el('input', { id: prefix + p.key, name: p.key, type: 'number', step: p.kind === 'count' ? '1' : 'any',
                                value: p.kind === 'len' ? '' : p.value });
      if (p.kind === 'len') T.showMm(input, p.value, u);
      input.addEventListener('input', onInput);
      box.appendChild(el('label', null, [p.label + (unitOf(p) ? ' (' + unitOf(p) + ')' : '') + ' ', input]));
    });
  }

  // The parameters in millimetres; null with a message when one is not a usable number.
  function readParams(params, prefix) {
    var out = {};
    for (var i = 0; i < params.length; i++) {
      var p = params[i], input = document.getElementById(prefix + p.key), raw = input.value.trim();
      var n = Number(raw);
      if (raw === '' || !isFinite(n)) return { error: p.label + ' must be a number.' };
      if (p.kind === 'count' && !Number.isInteger(n)) return { error: p.label + ' must be a whole number.' };
      out[p.key] = p.kind === 'len' ? T.readMm(input, u) : n;
    }
    return { params: out };
  }

  // One generator panel: parameter fields, a live preview and an Add button.
  function panel(root, opts) {
    var statusNode = el('p', { class: 'status', 'data-state': 'idle', id: opts.prefix + 'status', role: 'status' });
    var img = el('img', { id: opts.prefix + 'preview-img', alt: '', hidden: true });
    var size = el('p', { id: opts.prefix + 'size', class: 'size' });
    var name = el('input', { id: opts.prefix + 'name', type: 'text', placeholder: opts.namePlaceholder || 'Name (optional)' });
    var add = el('button', { id: opts.prefix + 'add', type: 'button', class: 'primary' }, 'Add to parts');
    var paramBox = el('div', { class: 'form-grid' });
    var controls = el('div', { class: 'form-grid' });
    T.append(root, [controls, paramBox, el('div', { class: 'form-grid' }, [el('label', null, ['Name ', name]), add]),
      el('div', { class: 'generated-preview' }, [el('figure', { class: 'sheet' }, [img, el('figcaption', null, size)])]), statusNode]);

    var timer = null, seq = 0, controller = null;
    function request(previewOnly) {
      var r = readParams(opts.params(), opts.prefix);
      if (r.error) return Promise.reject(new Error(r.error));
      return T.api('POST', '/api/generate-part', { shape_type: opts.type(), params: r.params, name: name.value.trim(),
                                                    preview_only: previewOnly || undefined },
                   previewOnly ? { signal: controller.signal } : undefined);
    }
    function preview() {
      clearTimeout(timer);
      timer = setTimeout(function () {
        var mine = ++seq;
        if (controller) controller.abort();
        controller = new AbortController();
        T.setStatus(statusNode, 'running', 'Drawing the preview…');
        request(true).then(function (r) {
          if (mine !== seq) return;
          img.src = T.svgDataUrl(r.svg_preview);
          img.hidden = false;
          size.textContent = String(r.name || '') + ': ' + T.fmtLen(r.width, u) + ' × ' + T.fmtLen(r.height, u);
          T.setStatus(statusNode, 'done', '');
        }).catch(function (e) {
          if (mine !== seq || e.name === 'AbortError') return;
          img.hidden = true;
          size.textContent = '';
          T.setStatus(statusNode, 'failed', e.message);
        });
      }, 200);
    }
    add.addEventListener('click', function () {
      T.busy(add, statusNode, 'Adding…', request(false)).then(function (r) {
        window.TavolinFiles.addParts([r.part]);
        T.setStatus(statusNode, 'done', 'Added ' + r.part.name + ' (' + T.fmtLen(r.part.width, u) + ' × ' + T.fmtLen(r.part.height, u) + ').');
      }).catch(function () {});
    });
    return { paramBox: paramBox, controls: controls, preview: preview };
  }

  function init() {
    var shapeRoot = document.getElementById('shapes-tool');
    if (shapeRoot) {
      var select = el('select', { id: 'shape-type' }, SHAPES.map(function (s) { return el('option', { value: s[0] }, s[1]); }));
      var current = function () { return SHAPES.filter(function (s) { return s[0] === select.value; })[0]; };
      var shapes = panel(shapeRoot, { prefix: 'shape-', type: function () { return select.value; }, params: function () { return current()[2]; } });
      shapes.controls.appendChild(el('label', null, ['Shape ', select]));
      var show = function () { fields(shapes.paramBox, current()[2], 'shape-', shapes.preview); shapes.preview(); };
      select.addEventListener('change', show);
      document.getElementById('shapes-panel').addEventListener('toggle', function () { if (this.open) shapes.preview(); });
      fields(shapes.paramBox, current()[2], 'shape-', shapes.preview);
    }
    var boxRoot = document.getElementById('box-tool');
    if (boxRoot) {
      var box = panel(boxRoot, { prefix: 'box-', type: function () { return 'box'; }, params: function () { return BOX; }, namePlaceholder: 'Box' });
      box.controls.appendChild(el('p', { class: 'hint' }, 'Five panels of a box without a lid, with finger joints, laid out 10 mm apart.'));
      fields(box.paramBox, BOX, 'box-', box.preview);
      document.getElementById('box-panel').addEventListener('toggle', function () { if (this.open) box.preview(); });
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
