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

  // ---- path data to subpaths of absolute segments ----
  // Each subpath: {start: [x, y], segs: [...], closed}; a segment is {t: 'L', p},
  // {t: 'C', c1, c2, p} (quadratics raised to cubics) or {t: 'A', rx, ry, phi, large, sweep, p}.
  function tokens(d) {
    return String(d || '').match(/[MmLlHhVvCcSsQqTtAaZz]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?/g) || [];
  }

  function pathSegments(d) {
    var tk = tokens(d), i = 0, cmd = null, out = [], sub = null;
    var x = 0, y = 0, sx = 0, sy = 0, cx = 0, cy = 0, prev = '';
    function num() { return Number(tk[i++]); }
    function isNum() { return i < tk.length && !/^[A-Za-z]$/.test(tk[i]); }
    function open() { if (!sub) { sub = { start: [x, y], segs: [], closed: false }; out.push(sub); } }
    while (i < tk.length) {
      if (/^[A-Za-z]$/.test(tk[i])) cmd = tk[i++];
      else if (!cmd) { i++; continue; }
      var rel = cmd === cmd.toLowerCase(), C = cmd.toUpperCase();
      if (C === 'Z') {
        if (sub) sub.closed = true;
        x = sx; y = sy; sub = null; prev = 'Z';
        continue;
      }
      if (!isNum()) { cmd = null; continue; }
      var ox = rel ? x : 0, oy = rel ? y : 0;
      switch (C) {
        case 'M':
          x = ox + num(); y = oy + num(); sx = x; sy = y;
          sub = null; open();
          cmd = rel ? 'l' : 'L';
          break;
        case 'L': open(); x = ox + num(); y = oy + num(); sub.segs.push({ t: 'L', p: [x, y] }); break;
        case 'H': open(); x = (rel ? x : 0) + num(); sub.segs.push({ t: 'L', p: [x, y] }); break;
        case 'V': open(); y = (rel ? y : 0) + num(); sub.segs.push({ t: 'L', p: [x, y] }); break;
        case 'C': case 'S': case 'Q': case 'T': {
          var x1, y1, x2, y2, ex, ey;
          if (C === 'C') { x1 = ox + num(); y1 = oy + num(); x2 = ox + num(); y2 = oy + num(); }
          else if (C === 'S') {
            x1 = /[CS]/.test(prev) ? 2 * x - cx : x; y1 = /[CS]/.test(prev) ? 2 * y - cy : y;
            x2 = ox + num(); y2 = oy + num();
          } else if (C === 'Q') { x1 = ox + num(); y1 = oy + num(); }
          else { x1 = /[QT]/.test(prev) ? 2 * x - cx : x; y1 = /[QT]/.test(prev) ? 2 * y - cy : y; }
          ex = ox + num(); ey = oy + num();
          open();
          if (C === 'C' || C === 'S') {
            sub.segs.push({ t: 'C', c1: [x1, y1], c2: [x2, y2], p: [ex, ey] });
            cx = x2; cy = y2;
          } else {
            sub.segs.push({ t: 'C', c1: [x + 2 / 3 * (x1 - x), y + 2 / 3 * (y1 - y)],
                            c2: [ex + 2 / 3 * (x1 - ex), ey + 2 / 3 * (y1 - ey)], p: [ex, ey] });
            cx = x1; cy = y1;
          }
          x = ex; y = ey;
          break;
        }
        case 'A': {
          var rx = Math.abs(num()), ry = Math.abs(num()), phi = num() * Math.PI / 180;
          var large = num() !== 0, sweep = num() !== 0;
          var ax = ox + num(), ay = oy + num();
          open();
          sub.segs.push(rx && ry ? { t: 'A', rx: rx, ry: ry, phi: phi, large: large, sweep: sweep, p: [ax, ay] } : { t: 'L', p: [ax, ay] });
          x = ax; y = ay;
          break;
        }
      }
      if (C !== 'M') prev = C;
    }
    return out;
  }

  // The largest stretch of the linear part of m applied to the columns (a b) and (c d).
  function stretch(m, a, b, c, d) {
    var p = m[0] * a + m[2] * b, q = m[1] * a + m[3] * b, r = m[0] * c + m[2] * d, t = m[1] * c + m[3] * d;
    var sum = p * p + q * q + r * r + t * t, det = p * t - q * r;
    return Math.sqrt((sum + Math.sqrt(Math.max(0, sum * sum - 4 * det * det))) / 2);
  }
  function scaleOf(m) { return stretch(m, 1, 0, 0, 1); }

  // The arc in centre form: centre, radii (enlarged when too small for the chord), start
  // angle and sweep.
  function arcCentre(x1, y1, a) {
    var rx = a.rx, ry = a.ry, c = Math.cos(a.phi), s = Math.sin(a.phi);
    var dx = (x1 - a.p[0]) / 2, dy = (y1 - a.p[1]) / 2;
    var xp = c * dx + s * dy, yp = -s * dx + c * dy;
    var lam = xp * xp / (rx * rx) + yp * yp / (ry * ry);
    if (lam > 1) { rx *= Math.sqrt(lam); ry *= Math.sqrt(lam); }
    var num = rx * rx * ry * ry - rx * rx * yp * yp - ry * ry * xp * xp;
    var den = rx * rx * yp * yp + ry * ry * xp * xp;
    var co = den > 0 ? Math.sqrt(Math.max(0, num / den)) * (a.large === a.sweep ? -1 : 1) : 0;
    var cxp = co * rx * yp / ry, cyp = -co * ry * xp / rx;
    var ang = function (ux, uy, vx, vy) { return Math.atan2(ux * vy - uy * vx, ux * vx + uy * vy); };
    var t1 = ang(1, 0, (xp - cxp) / rx, (yp - cyp) / ry);
    var dt = ang((xp - cxp) / rx, (yp - cyp) / ry, (-xp - cxp) / rx, (-yp - cyp) / ry);
    if (!a.sweep && dt > 0) dt -= 2 * Math.PI;
    if (a.sweep && dt < 0) dt += 2 * Math.PI;
    return { cx: c * cxp - s * cyp + (x1 + a.p[0]) / 2, cy: s * cxp + c * cyp + (y1 + a.p[1]) / 2,
             rx: rx, ry: ry, c: c, s: s, t1: t1, dt: dt };
  }

  // Subpaths as polylines mapped by m, each point within tol (in m's target units) of the
  // true curve: cubics are split until their control points lie within tol of the chord,
  // arcs take as many steps as the largest radius after m needs. `budget` bounds the points.
  function flatten(subpaths, m, tol, budget) {
    var left = budget || 400000;
    function push(pts, q) {
      if (--left < 0) throw new Error('Drawing has too many points');
      pts.push(q);
    }
    function near(p, a, b) {
      var dx = b[0] - a[0], dy = b[1] - a[1], l = Math.sqrt(dx * dx + dy * dy);
      if (l < 1e-12) return Math.hypot(p[0] - a[0], p[1] - a[1]);
      return Math.abs((p[0] - a[0]) * dy - (p[1] - a[1]) * dx) / l;
    }
    function cubic(pts, a, b, c, d) {
      var stack = [[a, b, c, d, 0]];
      while (stack.length) {
        var k = stack.pop(), p0 = k[0], p1 = k[1], p2 = k[2], p3 = k[3];
        // a piece that returns to its start is split at least once
        var closedPiece = Math.hypot(p3[0] - p0[0], p3[1] - p0[1]) < tol && k[4] < 2;
        if (k[4] >= 30 || (!closedPiece && near(p1, p0, p3) <= tol && near(p2, p0, p3) <= tol)) { push(pts, p3); continue; }
        var mid = function (u, v) { return [(u[0] + v[0]) / 2, (u[1] + v[1]) / 2]; };
        var m01 = mid(p0, p1), m12 = mid(p1, p2), m23 = mid(p2, p3), m012 = mid(m01, m12), m123 = mid(m12, m23), mm = mid(m012, m123);
        stack.push([mm, m123, m23, p3, k[4] + 1], [p0, m01, m012, mm, k[4] + 1]);
      }
    }
    return subpaths.map(function (sp) {
      var pts = [], at = sp.start;
      push(pts, apply(m, at[0], at[1]));
      sp.segs.forEach(function (g) {
        if (g.t === 'L') push(pts, apply(m, g.p[0], g.p[1]));
        else if (g.t === 'C') cubic(pts, apply(m, at[0], at[1]), apply(m, g.c1[0], g.c1[1]), apply(m, g.c2[0], g.c2[1]), apply(m, g.p[0], g.p[1]));
        else if (Math.abs(g.p[0] - at[0]) > 0 || Math.abs(g.p[1] - at[1]) > 0) {
          var e = arcCentre(at[0], at[1], g);
          var R = stretch(m, e.rx * e.c, e.rx * e.s, -e.ry * e.s, e.ry * e.c);
          var step = tol < R ? 2 * Math.acos(1 - tol / R) : Math.PI / 2;
          var n = Math.max(1, Math.ceil(Math.abs(e.dt) / Math.min(step, Math.PI / 2)));
          for (var k = 1; k < n; k++) {
            var t = e.t1 + e.dt * k / n, u = e.rx * Math.cos(t), v = e.ry * Math.sin(t);
            push(pts, apply(m, e.cx + u * e.c - v * e.s, e.cy + u * e.s + v * e.c));
          }
          push(pts, apply(m, g.p[0], g.p[1]));
        }
        at = g.p;
      });
      return { pts: pts, closed: sp.closed };
    });
  }

  // Path data to rings (each subpath one ring of [x, y] points), within tol of the curves.
  function pathRings(d, tol) {
    return flatten(pathSegments(d), ID, tol || 0.05).map(function (l) { return l.pts; })
      .filter(function (r) { return r.length >= 3; });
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
    return linesToD(rings.map(function (r) { return { pts: r, closed: true }; }));
  }
  // Polylines of flatten() as path data, open ones left open.
  function linesToD(lines) {
    return lines.filter(function (l) { return l.pts.length; }).map(function (l) {
      return 'M ' + l.pts.map(function (p) { return fmt(p[0]) + ' ' + fmt(p[1]); }).join(' L ') + (l.closed ? ' Z' : '');
    }).join(' ');
  }

  window.SvgGeometry = { parseTransform: parseTransform, mul: mul, apply: apply, pathSegments: pathSegments,
    flatten: flatten, scaleOf: scaleOf, pathRings: pathRings, elementRings: elementRings, ctm: ctm,
    transformRings: transformRings, bounds: bounds, ringsToD: ringsToD, linesToD: linesToD, fmt: fmt };
})();
