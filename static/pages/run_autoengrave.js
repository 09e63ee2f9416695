// Run page, auto-engrave: a photo of the bed, its markers, the objects on it (picked by a
// click on one of them or a rectangle dragged around it), a design placed on every object,
// and the program that comes back joins this page's programs.
(function () {
  'use strict';
  var T = window.Tavolin, R = window.TavolinRun, el = T.el;
  var photoUrl = null, photoSize = null, instances = [], hasMarkers = false, design = null, drag = null;

  function $(id) { return document.getElementById(id); }
  function status(state, text) { T.setStatus($('ae-status'), state, text); }

  function loadImage(url) {
    return new Promise(function (resolve, reject) {
      var img = new Image();
      img.onload = function () { resolve(img); };
      img.onerror = function () { reject(new Error('The photo could not be shown.')); };
      img.src = url;
    });
  }

  function isImageDataUrl(u) { return typeof u === 'string' && /^data:image\/(png|jpeg|webp|bmp);base64,/.test(u); }

  function buttons() {
    $('ae-detect-markers').disabled = !photoUrl;
    $('ae-detect-objects').disabled = !photoUrl || !hasMarkers;
    $('ae-generate').disabled = !instances.length;
  }

  // ---- the photo and what was found on it ----
  function showPhoto(url) {
    if (!isImageDataUrl(url)) return Promise.resolve();
    photoUrl = url;
    return loadImage(url).then(function (img) {
      photoSize = { w: img.naturalWidth, h: img.naturalHeight };
      drawObjects();
    });
  }

  function showOverlay(url) {
    var img = $('ae-overlay-img');
    if (isImageDataUrl(url)) { img.src = url; img.hidden = false; } else { img.hidden = true; img.removeAttribute('src'); }
  }

  // the photo with every object's outline and number, drawn on a canvas
  function drawObjects() {
    var canvas = $('ae-photo-canvas');
    if (!photoUrl) { canvas.hidden = true; return; }
    loadImage(photoUrl).then(function (img) {
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      var g = canvas.getContext('2d');
      g.drawImage(img, 0, 0);
      var lw = Math.max(2, img.naturalWidth / 400);
      g.lineWidth = lw;
      g.font = Math.round(lw * 10) + 'px sans-serif';
      instances.forEach(function (inst, i) {
        var pts = Array.isArray(inst.contour_px) ? inst.contour_px : [];
        if (pts.length < 2) return;
        g.strokeStyle = inst.accepted === false ? '#94a3b8' : '#16a34a';
        g.beginPath();
        pts.forEach(function (p, k) { if (k) g.lineTo(Number(p[0]), Number(p[1])); else g.moveTo(Number(p[0]), Number(p[1])); });
        g.closePath();
        g.stroke();
        g.fillStyle = '#16a34a';
        g.fillText(String(i + 1), Number(pts[0][0]), Number(pts[0][1]) - lw * 2);
      });
      if (drag && drag.rect) {
        g.strokeStyle = '#2563eb';
        g.strokeRect(drag.rect.x * canvas.width, drag.rect.y * canvas.height, drag.rect.w * canvas.width, drag.rect.h * canvas.height);
      }
      canvas.hidden = false;
    }).catch(function (e) { status('failed', e.message); });
  }

  function renderInstances() {
    var body = T.clear($('ae-objects').tBodies[0]);
    instances.forEach(function (inst, i) {
      var c = Array.isArray(inst.centroid_mm) ? inst.centroid_mm : [0, 0];
      var b = Array.isArray(inst.bbox_mm) ? inst.bbox_mm : [0, 0, 0, 0];   // x, y, width, height
      body.appendChild(el('tr', { 'data-index': String(i) }, [
        el('td', null, String(i + 1)),
        el('td', null, T.fmtLen(c[0]) + ', ' + T.fmtLen(c[1])),
        el('td', null, (Number(inst.angle_deg) || 0).toFixed(1) + ' °'),
        el('td', { class: 'size' }, T.fmtLen(Number(b[2])) + ' × ' + T.fmtLen(Number(b[3])))]));
    });
    $('ae-objects-text').textContent = instances.length ? instances.length + ' object' + (instances.length === 1 ? '' : 's') + ' found' : 'No objects yet';
    drawObjects();
    buttons();
  }

  function loadSession() {
    return T.api('GET', '/api/autoengrave/session').then(function (r) {
      var s = r.session && typeof r.session === 'object' ? r.session : {};
      hasMarkers = Array.isArray(s.h_img_to_mm);
      instances = Array.isArray(s.instances) ? s.instances.filter(function (x) { return x && typeof x === 'object'; }) : [];
      showOverlay(r.marker_overlay_data_url);
      return showPhoto(r.photo_data_url).then(function () { renderInstances(); });
    }).catch(function (e) { status('failed', e.message); });
  }

  function upload() {
    var file = $('ae-photo').files[0];
    if (!file) return;
    var form = new FormData();
    form.append('files', file, file.name);
    status('running', 'Uploading the photo…');
    T.api('POST', '/api/autoengrave/upload-photo', form).then(function (r) {
      hasMarkers = false;
      instances = [];
      showOverlay(null);
      $('ae-markers-text').textContent = 'Markers';
      return showPhoto(r.photo_data_url).then(function () {
        renderInstances();
        status('done', 'Photo uploaded: find the markers next.');
      });
    }).catch(function (e) { status('failed', e.message); });
  }

  function detectMarkers() {
    status('running', 'Finding the markers…');
    $('ae-detect-markers').disabled = true;
    T.api('POST', '/api/autoengrave/detect-markers', { marker_profile: 'auto' }).then(function (r) {
      hasMarkers = true;
      var p = r.preview_images || {};
      showOverlay(p.markers_axes_data_url);
      if (isImageDataUrl(p.source_data_url)) photoUrl = p.source_data_url;
      var n = Number(r.detected_marker_count) || 0;
      $('ae-markers-text').textContent = n + ' marker' + (n === 1 ? '' : 's') + ' found';
      status('done', n + ' markers found: click an object on the photo, or drag a rectangle around one.');
    }).catch(function (e) { status('failed', e.message); }).then(buttons);
  }

  // a click picks the seed colour; a drag marks a rectangle around one object
  function photoPoint(ev) {
    var canvas = $('ae-photo-canvas'), box = canvas.getBoundingClientRect();
    return { x: Math.max(0, Math.min(1, (ev.clientX - box.left) / box.width)), y: Math.max(0, Math.min(1, (ev.clientY - box.top) / box.height)) };
  }

  function pointerDown(ev) { if (photoSize) drag = { from: photoPoint(ev), rect: null }; }
  function pointerMove(ev) {
    if (!drag || !drag.from) return;
    var p = photoPoint(ev);
    var r = { x: Math.min(drag.from.x, p.x), y: Math.min(drag.from.y, p.y), w: Math.abs(p.x - drag.from.x), h: Math.abs(p.y - drag.from.y) };
    if (r.w > 0.01 || r.h > 0.01) { drag.rect = r; drawObjects(); }
  }
  function pointerUp(ev) {
    if (!drag || !drag.from) return;
    var p = photoPoint(ev);
    var rect = drag.rect;
    drag = rect ? { rect: rect } : null;
    if (rect) {
      $('ae-seed-x').value = '';
      $('ae-seed-y').value = '';
      $('ae-selection').textContent = 'Rectangle ' + Math.round(rect.w * photoSize.w) + ' × ' + Math.round(rect.h * photoSize.h) + ' px';
    } else {
      $('ae-seed-x').value = String(Math.round(p.x * (photoSize.w - 1)));
      $('ae-seed-y').value = String(Math.round(p.y * (photoSize.h - 1)));
      $('ae-selection').textContent = 'Seed point';
    }
    drawObjects();
  }

  function detectObjects() {
    var body = {};
    var sx = $('ae-seed-x').value, sy = $('ae-seed-y').value;
    if (drag && drag.rect) body.rect = { x: drag.rect.x, y: drag.rect.y, w: drag.rect.w, h: drag.rect.h };
    else if (sx !== '' && sy !== '') { body.seed_x = Math.round(Number(sx)); body.seed_y = Math.round(Number(sy)); }
    else { status('failed', 'Click an object on the photo, or drag a rectangle around one, first.'); return; }
    status('running', 'Finding the objects…');
    $('ae-detect-objects').disabled = true;
    T.api('POST', '/api/autoengrave/detect-objects', body).then(function (r) {
      instances = Array.isArray(r.instances) ? r.instances.filter(function (x) { return x && typeof x === 'object'; }) : [];
      drag = null;
      renderInstances();
      status(instances.length ? 'done' : 'failed', instances.length ? instances.length + ' objects found: choose the design next.' : 'No objects found.');
    }).catch(function (e) { status('failed', e.message); }).then(buttons);
  }

  // ---- the design ----
  function kind() { return $('ae-kind').value; }

  function showKind() {
    $('ae-text-label').hidden = kind() !== 'text';
    $('ae-file-label').hidden = kind() === 'text';
    $('ae-file').accept = kind() === 'vector' ? '.svg' : '.png,.jpg,.jpeg,.bmp,.webp';
    design = null;
    $('ae-design-img').hidden = true;
  }

  function readFile() {
    var file = $('ae-file').files[0];
    design = null;
    if (!file) return;
    var reader = new FileReader();
    reader.onload = function () {
      if (kind() === 'vector') {
        var text = String(reader.result || '');
        if (text.toLowerCase().indexOf('<svg') < 0) { status('failed', file.name + ' is no SVG file.'); return; }
        design = { kind: 'vector', svg: text };
        showDesign(T.svgDataUrl(text));
      } else {
        var url = String(reader.result || '');
        if (!isImageDataUrl(url)) { status('failed', file.name + ' is no PNG, JPEG, WebP or BMP image.'); return; }
        design = { kind: 'raster', dataUrl: url };
        showDesign(url);
      }
    };
    reader.onerror = function () { status('failed', 'Could not read ' + file.name); };
    if (kind() === 'vector') reader.readAsText(file); else reader.readAsDataURL(file);
  }

  function showDesign(url) {
    var img = $('ae-design-img');
    img.src = url;
    img.hidden = false;
  }

  // text goes to the machine as an image of itself, drawn here
  function textImage(text, wMm, hMm) {
    var pxPerMm = 10;
    var canvas = document.createElement('canvas');
    canvas.width = Math.max(8, Math.round(wMm * pxPerMm));
    canvas.height = Math.max(8, Math.round(hMm * pxPerMm));
    var g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#000';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    var size = canvas.height * 0.8;
    g.font = 'bold ' + size + 'px sans-serif';
    while (size > 6 && g.measureText(text).width > canvas.width * 0.95) { size *= 0.9; g.font = 'bold ' + size + 'px sans-serif'; }
    g.fillText(text, canvas.width / 2, canvas.height / 2);
    return canvas.toDataURL('image/png');
  }

  function num(id) { var v = Number($(id).value); return isFinite(v) ? v : 0; }
  function numMm(id) { var v = T.readMm($(id)); return isFinite(v) ? v : 0; }

  function generate() {
    var w = numMm('ae-width'), h = numMm('ae-height'), feed = numMm('ae-feed');
    if (!(w > 0) || !(h > 0)) { status('failed', 'Give the design a width and a height.'); return; }
    var k = kind(), body = {
      template: { width_mm: w, height_mm: h },
      design_transform: { offset_x_mm: numMm('ae-offset-x'), offset_y_mm: numMm('ae-offset-y'), rotation_deg: num('ae-rotation') },
      settings: { engrave_power: num('ae-power'), laser_power: num('ae-power'), engrave_speed: feed,
                  engrave_vector_speed: feed, cut_speed: feed, raster_power: num('ae-power'), raster_speed: feed }
    };
    var layer = { enabled: true, width_mm: w, height_mm: h };
    if (k === 'text') {
      var text = $('ae-text').value.trim();
      if (!text) { status('failed', 'Enter the text to engrave.'); return; }
      layer.data_url = textImage(text, w, h);
      body.raster = layer;
      body.design_layers = ['raster'];
      body.design_type = 'raster';
    } else if (!design || design.kind !== k) {
      status('failed', k === 'vector' ? 'Choose an SVG file first.' : 'Choose an image first.');
      return;
    } else if (k === 'vector') {
      layer.svg_content = design.svg;
      body.vector = layer;
      body.design_layers = ['vector'];
      body.design_type = 'vector';
    } else {
      layer.data_url = design.dataUrl;
      body.raster = layer;
      body.design_layers = ['raster'];
      body.design_type = 'raster';
    }
    status('running', 'Generating the program for ' + instances.length + ' objects…');
    $('ae-generate').disabled = true;
    T.api('POST', '/api/autoengrave/generate', body).then(function (r) {
      var gcode = String(r.gcode || '');
      if (!gcode.trim()) throw new Error('The program came back empty.');
      var img = $('ae-preview-img');
      img.src = T.svgDataUrl(r.toolpath_svg || '');
      img.hidden = !r.toolpath_svg;
      // a program that burns nothing is not handed to the run: its warning says why
      if (r.nothing_to_run === true) {
        var why = String((Array.isArray(r.warnings) && r.warnings[0]) || 'Nothing to engrave.');
        $('ae-result-text').textContent = why;
        throw new Error(why);
      }
      return handOver(gcode, String(r.toolpath_svg || ''));
    }).then(function (name) {
      $('ae-result-text').textContent = name + ': ready to run above.';
      status('done', 'Program generated: select ' + name + ' and run it.');
    }).catch(function (e) { status('failed', e.message); }).then(buttons);
  }

  // the program joins the open project's programs (one auto-engrave program at a time), so
  // it is still there after a reload and can be queued
  function handOver(gcode, svg) {
    var name = 'Auto-engrave';
    return T.api('GET', '/api/gcode-result').catch(function () { return { sheets: [] }; }).then(function (cur) {
      var sheets = (Array.isArray(cur.sheets) ? cur.sheets : []).filter(function (s) { return s && typeof s === 'object' && !s._autoEngrave; });
      sheets.push({ name: name, gcode: gcode, toolpath_svg: svg, _autoEngrave: true });
      return T.api('POST', '/api/gcode-result', { sheets: sheets });
    }).then(function () {
      R.replaceProgram(name, gcode);
      return name;
    });
  }

  function init() {
    $('autoengrave-panel').hidden = false;
    var u = T.units();
    Array.prototype.forEach.call(document.querySelectorAll('#autoengrave-panel .unit'), function (s) { s.textContent = u; });
    Array.prototype.forEach.call(document.querySelectorAll('#autoengrave-panel .unit-feed'), function (s) { s.textContent = u + '/min'; });
    T.showMm($('ae-width'), 40);
    T.showMm($('ae-height'), 20);
    T.showMm($('ae-feed'), 1500);
    $('ae-photo').addEventListener('change', upload);
    $('ae-detect-markers').addEventListener('click', detectMarkers);
    $('ae-detect-objects').addEventListener('click', detectObjects);
    $('ae-kind').addEventListener('change', showKind);
    $('ae-file').addEventListener('change', readFile);
    $('ae-generate').addEventListener('click', generate);
    var canvas = $('ae-photo-canvas');
    canvas.addEventListener('mousedown', pointerDown);
    canvas.addEventListener('mousemove', pointerMove);
    canvas.addEventListener('mouseup', pointerUp);
    showKind();
    buttons();
    // the session is made on first use, not by every visit of this page
    var panel = $('autoengrave-panel'), loaded = false;
    panel.addEventListener('toggle', function () { if (panel.open && !loaded) { loaded = true; loadSession(); } });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init); else init();
})();
