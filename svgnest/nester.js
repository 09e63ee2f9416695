// A general polygon nester: parts (polygons with holes, quantities, allowed rotations) are
// placed on sheets (rectangles or polygons with holes) keeping a spacing between parts and
// a border inside each sheet. It knows nothing of the application: plain data in, placements out.
//
// Each part is grown by half the spacing, then simplified to few vertices in a way that only
// ever adds material (the simplified outline contains the grown one), so two simplified
// outlines that do not overlap keep the true outlines at least the spacing apart. No-fit
// polygons of the simplified outlines (Minkowski sums, Clipper) are cached per pair of part
// and rotation; a turned pair reuses the unturned one. Parts are placed one after another at
// the vertex of their free region that keeps the sheet's used length shortest and pulls the
// part towards the sheet's start corner; the search permutes the order (and pins rotations)
// and decodes each candidate with that same placement.
//
// Runs in Node (require) and in a browser or Web Worker (ClipperLib loaded first).
(function (root, factory) {
  if (typeof module === 'object' && module.exports) {
    module.exports = factory(require('clipper-lib'));
  } else {
    root.Nester = factory(root.ClipperLib);
  }
})(typeof self !== 'undefined' ? self : this, function (ClipperLib) {
  'use strict';

  var C = ClipperLib.Clipper;
  var PT = ClipperLib.PolyType, CT = ClipperLib.ClipType, PFT = ClipperLib.PolyFillType;
  var JT = ClipperLib.JoinType, ET = ClipperLib.EndType;
  // Clipper's fast integer path ends at 4.7e7; coordinates of sums stay below half of it
  var MAX_INT = 2e7;
  // outlines with more vertices than this are simplified
  var SIMPLIFY_ABOVE = 48, VERTEX_BUDGET = 96;
  var SCORE_X = 0.1, SCORE_Y = 0.01;
  // cracks narrower than twice this many units are closed in no-fit polygons
  var CRACK = 4;
  // half the width of the band a part's open marks occupy, in drawing units
  var MARK_HALF_WIDTH = 0.05;

  // ---- small geometry ----------------------------------------------------------------

  function readRing(ring, scale) {
    var out = [];
    for (var i = 0; i < ring.length; i++) {
      var p = ring[i];
      var x = Array.isArray(p) ? p[0] : p && p.x, y = Array.isArray(p) ? p[1] : p && p.y;
      if (typeof x !== 'number' || typeof y !== 'number' || !isFinite(x) || !isFinite(y))
        throw new Error('Polygon point is not a finite number');
      out.push({ X: Math.round(x * scale), Y: Math.round(y * scale) });
    }
    return out;
  }

  function bounds(paths) {
    var b = { minX: Infinity, minY: Infinity, maxX: -Infinity, maxY: -Infinity };
    for (var i = 0; i < paths.length; i++)
      for (var j = 0; j < paths[i].length; j++) {
        var p = paths[i][j];
        if (p.X < b.minX) b.minX = p.X;
        if (p.Y < b.minY) b.minY = p.Y;
        if (p.X > b.maxX) b.maxX = p.X;
        if (p.Y > b.maxY) b.maxY = p.Y;
      }
    return b;
  }

  function translate(paths, dx, dy) {
    return paths.map(function (ring) {
      return ring.map(function (p) { return { X: p.X + dx, Y: p.Y + dy }; });
    });
  }

  function quarter(deg) { var q = ((deg % 360) + 360) % 360; return q % 90 === 0 ? q / 90 : -1; }

  // rotation as in SVG's rotate(deg): x' = x cos - y sin, y' = x sin + y cos (exact for 90s)
  function rotatePoint(p, deg) {
    var q = quarter(deg);
    if (q === 0) return { X: p.X, Y: p.Y };
    if (q === 1) return { X: -p.Y, Y: p.X };
    if (q === 2) return { X: -p.X, Y: -p.Y };
    if (q === 3) return { X: p.Y, Y: -p.X };
    var r = deg * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
    return { X: Math.round(p.X * c - p.Y * s), Y: Math.round(p.X * s + p.Y * c) };
  }

  function rotate(paths, deg) {
    return paths.map(function (ring) { return ring.map(function (p) { return rotatePoint(p, deg); }); });
  }

  function negate(ring) {
    return ring.map(function (p) { return { X: -p.X, Y: -p.Y }; });
  }

  function clip(subject, clipPaths, type, subjFill, clipFill) {
    var c = new C();
    c.AddPaths(subject, PT.ptSubject, true);
    if (clipPaths && clipPaths.length) c.AddPaths(clipPaths, PT.ptClip, true);
    var out = new ClipperLib.Paths();
    c.Execute(type, out, subjFill === undefined ? PFT.pftNonZero : subjFill, clipFill === undefined ? PFT.pftNonZero : clipFill);
    return out;
  }

  // Miter joins unless asked otherwise: the grown outline holds the round one (a miter
  // corner reaches further out).
  function offset(paths, delta, join) {
    var o = new ClipperLib.ClipperOffset(2, 0.25);
    o.AddPaths(paths, join === undefined ? JT.jtMiter : join, ET.etClosedPolygon);
    var out = new ClipperLib.Paths();
    o.Execute(out, delta);
    return out;
  }

  function area(paths) {
    var a = 0;
    for (var i = 0; i < paths.length; i++) a += C.Area(paths[i]);
    return a;
  }

  function vertexCount(paths) {
    var n = 0;
    for (var i = 0; i < paths.length; i++) n += paths[i].length;
    return n;
  }

  function segDist2(p, a, b) {
    var dx = b.X - a.X, dy = b.Y - a.Y, l = dx * dx + dy * dy;
    var t = l > 0 ? ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / l : 0;
    if (t < 0) t = 0; else if (t > 1) t = 1;
    var ex = a.X + t * dx - p.X, ey = a.Y + t * dy - p.Y;
    return ex * ex + ey * ey;
  }

  // Douglas-Peucker on a closed ring with the distance to the segment (not the line), so every
  // point of the ring is within eps of the simplified ring. No recursion.
  function simplifyRing(ring, eps) {
    var n = ring.length;
    if (n <= 4) return ring.slice();
    var far = 0, fd = -1;
    for (var i = 1; i < n; i++) {
      var dx = ring[i].X - ring[0].X, dy = ring[i].Y - ring[0].Y, d = dx * dx + dy * dy;
      if (d > fd) { fd = d; far = i; }
    }
    var keep = new Uint8Array(n + 1), e2 = eps * eps;
    keep[0] = keep[far] = keep[n] = 1;
    var stack = [0, far, far, n];
    while (stack.length) {
      var hi = stack.pop(), lo = stack.pop();
      var a = ring[lo], b = ring[hi % n], best = -1, bi = -1;
      for (var k = lo + 1; k < hi; k++) {
        var dd = segDist2(ring[k], a, b);
        if (dd > best) { best = dd; bi = k; }
      }
      if (bi >= 0 && best > e2) { keep[bi] = 1; stack.push(lo, bi, bi, hi); }
    }
    var out = [];
    for (var j = 0; j < n; j++) if (keep[j]) out.push(ring[j]);
    return out;
  }

  // The collision outline of a part: grown by `grow`, then reduced to at most about
  // VERTEX_BUDGET vertices on the outer ring while containing the grown outline: the
  // Douglas-Peucker result lies within eps of it, so growing that by eps covers it. The
  // grown outline comes back too: it gives each shape its origin and size.
  function collisionOutline(solid, grow, baseEps, maxEps) {
    var grown = grow > 0 ? offset(solid, grow) : solid;
    if (vertexCount(grown) <= SIMPLIFY_ABOVE) return { outline: grown, grown: grown };
    var eps = baseEps, simple, boxes;
    for (;;) {
      simple = []; boxes = [];
      grown.forEach(function (r) {
        var sr = simplifyRing(r, eps);
        if (sr.length >= 3 && C.Area(sr) !== 0) simple.push(sr);
        else if (C.Orientation(r)) boxes.push(boxAround(r));  // a thin island: its box holds it as it is
        // a thin hole collapses: filling it only adds material
      });
      var outer = 0;
      simple.forEach(function (r) { if (C.Orientation(r)) outer = Math.max(outer, r.length); });
      if (outer <= VERTEX_BUDGET || eps >= maxEps) break;
      eps = Math.min(maxEps, eps * 2);
    }
    simple = clip(simple, null, CT.ctUnion, PFT.pftNonZero);
    var out = simple.length ? offset(simple, Math.ceil(eps) + 2) : [];
    if (boxes.length) out = clip(out, boxes, CT.ctUnion, PFT.pftNonZero, PFT.pftNonZero);
    out = C.CleanPolygons(out, 1);
    return { outline: out.length ? out : grown, grown: grown };
  }

  // The smallest box around a ring (one side along an edge of its hull), a unit wider on
  // every side so the rounded corners still hold the ring however thin it is.
  function boxAround(ring) {
    var pts = ring.slice().sort(function (p, q) { return p.X - q.X || p.Y - q.Y; }), hull = [];
    var turn = function (o, p, q) { return (p.X - o.X) * (q.Y - o.Y) - (p.Y - o.Y) * (q.X - o.X); };
    [pts, pts.slice().reverse()].forEach(function (side) {
      var start = hull.length;
      side.forEach(function (p) {
        while (hull.length >= start + 2 && turn(hull[hull.length - 2], hull[hull.length - 1], p) <= 0) hull.pop();
        hull.push(p);
      });
      hull.pop();
    });
    if (!hull.length) hull = [ring[0]];
    var best = null;
    for (var i = 0; i < hull.length; i++) {
      var a = hull[i], c = hull[(i + 1) % hull.length], len = Math.hypot(c.X - a.X, c.Y - a.Y);
      var ux = len > 0 ? (c.X - a.X) / len : 1, uy = len > 0 ? (c.Y - a.Y) / len : 0;
      var s0 = Infinity, s1 = -Infinity, t0 = Infinity, t1 = -Infinity;
      for (var k = 0; k < hull.length; k++) {
        var dx = hull[k].X - a.X, dy = hull[k].Y - a.Y, s = dx * ux + dy * uy, t = dy * ux - dx * uy;
        if (s < s0) s0 = s; if (s > s1) s1 = s; if (t < t0) t0 = t; if (t > t1) t1 = t;
      }
      var size = (s1 - s0 + 2) * (t1 - t0 + 2);
      if (!best || size < best.size) best = { size: size, a: a, ux: ux, uy: uy, s0: s0 - 1, s1: s1 + 1, t0: t0 - 1, t1: t1 + 1 };
    }
    var corner = function (s, t) {
      return { X: Math.round(best.a.X + s * best.ux - t * best.uy), Y: Math.round(best.a.Y + s * best.uy + t * best.ux) };
    };
    var box = [corner(best.s0, best.t0), corner(best.s1, best.t0), corner(best.s1, best.t1), corner(best.s0, best.t1)];
    return C.Orientation(box) ? box : box.reverse();
  }

  // ---- seeded random numbers -----------------------------------------------------------

  function rng(seed) {
    var a = (seed >>> 0) || 0x9e3779b9;
    return function () {
      a = (a + 0x6d2b79f5) >>> 0;
      var t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // ---- problem preparation -------------------------------------------------------------

  // One drawing unit as integers: 1000 unless the drawing is too large for that.
  function pickScale(input) {
    var m = 1;
    function look(rings) {
      (rings || []).forEach(function (r) {
        (Array.isArray(r) ? r : []).forEach(function (p) {
          var x = Array.isArray(p) ? p[0] : p && p.x, y = Array.isArray(p) ? p[1] : p && p.y;
          if (isFinite(x)) m = Math.max(m, Math.abs(x));
          if (isFinite(y)) m = Math.max(m, Math.abs(y));
        });
      });
    }
    input.parts.forEach(function (p) {
      if (!p) return;
      look(p.polygons);
      if (Array.isArray(p.marks)) look(p.marks.map(function (m) { return m && Array.isArray(m.points) ? m.points : []; }));
    });
    input.sheets.forEach(function (s) {
      if (!s) return;
      if (Array.isArray(s.polygons)) look(s.polygons);
      if (isFinite(s.width)) m = Math.max(m, Math.abs(s.width));
      if (isFinite(s.height)) m = Math.max(m, Math.abs(s.height));
    });
    var scale = 1000;
    while (scale > 1e-3 && m * 2 * scale > MAX_INT) scale /= 10;
    return scale;
  }

  // What a part's marks (lines it draws beside or inside its outline, such as engravings)
  // occupy, in the part's frame: a closed line its area, an open one a thin band along it, so
  // the spacing keeps other parts and the sheet's edge off them too.
  function markArea(marks, scale, b) {
    if (!Array.isArray(marks) || !marks.length) return [];
    var closed = [], open = [];
    marks.forEach(function (m) {
      var pts = m && Array.isArray(m.points) ? m.points : [];
      var line = readRing(pts, scale).map(function (p) { return { X: p.X - b.minX, Y: p.Y - b.minY }; });
      if (!line.length) return;
      var first = line[0], last = line[line.length - 1];
      var shut = line.length >= 3 && (m.closed || (first.X === last.X && first.Y === last.Y));
      if (shut && C.Area(line) !== 0) closed.push(line);
      open.push(line);
    });
    var o = new ClipperLib.ClipperOffset(2, 0.25);
    o.AddPaths(open, JT.jtMiter, ET.etOpenSquare);
    var band = new ClipperLib.Paths();
    o.Execute(band, Math.max(1, Math.round(MARK_HALF_WIDTH * scale)));
    return closed.length ? clip(band, closed, CT.ctUnion, PFT.pftNonZero, PFT.pftNonZero) : band;
  }

  function prepareParts(parts, spacing, scale) {
    return parts.map(function (part, index) {
      if (!part || !Array.isArray(part.polygons) || part.polygons.length === 0)
        throw new Error('Part ' + index + ' has no polygons');
      var rings = part.polygons.map(function (r) { return readRing(Array.isArray(r) ? r : [], scale); })
        .filter(function (r) { return r.length >= 3; });
      if (rings.length === 0) throw new Error('Part ' + index + ' has no polygons');
      var b = bounds(rings);
      rings = translate(rings, -b.minX, -b.minY);  // the part's extents corner is its origin
      var solid = clip(rings, null, CT.ctUnion, PFT.pftEvenOdd);
      if (!solid.length) throw new Error('Part ' + index + ' has no area');
      var cutArea = area(solid);
      var marks = markArea(part.marks, scale, b);
      if (marks.length) solid = clip(solid, marks, CT.ctUnion, PFT.pftNonZero, PFT.pftNonZero);
      var diag = Math.sqrt((b.maxX - b.minX) * (b.maxX - b.minX) + (b.maxY - b.minY) * (b.maxY - b.minY));
      var prepared = collisionOutline(solid, spacing / 2 * scale, Math.max(2, diag * 2e-3), Math.max(4, diag * 8e-3));
      var outline = prepared.outline;
      var rotations = Array.isArray(part.rotations) && part.rotations.length ? part.rotations.map(Number) : [0];
      rotations = rotations.filter(function (r) { return isFinite(r); });
      if (!rotations.length) rotations = [0];
      var shapes = rotations.map(function (deg, k) {
        var rp = rotate(outline, deg);
        // origin and size of the grown outline: a part reaches the sheet's edge as closely as
        // its spacing allows, whatever simplification added around it
        var rb = bounds(rotate(prepared.grown, deg));
        var tb = bounds(rotate(solid, deg));
        return {
          rotation: deg,
          paths: translate(rp, -rb.minX, -rb.minY),
          width: rb.maxX - rb.minX,
          height: rb.maxY - rb.minY,
          // where the true outline's far corner lies relative to the shape's origin
          trueMaxX: tb.maxX - rb.minX,
          shift: { X: -rb.minX, Y: -rb.minY },
          part: index,
          index: k,
          key: index + '@' + k
        };
      });
      var seen = {}, distinct = [];
      shapes.forEach(function (sh, k) {
        var sig = sh.paths.map(function (r) {
          return r.map(function (p) { return p.X + ',' + p.Y; }).sort().join(';');
        }).sort().join('|');
        if (!seen[sig]) { seen[sig] = true; distinct.push(k); }
      });
      return {
        id: part.id !== undefined ? part.id : index,
        index: index,
        distinct: distinct,
        quantity: Math.max(0, Math.floor(Number(part.quantity === undefined ? 1 : part.quantity)) || 0),
        area: cutArea,
        vertices: vertexCount(outline),
        shapes: shapes
      };
    });
  }

  // Holes that no shape of any part could enter are filled: they only cost work.
  function dropSmallHoles(parts) {
    var dims = [];
    parts.forEach(function (p) {
      if (p.quantity > 0) p.shapes.forEach(function (s) { dims.push([s.width, s.height]); });
    });
    parts.forEach(function (p) {
      p.shapes.forEach(function (s) {
        s.paths = s.paths.filter(function (r) {
          if (C.Orientation(r)) return true;
          var hb = bounds([r]), w = hb.maxX - hb.minX, h = hb.maxY - hb.minY;
          return dims.some(function (d) { return d[0] <= w && d[1] <= h; });
        });
        s.holes = s.paths.some(function (r) { return !C.Orientation(r); });
      });
    });
  }

  function prepareSheets(sheets, border, spacing, scale) {
    return sheets.map(function (sheet, index) {
      var rings, rect = false;
      if (sheet && Array.isArray(sheet.polygons)) {
        rings = sheet.polygons.map(function (r) { return readRing(Array.isArray(r) ? r : [], scale); })
          .filter(function (r) { return r.length >= 3; });
      } else if (sheet && isFinite(sheet.width) && isFinite(sheet.height) && sheet.width > 0 && sheet.height > 0) {
        var w = Math.round(sheet.width * scale), h = Math.round(sheet.height * scale);
        rings = [[{ X: 0, Y: 0 }, { X: w, Y: 0 }, { X: w, Y: h }, { X: 0, Y: h }]];
        rect = true;
      } else {
        throw new Error('Sheet ' + index + ' needs width and height or polygons');
      }
      var region = clip(rings, null, CT.ctUnion, PFT.pftEvenOdd);
      var sheetArea = area(region), grow = spacing / 2 * scale, inset = border * scale;
      var usable, b;
      if (rect) {
        // closed form: the grown outline's box may reach past the border by the half spacing
        b = bounds(region);
        usable = [[{ X: b.minX + inset - grow, Y: b.minY + inset - grow }, { X: b.maxX - inset + grow, Y: b.minY + inset - grow },
                   { X: b.maxX - inset + grow, Y: b.maxY - inset + grow }, { X: b.minX + inset - grow, Y: b.maxY - inset + grow }]];
      } else {
        // a grown outline inside the sheet shrunk by (border - half spacing) keeps the true one
        // inside the border; when the border is the smaller, the sheet itself is the limit
        usable = inset > grow ? offset(region, -(inset - grow)) : region;
      }
      var count = sheet.count === undefined ? 1 : Number(sheet.count);
      if (!(count >= 0)) count = 0;
      b = bounds(usable);
      return { id: sheet.id !== undefined ? sheet.id : index, index: index, paths: usable, bounds: b,
               rect: rect, area: sheetArea, count: count, width: b.maxX - b.minX,
               origin: bounds(region).minX };
    });
  }

  // ---- no-fit and inner-fit polygons ----------------------------------------------------

  function orient(r) { return C.Orientation(r) ? r : r.slice().reverse(); }

  // Positions of B's origin where B lies inside the region (positive rings and holes).
  function innerFit(regionPaths, B) {
    var outerB = B.paths.filter(function (r) { return C.Orientation(r); });
    // a vertex of every island inside the region: an island that crosses no edge may still
    // lie wholly outside it
    var subject = null;
    outerB.forEach(function (r) {
      var at = translate(regionPaths, -r[0].X, -r[0].Y);
      subject = subject ? clip(subject, at, CT.ctIntersection, PFT.pftNonZero, PFT.pftNonZero) : at;
    });
    var forbidden = [];
    for (var i = 0; i < regionPaths.length; i++) {
      var ring = regionPaths[i];
      for (var k = 0; k < outerB.length; k++) {
        var nb = negate(outerB[k]);
        forbidden = forbidden.concat(C.Minkowski(nb, ring, true, true));
        // a hole of the region wholly inside B
        if (!C.Orientation(ring)) forbidden.push(translate([nb], ring[0].X, ring[0].Y)[0]);
      }
    }
    forbidden = forbidden.map(orient);
    return clip(subject, forbidden, CT.ctDifference, PFT.pftNonZero, PFT.pftNonZero);
  }

  function holeFits(hole, B) {
    var hb = bounds([hole]);
    return B.width <= hb.maxX - hb.minX && B.height <= hb.maxY - hb.minY;
  }

  function NfpCache() { this.map = new Map(); this.computed = 0; }

  // Positions of B's origin where B overlaps A (A at the origin); touching is allowed.
  NfpCache.prototype.nfp = function (A, B, parts) {
    var key = A.key + '|' + B.key;
    var hit = this.map.get(key);
    if (hit) return hit;
    var out = null;
    // a turned pair is the unturned pair turned: reuse it when both exist
    var qa = quarter(A.rotation);
    if (qa > 0 && quarter(B.rotation) >= 0) {
      var pa = parts[A.part], pb = parts[B.part];
      var A0 = null, Bd = null, want = ((B.rotation - A.rotation) % 360 + 360) % 360;
      pa.shapes.forEach(function (s) { if (!A0 && ((s.rotation % 360) + 360) % 360 === 0) A0 = s; });
      pb.shapes.forEach(function (s) { if (!Bd && ((s.rotation % 360) + 360) % 360 === want) Bd = s; });
      if (A0 && Bd) {
        var base = this.nfp(A0, Bd, parts);
        var dA0 = rotatePoint(A0.shift, A.rotation), dBd = rotatePoint(Bd.shift, A.rotation);
        var dx = -dA0.X + dBd.X + A.shift.X - B.shift.X, dy = -dA0.Y + dBd.Y + A.shift.Y - B.shift.Y;
        out = base.map(function (ring) {
          return ring.map(function (p) { var r = rotatePoint(p, A.rotation); return { X: r.X + dx, Y: r.Y + dy }; });
        });
      }
    }
    if (!out) out = computeNfp(A, B);
    this.computed++;
    this.map.set(key, out);
    return out;
  };

  function cross(ax, ay, bx, by) { return ax * by - ay * bx; }

  // A ring without repeated points and without straight-through vertices.
  function cleanRing(r) {
    var out = r.slice(), changed = true;
    while (changed && out.length >= 3) {
      changed = false;
      var res = [], n = out.length;
      for (var i = 0; i < n; i++) {
        var p = res.length ? res[res.length - 1] : out[(i + n - 1) % n], q = out[i], s = out[(i + 1) % n];
        if ((q.X === p.X && q.Y === p.Y) || cross(q.X - p.X, q.Y - p.Y, s.X - q.X, s.Y - q.Y) === 0) { changed = true; continue; }
        res.push(q);
      }
      out = res;
    }
    return out;
  }

  // Whether direction d lies in the turn from u to v at a vertex: counter-clockwise at a
  // convex vertex, clockwise at a reflex one; `endIn` says which end of the turn counts, the
  // two polygons take opposite ends so parallel edges are crossed exactly once.
  function within(dx, dy, ux, uy, vx, vy, convex, endIn) {
    var cu = cross(ux, uy, dx, dy), cv = cross(dx, dy, vx, vy);
    if (convex) return endIn ? (cu > 0 && cv >= 0) : (cu >= 0 && cv > 0 && (cu > 0 || ux * dx + uy * dy > 0));
    return !endIn ? (cu < 0 && cv <= 0) : (cu <= 0 && cv < 0 && (cu < 0 || ux * dx + uy * dy > 0));
  }

  // Minkowski sum of two positive rings: the region of positive winding of their
  // convolution (edges of one moved along the turns of the other's vertices), which has
  // about n + m edges where the quad sweep has n x m. Null for a degenerate pair.
  function convolutionSum(A0, B0) {
    var A = cleanRing(A0), B = cleanRing(B0);
    var n = A.length, m = B.length;
    if (n < 3 || m < 3) return null;
    var eax = new Float64Array(n), eay = new Float64Array(n), ebx = new Float64Array(m), eby = new Float64Array(m);
    var cva = new Uint8Array(n), cvb = new Uint8Array(m), i, j;
    for (i = 0; i < n; i++) { eax[i] = A[(i + 1) % n].X - A[i].X; eay[i] = A[(i + 1) % n].Y - A[i].Y; }
    for (j = 0; j < m; j++) { ebx[j] = B[(j + 1) % m].X - B[j].X; eby[j] = B[(j + 1) % m].Y - B[j].Y; }
    for (i = 0; i < n; i++) { var pi = (i + n - 1) % n; cva[i] = cross(eax[pi], eay[pi], eax[i], eay[i]) > 0 ? 1 : 0; }
    for (j = 0; j < m; j++) { var pj = (j + m - 1) % m; cvb[j] = cross(ebx[pj], eby[pj], ebx[j], eby[j]) > 0 ? 1 : 0; }
    var next = new Map(), deg = new Int32Array(n * m);
    function add(f, t) {
      var l = next.get(f);
      if (!l) next.set(f, l = []);
      l.push(t); deg[f]++; deg[t]--;
    }
    for (i = 0; i < n; i++) {
      var i1 = (i + 1) % n;
      for (j = 0; j < m; j++) {
        var pj2 = (j + m - 1) % m;
        if (within(eax[i], eay[i], ebx[pj2], eby[pj2], ebx[j], eby[j], cvb[j], true)) {
          if (cvb[j]) add(i * m + j, i1 * m + j); else add(i1 * m + j, i * m + j);
        }
      }
    }
    for (j = 0; j < m; j++) {
      var j1 = (j + 1) % m;
      for (i = 0; i < n; i++) {
        var pi2 = (i + n - 1) % n;
        if (within(ebx[j], eby[j], eax[pi2], eay[pi2], eax[i], eay[i], cva[i], false)) {
          if (cva[i]) add(i * m + j, i * m + j1); else add(i * m + j1, i * m + j);
        }
      }
    }
    for (var k = 0; k < n * m; k++) if (deg[k] !== 0) return null;
    // every walk closes (each point has as many edges in as out); a walk that does not is
    // a fault of the pair, left to the quad sweep
    var cycles = [], broken = false;
    next.forEach(function (list, start) {
      while (list.length && !broken) {
        var cyc = [], cur = start, guard = 0;
        do {
          var l = next.get(cur);
          if (!l || !l.length || ++guard > 4 * n * m) { broken = true; break; }
          var to = l.pop(), ci = Math.floor(cur / m), cj = cur - ci * m;
          cyc.push({ X: A[ci].X + B[cj].X, Y: A[ci].Y + B[cj].Y });
          cur = to;
        } while (cur !== start);
        cycles.push(cyc);
      }
    });
    if (broken) return null;
    return clip(cycles, null, CT.ctUnion, PFT.pftPositive);
  }

  function quadSum(ra, nb) {
    var pieces = C.Minkowski(nb, ra, true, true).map(orient);
    pieces.push(translate([ra], nb[0].X, nb[0].Y)[0]);          // B inside A
    pieces.push(orient(translate([nb], ra[0].X, ra[0].Y)[0]));  // A inside B
    return clip(pieces, null, CT.ctUnion, PFT.pftNonZero);
  }

  function computeNfp(A, B) {
    var outA = [], holesA = [], outB = [], holesB = [];
    A.paths.forEach(function (r) { (C.Orientation(r) ? outA : holesA).push(r); });
    B.paths.forEach(function (r) { (C.Orientation(r) ? outB : holesB).push(r); });
    // an island is an outer ring standing in a hole of its own part
    var inHole = function (holes) { return function (r) { return holes.some(function (h) { return C.PointInPolygon(r[0], h) !== 0; }); }; };
    var islandA = outA.map(inHole(holesA)), islandB = outB.map(inHole(holesB));
    var pieces = [], islands = [];
    for (var ia = 0; ia < outA.length; ia++)
      for (var ib = 0; ib < outB.length; ib++) {
        var ra = outA[ia], nb = negate(outB[ib]);
        var sum = convolutionSum(ra, nb) || quadSum(ra, nb);
        for (var s = 0; s < sum.length; s++) {
          pieces.push(sum[s]);
          if (islandA[ia] || islandB[ib]) islands.push(sum[s]);
        }
      }
    var out = pieces.length > 1 ? clip(pieces, null, CT.ctUnion, PFT.pftNonZero) : pieces;
    // B in a hole of A, A in a hole of B: those positions are free again, except where the
    // two meet an island in the hole
    var free = [];
    holesA.forEach(function (h) {
      if (holeFits(h, B)) free = free.concat(innerFit([h.slice().reverse()], B));
    });
    holesB.forEach(function (h) {
      if (holeFits(h, A)) innerFit([h.slice().reverse()], A).forEach(function (r) { free.push(negate(r)); });
    });
    if (free.length) {
      out = clip(out, free, CT.ctDifference, PFT.pftNonZero, PFT.pftNonZero);
      if (islands.length) out = clip(out, islands, CT.ctUnion, PFT.pftNonZero, PFT.pftNonZero);
    }
    return closeCracks(out);
  }

  // Clipper's union goes wrong where edges run almost along each other, as the parallel
  // edges of a turned outline do (parallel only to within rounding): it can leave a crack of
  // near-zero width deep into the sum, and a position on the crack counts as touching. A
  // closing fills every crack that thin: grown mitred (which holds the round growth), then
  // shrunk with round joins (a mitred shrink would lengthen a crack it leaves open), so all
  // it gives away are fits tighter than a few units. A crack ends in a vertex that turns
  // almost all the way back or in edges as short as the crack is wide; sums with neither
  // are left as they are. Cleaning drops the loops of a unit or two that rounding leaves in
  // Clipper's output: turned the wrong way, such a loop cancels another no-fit polygon where
  // the two overlap, and a speck of free region is left there.
  function closeCracks(paths) {
    if (!paths.length) return paths;
    var out = paths.some(mayEndCrack) ? offset(offset(paths, CRACK), -CRACK, JT.jtRound) : paths;
    out = C.CleanPolygons(out, 1.415).filter(function (r) { return r.length >= 3; });
    return out.length ? out : paths;
  }

  // Whether a ring has a vertex turning by more than about 170 degrees or an edge shorter
  // than a crack the closing fills.
  function mayEndCrack(r) {
    for (var i = 0, n = r.length; i < n; i++) {
      var a = r[(i + n - 1) % n], b = r[i], c = r[(i + 1) % n];
      var ux = b.X - a.X, uy = b.Y - a.Y, vx = c.X - b.X, vy = c.Y - b.Y, v = Math.hypot(vx, vy);
      if (v < 2 * CRACK || ux * vx + uy * vy < -0.985 * Math.hypot(ux, uy) * v) return true;
    }
    return false;
  }

  // Positions of B's origin where B lies inside the sheet's usable region.
  NfpCache.prototype.ifp = function (sheet, B) {
    var key = 'S' + sheet.index + '|' + B.key;
    var hit = this.map.get(key);
    if (hit) return hit;
    var out;
    if (sheet.rect) {
      var s = sheet.bounds;
      var x0 = s.minX, y0 = s.minY, x1 = s.maxX - B.width, y1 = s.maxY - B.height;
      out = [];
      // one unit of slack keeps an exact fit (across the sheet, or beside a part) from
      // collapsing into a region without area
      if (x1 >= x0 && y1 >= y0) out = [[{ X: x0, Y: y0 }, { X: x1 + 1, Y: y0 }, { X: x1 + 1, Y: y1 + 1 }, { X: x0, Y: y1 + 1 }]];
    } else {
      out = innerFit(sheet.paths, B);
    }
    this.map.set(key, out);
    return out;
  };

  // ---- placement -----------------------------------------------------------------------

  function fitsSomewhere(cache, sheets, part) {
    for (var s = 0; s < sheets.length; s++)
      if (sheets[s].count > 0)
        for (var r = 0; r < part.shapes.length; r++)
          if (cache.ifp(sheets[s], part.shapes[r]).length) return true;
    return false;
  }

  // A free region is kept as groups (an outer ring with its holes) with their boxes, so a
  // new part only costs a clip of the groups its no-fit polygon reaches.
  function group(paths) {
    var b = bounds(paths);
    return { paths: paths, minX: b.minX, minY: b.minY, maxX: b.maxX, maxY: b.maxY };
  }

  function groupsOf(tree) {
    var out = [], stack = tree.Childs().slice();
    while (stack.length) {
      var node = stack.pop(), paths = [node.Contour()];
      node.Childs().forEach(function (hole) {
        paths.push(hole.Contour());
        hole.Childs().forEach(function (island) { stack.push(island); });
      });
      if (paths[0].length >= 3) out.push(group(paths));
    }
    return out;
  }

  function difference(paths, hits) {
    var c = new C();
    c.AddPaths(paths, PT.ptSubject, true);
    c.AddPaths(hits, PT.ptClip, true);
    var tree = new ClipperLib.PolyTree();
    c.Execute(CT.ctDifference, tree, PFT.pftNonZero, PFT.pftNonZero);
    return groupsOf(tree);
  }

  function cutGroups(groups, blocked) {
    var out = [];
    for (var g = 0; g < groups.length; g++) {
      var gr = groups[g], hits = [];
      for (var k = 0; k < blocked.length; k++) {
        var b = blocked[k];
        if (b.minX < gr.maxX && b.maxX > gr.minX && b.minY < gr.maxY && b.maxY > gr.minY) hits.push(b);
      }
      if (!hits.length) { out.push(gr); continue; }
      var parts;
      if (hits.length > 6) {
        // catching up with many parts: the few nearest often cover a tile on their own,
        // and an empty tile needs no further cut
        var cx = (gr.minX + gr.maxX) / 2, cy = (gr.minY + gr.maxY) / 2;
        hits.sort(function (a, b) {
          var da = Math.abs((a.minX + a.maxX) / 2 - cx) + Math.abs((a.minY + a.maxY) / 2 - cy);
          var db = Math.abs((b.minX + b.maxX) / 2 - cx) + Math.abs((b.minY + b.maxY) / 2 - cy);
          return da - db;
        });
        parts = difference(gr.paths, hits.slice(0, 4).map(function (h) { return h.ring; }));
        if (parts.length) parts = cutGroups(parts, hits.slice(4));
      } else {
        parts = difference(gr.paths, hits.map(function (h) { return h.ring; }));
      }
      for (var q = 0; q < parts.length; q++) out.push(parts[q]);
    }
    return out;
  }

  // Best position of one shape on a sheet, or null. The free region of each shape is kept
  // per sheet and only the parts placed since its last use are cut out of it.
  function bestPosition(problem, sheet, state, shape) {
    var cache = problem.cache;
    var free = state.free.get(shape.key);
    if (!free) {
      free = { groups: tiles(cache.ifp(sheet, shape), shape, sheet.rect), applied: 0 };
      state.free.set(shape.key, free);
    }
    var placed = state.placed;
    if (free.applied < placed.length && free.groups.length) {
      var blocked = [];
      for (var i = free.applied; i < placed.length; i++) {
        var p = placed[i];
        var nfp = cache.nfp(p.shape, shape, problem.parts);
        for (var j = 0; j < nfp.length; j++) {
          var ring = nfp[j], moved = new Array(ring.length);
          var x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
          for (var k = 0; k < ring.length; k++) {
            var X = ring[k].X + p.X, Y = ring[k].Y + p.Y;
            moved[k] = { X: X, Y: Y };
            if (X < x0) x0 = X; if (X > x1) x1 = X; if (Y < y0) y0 = Y; if (Y > y1) y1 = Y;
          }
          blocked.push({ ring: moved, minX: x0, minY: y0, maxX: x1, maxY: y1 });
        }
      }
      free.groups = cutGroups(free.groups, blocked);
    }
    free.applied = placed.length;
    var groups = free.groups;
    var best = null, envX = state.maxX, ox = sheet.origin, oy = sheet.bounds.minY;
    for (var a = 0; a < groups.length; a++) {
      var gp = groups[a].paths;
      for (var h = 0; h < gp.length; h++) {
        var poly = gp[h];
        for (var b = 0; b < poly.length; b++) {
          var x = poly[b].X, y = poly[b].Y;
          var right = x + shape.width;
          var score = (right > envX ? right : envX) + SCORE_X * (x - ox) + SCORE_Y * (y - oy);
          if (!best || score < best.score) best = { X: x, Y: y, score: score };
        }
      }
    }
    return best;
  }

  // The inner-fit region cut into tiles about twice the shape's size: a clip then only
  // touches the few tiles near the new part.
  function tiles(ifp, shape, rect) {
    if (!ifp.length) return [];
    var b = bounds(ifp), w = b.maxX - b.minX, h = b.maxY - b.minY;
    var size = Math.max(2 * Math.max(shape.width, shape.height), Math.sqrt(w * h / 64), 1);
    var nx = Math.max(1, Math.round(w / size)), ny = Math.max(1, Math.round(h / size));
    var out = [];
    for (var ix = 0; ix < nx; ix++)
      for (var iy = 0; iy < ny; iy++) {
        var x0 = b.minX + Math.round(w * ix / nx), x1 = b.minX + Math.round(w * (ix + 1) / nx);
        var y0 = b.minY + Math.round(h * iy / ny), y1 = b.minY + Math.round(h * (iy + 1) / ny);
        var tile = [{ X: x0, Y: y0 }, { X: x1, Y: y0 }, { X: x1, Y: y1 }, { X: x0, Y: y1 }];
        if (rect) { out.push(group([tile])); continue; }
        var c = new C();
        c.AddPaths(ifp, PT.ptSubject, true);
        c.AddPath(tile, PT.ptClip, true);
        var tree = new ClipperLib.PolyTree();
        c.Execute(CT.ctIntersection, tree, PFT.pftNonZero, PFT.pftNonZero);
        groupsOf(tree).forEach(function (g) { out.push(g); });
      }
    return out;
  }

  function treeOf(paths) {
    var c = new C();
    c.AddPaths(paths, PT.ptSubject, true);
    var tree = new ClipperLib.PolyTree();
    c.Execute(CT.ctUnion, tree, PFT.pftNonZero, PFT.pftNonZero);
    return tree;
  }

  function cloneState(st) {
    var free = new Map();
    st.free.forEach(function (f, k) { free.set(k, { groups: f.groups, applied: f.applied }); });
    var dead = {};
    for (var k in st.dead) dead[k] = true;
    return { placed: st.placed.slice(), free: free, maxX: st.maxX, maxY: st.maxY, reach: st.reach, dead: dead };
  }

  function sameGene(a, b) { return a.part === b.part && a.copy === b.copy && a.rot === b.rot; }

  // Places the genes' copies in order, sheet after sheet. A gene's `rot` is -1 (every
  // rotation tried, the best kept) or the index of the one shape to use. `bound`: give up
  // (return null) as soon as the layout cannot reach a fitness of `bound` or less. `base`:
  // the trace of an earlier layout; the first sheet resumes from its last snapshot before
  // the first gene that differs, which gives the same layout for less work. The trace of
  // this layout is left in problem.trace.
  function layout(problem, genes, onPlaced, bound, base) {
    var sheets = problem.sheets, parts = problem.parts;
    var remaining = [], unplaced = [];
    // copies that fit on no empty sheet in any rotation never will
    for (var g0 = 0; g0 < genes.length; g0++) (problem.fits[genes[g0].part] ? remaining : unplaced).push(genes[g0]);
    var trace = { remaining: remaining, snaps: [] }, resume = null;
    if (base && base.remaining.length === remaining.length) {
      var d = 0;
      while (d < remaining.length && sameGene(remaining[d], base.remaining[d])) d++;
      for (var q = 0; q < base.snaps.length && base.snaps[q].i <= d; q++) { resume = base.snaps[q]; trace.snaps.push(resume); }
    }
    var every = Math.max(1, Math.floor(remaining.length / 16));
    var lowerBound = unplaced.length * 1e6;
    var result = [], used = sheets.map(function () { return 0; });
    var s = 0, placedSoFar = 0, total = genes.length;
    problem.trace = null;
    while (remaining.length && s < sheets.length) {
      var sheet = sheets[s];
      if (used[s] >= sheet.count) { s++; continue; }
      var state, left, i0 = 0, first = result.length === 0;
      if (resume && first && resume.s === s) {
        state = cloneState(resume.state); left = resume.left.slice(); i0 = resume.i; placedSoFar = resume.placedSoFar;
      } else {
        state = { placed: [], free: new Map(), maxX: -Infinity, maxY: -Infinity, reach: -Infinity, dead: {} };
        left = [];
      }
      resume = null;
      var opened = result.length;
      for (var i = i0; i < remaining.length; i++) {
        if (first && i % every === 0 && i > i0)
          trace.snaps.push({ i: i, s: s, state: cloneState(state), left: left.slice(), placedSoFar: placedSoFar });
        var g = remaining[i], part = parts[g.part];
        var deadKey = g.part + ':' + g.rot;
        if (state.dead[deadKey]) { left.push(g); continue; }
        var chosen = null, chosenShape = null;
        if (g.rot >= 0) {
          chosenShape = part.shapes[g.rot];
          chosen = bestPosition(problem, sheet, state, chosenShape);
        } else {
          for (var r = 0; r < part.distinct.length; r++) {
            var shape = part.shapes[part.distinct[r]];
            var pos = bestPosition(problem, sheet, state, shape);
            if (pos && (!chosen || pos.score < chosen.score)) { chosen = pos; chosenShape = shape; }
          }
        }
        if (!chosen) { state.dead[deadKey] = true; left.push(g); continue; }
        state.placed.push({ shape: chosenShape, X: chosen.X, Y: chosen.Y, gene: g });
        if (chosen.X + chosenShape.width > state.maxX) state.maxX = chosen.X + chosenShape.width;
        if (chosen.Y + chosenShape.height > state.maxY) state.maxY = chosen.Y + chosenShape.height;
        if (chosen.X + chosenShape.trueMaxX > state.reach) state.reach = chosen.X + chosenShape.trueMaxX;
        placedSoFar++;
        if (onPlaced) onPlaced(placedSoFar, total);
        if (bound !== undefined && lowerBound + opened * 10 + (state.reach - sheet.origin) / sheet.width > bound) return null;
      }
      if (!state.placed.length) { s++; continue; }   // nothing left fits this kind of sheet
      used[s]++;
      result.push({ sheet: sheet, placed: state.placed, maxX: state.maxX });
      remaining = left;
    }
    unplaced = unplaced.concat(remaining);
    problem.trace = trace;
    return finish(problem, result, unplaced);
  }

  function finish(problem, sheetsOut, unplaced) {
    var scale = problem.scale, sheetArea = 0, partArea = 0, placedCount = 0, last = 0;
    var sheets = sheetsOut.map(function (s) {
      sheetArea += s.sheet.area;
      var reach = -Infinity;
      var placements = s.placed.map(function (p) {
        var part = problem.parts[p.gene.part];
        partArea += part.area;
        placedCount++;
        if (p.X + p.shape.trueMaxX > reach) reach = p.X + p.shape.trueMaxX;
        return {
          part: part.id,
          copy: p.gene.copy,
          rotation: p.shape.rotation,
          x: (p.X + p.shape.shift.X) / scale,
          y: (p.Y + p.shape.shift.Y) / scale
        };
      });
      // the used length the layout reports, then the mean right edge, worth less than one unit
      // of length: it tells apart layouts of the same length by how far they leave room at the
      // end, and never lets a longer layout count as the better one
      var rights = 0;
      s.placed.forEach(function (p) { rights += p.X + p.shape.width - s.sheet.origin; });
      last = ((reach - s.sheet.origin) + 0.5 * rights / Math.max(1, s.placed.length) / s.sheet.width) / s.sheet.width;
      return { sheet: s.sheet.id, sheetIndex: s.sheet.index, placements: placements,
               length: (reach - s.sheet.origin) / scale };
    });
    var fitness = unplaced.length * 1e6 + Math.max(0, sheets.length - 1) * 10 + last;
    return {
      sheets: sheets,
      unplaced: unplaced.map(function (g) { return { part: problem.parts[g.part].id, copy: g.copy }; }),
      placed: placedCount,
      total: placedCount + unplaced.length,
      utilisation: sheetArea ? partArea / sheetArea : 0,
      partArea: partArea / (scale * scale),
      fitness: fitness
    };
  }

  // ---- the search ----------------------------------------------------------------------

  function Nester(input, options) {
    input = input || {};
    options = options || {};
    var spacing = Number(input.spacing) || 0, border = Number(input.border) || 0;
    if (spacing < 0 || border < 0) throw new Error('Spacing and border must not be negative');
    if (!Array.isArray(input.parts) || !Array.isArray(input.sheets) || !input.sheets.length)
      throw new Error('Parts and at least one sheet are required');
    var scale = pickScale(input);
    var parts = prepareParts(input.parts, spacing, scale);
    dropSmallHoles(parts);
    var sheets = prepareSheets(input.sheets, border, spacing, scale);
    var cache = new NfpCache();
    this.problem = {
      parts: parts, sheets: sheets, cache: cache, scale: scale,
      fits: parts.map(function (p) { return fitsSomewhere(cache, sheets, p); })
    };
    this.random = rng(options.seed === undefined ? 1 : options.seed);
    // first layout: largest parts first, every rotation tried
    var genes = [];
    parts.forEach(function (p) { for (var c = 0; c < p.quantity; c++) genes.push({ part: p.index, copy: c, rot: -1 }); });
    genes.sort(function (a, b) { return parts[b.part].area - parts[a.part].area || a.part - b.part || a.copy - b.copy; });
    this.genes = genes;
    this.best = null;
    this.current = null;
    this.iteration = 0;
  }

  // onPlaced(placed, total) is called after each copy is placed.
  Nester.prototype.first = function (onPlaced) {
    this.best = layout(this.problem, this.genes, onPlaced);
    this.bestGenes = this.genes;
    this.current = this.best;
    this.currentGenes = this.genes;
    this.bestTrace = this.currentTrace = this.problem.trace;
    return this.best;
  };

  // What another worker needs to start from this one's first layout: the layout, its order
  // and the no-fit polygons computed so far.
  Nester.prototype.share = function () {
    var entries = [];
    this.problem.cache.map.forEach(function (paths, key) {
      entries.push([key, paths.map(function (ring) {
        var flat = new Int32Array(ring.length * 2);
        for (var i = 0; i < ring.length; i++) { flat[2 * i] = ring[i].X; flat[2 * i + 1] = ring[i].Y; }
        return flat;
      })]);
    });
    return { best: this.best, genes: this.bestGenes, cache: entries };
  };

  Nester.prototype.adopt = function (state) {
    var map = this.problem.cache.map;
    (state.cache || []).forEach(function (e) {
      map.set(e[0], e[1].map(function (flat) {
        var ring = new Array(flat.length / 2);
        for (var i = 0; i < ring.length; i++) ring[i] = { X: flat[2 * i], Y: flat[2 * i + 1] };
        return ring;
      }));
    });
    this.bestGenes = this.currentGenes = state.genes.map(function (g) { return { part: g.part, copy: g.copy, rot: g.rot }; });
    this.best = this.current = state.best || layout(this.problem, this.bestGenes);
    this.bestTrace = this.currentTrace = null;
    return this.best;
  };

  // A better layout found elsewhere (another worker): the search goes on from it.
  Nester.prototype.offer = function (genes, best) {
    if (!this.best || !best || !(best.fitness < this.best.fitness) || !Array.isArray(genes)) return false;
    this.bestGenes = this.currentGenes = genes.map(function (g) { return { part: g.part, copy: g.copy, rot: g.rot }; });
    this.best = this.current = best;
    this.bestTrace = this.currentTrace = null;
    return true;
  };

  function swap(genes, i, j) { var t = genes[i]; genes[i] = genes[j]; genes[j] = t; }

  // A neighbour of an order: a swap, a move, or a rotation pinned or freed.
  Nester.prototype.mutate = function (source) {
    var rand = this.random, parts = this.problem.parts;
    var genes = source.map(function (g) { return { part: g.part, copy: g.copy, rot: g.rot }; });
    var n = genes.length;
    if (n === 0) return genes;
    var moves = 1 + (rand() < 0.35 ? 1 : 0) + (rand() < 0.1 ? 1 : 0);
    for (var m = 0; m < moves; m++) {
      var kind = rand(), i = Math.floor(rand() * n);
      // partners mostly close by: far swaps change everything after the first of the two
      var reach = rand() < 0.7 ? Math.max(2, Math.ceil(n / 8)) : n;
      var j = Math.min(n - 1, Math.max(0, i + Math.floor((rand() * 2 - 1) * reach)));
      if (kind < 0.5 && n > 1) {
        for (var tries = 0; tries < 8 && genes[j].part === genes[i].part; tries++)
          j = Math.floor(rand() * n);
        swap(genes, i, j);
      } else if (kind < 0.8 && n > 1) {
        var g = genes.splice(i, 1)[0];
        genes.splice(j, 0, g);
      } else {
        var p = parts[genes[i].part];
        if (p.distinct.length > 1) genes[i].rot = rand() < 0.3 ? -1 : p.distinct[Math.floor(rand() * p.distinct.length)];
        else if (n > 1) swap(genes, i, j);
      }
    }
    return genes;
  };

  // One search step: a neighbour of the current order, kept when it is no worse than the
  // current one by more than a threshold that shrinks to nothing over a cycle of steps (so
  // the search can leave a local optimum early in a cycle and settles at its end); a cycle
  // starts again from the best. Returns the new best layout or null.
  Nester.prototype.step = function () {
    if (!this.best) return this.first();
    this.iteration++;
    var CYCLE = 400;
    var phase = (this.iteration % CYCLE) / CYCLE;
    if (phase === 0) { this.current = this.best; this.currentGenes = this.bestGenes; this.currentTrace = this.bestTrace; }
    var frac = this.current.fitness % 10;
    var threshold = frac * 0.01 * (1 - phase) * (1 - phase);
    var genes = this.mutate(this.currentGenes);
    var limit = this.current.fitness + threshold;
    var candidate = layout(this.problem, genes, null, limit, this.currentTrace);
    if (!candidate || candidate.fitness > limit) return null;
    this.current = candidate;
    this.currentGenes = genes;
    this.currentTrace = this.problem.trace;
    if (candidate.fitness < this.best.fitness) {
      this.best = candidate;
      this.bestGenes = genes;
      this.bestTrace = this.currentTrace;
      return candidate;
    }
    return null;
  };

  // Synchronous run for scripts and tests.
  function nest(input, options) {
    options = options || {};
    var n = new Nester(input, options);
    var best = n.first();
    var iterations = options.iterations || 0;
    for (var i = 0; i < iterations; i++) {
      var better = n.step();
      if (better) best = better;
      if (options.onProgress) options.onProgress({ iteration: i + 1, iterations: iterations, best: best, improved: !!better });
    }
    return best;
  }

  // the two Minkowski sums, for the tests that hold one against the other
  return { Nester: Nester, nest: nest, sums: { convolution: convolutionSum, quads: quadSum } };
});
