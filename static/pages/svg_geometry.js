// SVG geometry for the nest page: path data and basic shapes to point rings, transforms.
(function () {
  'use strict';

  // ---- affine matrices [a b c d e f] as in matrix(a b c d e f) ----
  function mul(m, n) {
    return [m[0] * n[0] + m[2] * n[1], m[1] * n[0] + m[3] * n[1],
            m[0] * n[2] + m[2] * n[3], m[1] * n[2] + m[3] * n[3],
            m[0] * n[4] + m[2] * n[5] + m[4], m[1] * n[4] + m[3] * n[5] + m[5]];
  }
  var ID = [1, 0, 0, 1, 0, 0];
  function apply(m, x, y) { return [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]]; }

  function parseTransform(text) {
    var m = ID.slice();
    if (!text) return m;
    var re = /(matrix|translate|scale|rotate|skewX|skewY)\s*\(([^)]*)\)/g, g;
    while ((g = re.exec(text))) {
      var a = (g[2].match(/[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || []).map(Number);
      var t;
      switch (g[1]) {
        case 'matrix': t = a.length === 6 ? a : ID; break;
        case 'translate': t = [1, 0, 0, 1, a[0] || 0, a[1] || 0]; break;
        case 'scale': t = [a[0] === undefined ? 1 : a[0], 0, 0, a.length > 1 ? a[1] : (a[0] === undefined ? 1 : a[0]), 0, 0]; break;
        case 'rotate': {
          var r = (a[0] || 0) * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
          t = [c, s, -s, c, 0, 0];
          if (a.length >= 3) t = mul(mul([1, 0, 0, 1, a[1], a[2]], t), [1, 0, 0, 1, -a[1], -a[2]]);
          break;
        }
        case 'skewX': t = [1, 0, Math.tan((a[0] || 0) * Math.PI / 180), 1, 0, 0]; break;
        default: t = [1, Math.tan((a[0] || 0) * Math.PI / 180), 0, 1, 0, 0];
      }
      m = mul(m, t);
    }
    return m;
  }

  // ---- path data to rings (each subpath one ring of [x, y] points) ----
  var SEG = 16;          // points per curve segment
  function tokens(d) {
    return String(d || '').match(/[MmLlHhVvCcSsQqTtAaZz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
  }

  function pathRings(d, limit) {
    var tk = tokens(d), i = 0, cmd = null, rings = [], ring = null;
    var x = 0, y = 0, sx = 0, sy = 0, cx = 0, cy = 0, prev = '';
    var budget = limit || 200000;
    function num() { return Number(tk[i++]); }
    function isNum() { return i < tk.length && !/^[A-Za-z]$/.test(tk[i]); }
    function push(px, py) {
      if (!ring) { ring = []; rings.push(ring); }
      if (--budget < 0) throw new Error('Drawing has too many points');
      ring.push([px, py]);
    }
    while (i < tk.length) {
      if (/^[A-Za-z]$/.test(tk[i])) cmd = tk[i++];
      else if (!cmd) { i++; continue; }
      var rel = cmd === cmd.toLowerCase(), C = cmd.toUpperCase();
      if (C === 'Z') {
        x = sx; y = sy; ring = null; prev = 'Z';
        continue;
      }
      if (!isNum()) { cmd = null; continue; }
      var ox = rel ? x : 0, oy = rel ? y : 0, k, n;
      switch (C) {
        case 'M':
          x = ox + num(); y = oy + num(); sx = x; sy = y;
          ring = null; push(x, y);
          cmd = rel ? 'l' : 'L';
          break;
        case 'L': x = ox + num(); y = oy + num(); push(x, y); break;
        case 'H': x = (rel ? x : 0) + num(); push(x, y); break;
        case 'V': y = (rel ? y : 0) + num(); push(x, y); break;
        case 'C': case 'S': case 'Q': case 'T': {
          var x1, y1, x2, y2, ex, ey;
          if (C === 'C') { x1 = ox + num(); y1 = oy + num(); x2 = ox + num(); y2 = oy + num(); }
          else if (C === 'S') {
            x1 = /[CS]/.test(prev) ? 2 * x - cx : x; y1 = /[CS]/.test(prev) ? 2 * y - cy : y;
            x2 = ox + num(); y2 = oy + num();
          } else if (C === 'Q') { x1 = ox + num(); y1 = oy + num(); }
          else { x1 = /[QT]/.test(prev) ? 2 * x - cx : x; y1 = /[QT]/.test(prev) ? 2 * y - cy : y; }
          ex = ox + num(); ey = oy + num();
          if (!ring) push(x, y);
          for (k = 1; k <= SEG; k++) {
            var t = k / SEG, u = 1 - t;
            if (C === 'C' || C === 'S')
              push(u * u * u * x + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * ex,
                   u * u * u * y + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * ey);
            else push(u * u * x + 2 * u * t * x1 + t * t * ex, u * u * y + 2 * u * t * y1 + t * t * ey);
          }
          if (C === 'C' || C === 'S') { cx = x2; cy = y2; } else { cx = x1; cy = y1; }
          x = ex; y = ey;
          break;
        }
        case 'A': {
          var rx = Math.abs(num()), ry = Math.abs(num()), rot = num() * Math.PI / 180;
          var large = num() !== 0, sweep = num() !== 0;
          var ax = ox + num(), ay = oy + num();
          if (!ring) push(x, y);
          arcPoints(x, y, rx, ry, rot, large, sweep, ax, ay).forEach(function (p) { push(p[0], p[1]); });
          x = ax; y = ay;
          break;
        }
      }
      if (C !== 'M') prev = C;
    }
    return rings.filter(function (r) { return r.length >= 3; });
  }

  function arcPoints(x1, y1, rx, ry, phi, large, sweep, x2, y2) {
    if (!rx || !ry) return [[x2, y2]];
    var c = Math.cos(phi), s = Math.sin(phi);
    var dx = (x1 - x2) / 2, dy = (y1 - y2) / 2;
    var xp = c * dx + s * dy, yp = -s * dx + c * dy;
    var lam = xp * xp / (rx * rx) + yp * yp / (ry * ry);
    if (lam > 1) { rx *= Math.sqrt(lam); ry *= Math.sqrt(lam); }
    var num = rx * rx * ry * ry - rx * rx * yp * yp - ry * ry * xp * xp;
    var den = rx * rx * yp * yp + ry * ry * xp * xp;
    var co = Math.sqrt(Math.max(0, num / den)) * (large === sweep ? -1 : 1);
    var cxp = co * rx * yp / ry, cyp = -co * ry * xp / rx;
    var cxx = c * cxp - s * cyp + (x1 + x2) / 2, cyy = s * cxp + c * cyp + (y1 + y2) / 2;
    function ang(ux, uy, vx, vy) {
      var a = Math.atan2(ux * vy - uy * vx, ux * vx + uy * vy);
      return a;
    }
    var t1 = ang(1, 0, (xp - cxp) / rx, (yp - cyp) / ry);
    var dt = ang((xp - cxp) / rx, (yp - cyp) / ry, (-xp - cxp) / rx, (-yp - cyp) / ry);
    if (!sweep && dt > 0) dt -= 2 * Math.PI;
    if (sweep && dt < 0) dt += 2 * Math.PI;
    var n = Math.max(4, Math.ceil(Math.abs(dt) / (Math.PI / 16))), out = [];
    for (var k = 1; k <= n; k++) {
      var t = t1 + dt * k / n;
      out.push([cxx + rx * Math.cos(t) * c - ry * Math.sin(t) * s, cyy + rx * Math.cos(t) * s + ry * Math.sin(t) * c]);
    }
    return out;
  }

  // Rings of one element (path, rect, circle, ellipse, polygon, polyline, line ignored).
  function elementRings(node) {
    var tag = node.localName, n = function (a) { return Number(node.getAttribute(a)) || 0; };
    if (tag === 'path') return pathRings(node.getAttribute('d'));
    if (tag === 'rect') {
      var x = n('x'), y = n('y'), w = n('width'), h = n('height');
      return w > 0 && h > 0 ? [[[x, y], [x + w, y], [x + w, y + h], [x, y + h]]] : [];
    }
    if (tag === 'circle' || tag === 'ellipse') {
      var cx = n('cx'), cy = n('cy'), rx = tag === 'circle' ? n('r') : n('rx'), ry = tag === 'circle' ? n('r') : n('ry');
      if (!(rx > 0 && ry > 0)) return [];
      var ring = [];
      for (var k = 0; k < 48; k++) ring.push([cx + rx * Math.cos(k * Math.PI / 24), cy + ry * Math.sin(k * Math.PI / 24)]);
      return [ring];
    }
    if (tag === 'polygon' || tag === 'polyline') {
      var v = (node.getAttribute('points') || '').match(/[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
      var pts = [];
      for (var i = 0; i + 1 < v.length; i += 2) pts.push([Number(v[i]), Number(v[i + 1])]);
      return pts.length >= 3 ? [pts] : [];
    }
    return [];
  }

  // The element's transform and its ancestors' up to (not including) stop.
  function ctm(node, stop) {
    var chain = [];
    for (var p = node; p && p !== stop && p.nodeType === 1; p = p.parentNode) chain.unshift(p.getAttribute('transform'));
    return chain.reduce(function (m, t) { return mul(m, parseTransform(t)); }, ID.slice());
  }

  function transformRings(rings, m) {
    return rings.map(function (r) { return r.map(function (p) { return apply(m, p[0], p[1]); }); });
  }

  function bounds(rings) {
    var b = { minX: Infinity, minY: Infinity, maxX: -Infinity, maxY: -Infinity };
    rings.forEach(function (r) { r.forEach(function (p) {
      if (p[0] < b.minX) b.minX = p[0]; if (p[1] < b.minY) b.minY = p[1];
      if (p[0] > b.maxX) b.maxX = p[0]; if (p[1] > b.maxY) b.maxY = p[1];
    }); });
    return b;
  }

  function fmt(v) { return String(Math.round(v * 10000) / 10000); }
  function ringsToD(rings) {
    return rings.map(function (r) {
      return 'M ' + r.map(function (p) { return fmt(p[0]) + ' ' + fmt(p[1]); }).join(' L ') + ' Z';
    }).join(' ');
  }

  window.SvgGeometry = { parseTransform: parseTransform, mul: mul, apply: apply, pathRings: pathRings,
    elementRings: elementRings, ctm: ctm, transformRings: transformRings, bounds: bounds, ringsToD: ringsToD, fmt: fmt };
})();
