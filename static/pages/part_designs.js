// Engrave designs of one part on the import page: raster images (with the one-bit preview
// of the chosen settings), vector files and texts, each placed on the part in the display
// units and stored per part over the update-part-raster/-vector/-text routes.
(function () {
  'use strict';
  var T = window.Tavolin, el = T.el;
  var u = T.units();
  var fonts = null;

  var KINDS = {
    rasters: { route: '/api/update-part-raster', field: 'rasters', title: 'Raster images' },
    vectors: { route: '/api/update-part-vector', field: 'vectors', title: 'Vector files' },
    texts: { route: '/api/update-part-text', field: 'texts', title: 'Texts' }
  };

  function loadFonts() {
    if (!fonts) fonts = T.api('GET', '/api/text-engrave/fonts').then(function (r) { return Array.isArray(r.fonts) ? r.fonts : []; })
      .catch(function () { return []; });
    return fonts;
  }

  function num(id, label, value, kind) {
    var input = el('input', { type: 'number', step: 'any', 'data-field': id, 'data-kind': kind || 'plain', value: kind === 'len' ? '' : value });
    if (kind === 'len') T.showMm(input, value, u);
    return el('label', null, [label + (kind === 'len' ? ' (' + u + ')' : kind === 'deg' ? ' (°)' : '') + ' ', input]);
  }

  // Reads the numbered fields of a form; lengths go back to millimetres.
  function readNumbers(form) {
    var out = {}, bad = null;
    form.querySelectorAll('input[data-field]').forEach(function (input) {
      var n = Number(input.value);
      if (input.value.trim() === '' || !isFinite(n)) { bad = bad || input.parentNode.textContent.trim(); return; }
      out[input.getAttribute('data-field')] = input.getAttribute('data-kind') === 'len' ? T.readMm(input, u) : n;
    });
    if (bad) throw new Error(bad + ' must be a number.');
    return out;
  }

  function placementFields(p, w, h) {
    return [num('offset_x', 'Left', 0, 'len'), num('offset_y', 'Top', 0, 'len'),
            num('width_mm', 'Width', w, 'len'), num('height_mm', 'Height', h, 'len'), num('rotation', 'Turn', 0, 'deg')];
  }

  function store(p, kind, list, opts, text) {
    var k = KINDS[kind];
    // With the list it changed: the server refuses the change when another tab changed the
    // part's designs since, rather than undo that.
    var body = { filename: p.filename || p.name || 'part', part_id: p.id, previous: Array.isArray(p[kind]) ? p[kind] : [] };
    body[k.field] = list;
    opts.status(text || 'Saving the designs…', 'running');
    return T.api('POST', k.route, body).then(function () {
      p[kind] = list;
      opts.status('Designs saved.', 'done');
      opts.onChange();
    }).catch(function (e) { opts.status(e.message, 'failed'); throw e; });
  }

  function describe(kind, d) {
    var size = T.fmtLen(d.width_mm, u) + ' × ' + T.fmtLen(d.height_mm, u);
    if (kind === 'texts') return [el('span', { class: 'design-text' }, String(d.text === undefined ? '' : d.text)), ' · ' + String(d.font || 'default font') + ' · ' + size];
    if (kind === 'vectors') return [d.svg_preview ? el('img', { src: T.svgDataUrl(d.svg_preview), alt: '', class: 'design-thumb' }) : '', ' ' + String(d.name || 'drawing') + ' · ' + size];
    var thumb = typeof d.data_url === 'string' && /^data:image\//.test(d.data_url) ? el('img', { src: d.data_url, alt: '', class: 'design-thumb' }) : '';
    return [thumb, ' ' + String(d.name || 'image') + ' · ' + size];
  }

  function listOf(p, kind, opts, confirmBox) {
    var items = Array.isArray(p[kind]) ? p[kind] : [];
    var ul = el('ul', { class: 'designs ' + kind });
    if (!items.length) ul.appendChild(el('li', { class: 'empty' }, 'None.'));
    items.forEach(function (d, i) {
      var remove = el('button', { type: 'button', class: 'danger design-remove' }, 'Remove');
      remove.addEventListener('click', function () {
        T.confirmIn(confirmBox, 'Remove this design from the part?', 'Remove').then(function (ok) {
          if (ok) store(p, kind, items.filter(function (_, j) { return j !== i; }), opts).catch(function () {});
        });
      });
      ul.appendChild(el('li', { class: 'design' }, describe(kind, d || {}).concat([' ', remove])));
    });
    return ul;
  }

  function rasterForm(p, opts) {
    var file = el('input', { type: 'file', accept: 'image/*', class: 'raster-file' });
    var dithering = el('select', { class: 'raster-dithering' }, [el('option', { value: 'floyd-steinberg' }, 'Error diffusion'),
      el('option', { value: 'bayer' }, 'Ordered (Bayer)'), el('option', { value: 'threshold' }, 'Threshold')]);
    var invert = el('input', { type: 'checkbox', class: 'raster-invert' });
    var preview = el('img', { class: 'raster-preview', alt: '', hidden: true });
    var form = el('div', { class: 'form-grid design-form raster-form' });
    var image = null;
    file.addEventListener('change', function () {
      var f = file.files[0];
      if (!f) return;
      if (!/^image\//.test(f.type)) { opts.status(f.name + ' is not an image.', 'failed'); return; }
      T.readFileAsDataUrl(f).then(function (url) { image = { name: f.name, data_url: url }; opts.status('Image ready: ' + f.name, 'idle'); })
        .catch(function (e) { opts.status(e.message, 'failed'); });
    });
    function design() {
      if (!image) throw new Error('Choose an image first.');
      var n = readNumbers(form);
      return Object.assign({ name: image.name, data_url: image.data_url, dithering: dithering.value, invert: invert.checked }, n);
    }
    var show = el('button', { type: 'button', class: 'raster-show' }, 'Preview');
    show.addEventListener('click', function () {
      var d;
      try { d = design(); } catch (e) { opts.status(e.message, 'failed'); return; }
      T.busy(show, document.getElementById('files-status'), 'Drawing the raster preview…', T.api('POST', '/api/raster-preview', d)).then(function (r) {
        if (typeof r.data_url === 'string' && /^data:image\/png;base64,/.test(r.data_url)) { preview.src = r.data_url; preview.hidden = false; }
        opts.status('Preview of the engraved image.', 'done');
      }).catch(function () {});
    });
    var add = el('button', { type: 'button', class: 'primary raster-add' }, 'Add image');
    add.addEventListener('click', function () {
      var d;
      try { d = design(); } catch (e) { opts.status(e.message, 'failed'); return; }
      store(p, 'rasters', (p.rasters || []).concat([d]), opts).catch(function () {});
    });
    T.append(form, [el('label', null, ['Image ', file])].concat(placementFields(p, Math.min(50, p.width || 50), Math.min(50, p.height || 50)), [
      num('line_spacing', 'Line spacing', 0.1, 'len'), el('label', null, ['Dithering ', dithering]),
      num('brightness', 'Brightness', 1), num('contrast', 'Contrast', 1), num('threshold', 'Threshold', 128),
      el('label', null, [invert, ' Invert']), show, add, preview]));
    return form;
  }

  function vectorForm(p, opts) {
    var file = el('input', { type: 'file', class: 'vector-file', accept: '.svg,.dxf,.png,.jpg,.jpeg,.bmp,.gif,.tif,.tiff,.webp,.stl,.3mf,.step,.stp' });
    var form = el('div', { class: 'form-grid design-form vector-form' });
    file.addEventListener('change', function () {
      var f = file.files[0];
      file.value = '';
      if (!f) return;
      var data = new FormData();
      data.append('files', f, f.name);
      opts.status('Reading ' + f.name + '…', 'running');
      T.api('POST', '/api/upload-vector', data).then(function (r) {
        var d = { name: r.name, svg_preview: r.svg_preview, width_mm: r.width, height_mm: r.height, offset_x: 0, offset_y: 0, rotation: 0 };
        return store(p, 'vectors', (p.vectors || []).concat([d]), opts);
      }).catch(function (e) { opts.status(e.message, 'failed'); });
    });
    T.append(form, [el('label', null, ['Add a drawing ', file]), el('span', { class: 'hint' }, 'Placed at the top left at its drawn size.')]);
    return form;
  }

  function textForm(p, opts) {
    var text = el('input', { type: 'text', class: 'text-value', size: 28, placeholder: 'Text to engrave' });
    var font = el('select', { class: 'text-font' }, el('option', { value: '' }, 'Default font'));
    loadFonts().then(function (list) { list.forEach(function (f) { font.appendChild(el('option', { value: f }, String(f))); }); });
    var form = el('div', { class: 'form-grid design-form text-form' });
    var add = el('button', { type: 'button', class: 'primary text-add' }, 'Add text');
    add.addEventListener('click', function () {
      var value = text.value;
      if (!value.trim()) { opts.status('Enter the text to engrave.', 'failed'); return; }
      var n;
      try { n = readNumbers(form); } catch (e) { opts.status(e.message, 'failed'); return; }
      if (!(n.size_mm > 0)) { opts.status('The letter height must be above 0.', 'failed'); return; }
      var d = Object.assign({ text: value, font: font.value || null, width_mm: +(n.size_mm * 0.6 * value.length).toFixed(3), height_mm: n.size_mm }, n);
      store(p, 'texts', (p.texts || []).concat([d]), opts).catch(function () {});
    });
    T.append(form, [el('label', null, ['Text ', text]), el('label', null, ['Font ', font]), num('size_mm', 'Letter height', 10, 'len'),
      num('offset_x', 'Left', 0, 'len'), num('offset_y', 'Top', 0, 'len'), num('rotation', 'Turn', 0, 'deg'), add]);
    return form;
  }

  function render(p, cell, opts) {
    T.clear(cell);
    var confirmBox = el('div', { class: 'designs-confirm', hidden: true });
    var forms = { rasters: rasterForm, vectors: vectorForm, texts: textForm };
    var sections = Object.keys(KINDS).map(function (kind) {
      return el('section', { class: 'design-kind', 'data-kind': kind }, [el('h3', null, KINDS[kind].title), listOf(p, kind, opts, confirmBox), forms[kind](p, opts)]);
    });
    T.append(cell, [el('div', { class: 'designs-editor' }, [confirmBox].concat(sections))]);
  }

  window.TavolinDesigns = { render: render };
})();
