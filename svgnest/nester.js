// A general polygon nester: parts (polygons with holes, quantities, allowed rotations) are
// placed on sheets (rectangles or polygons with holes) keeping a spacing between parts and
// a border inside each sheet. No-fit polygons come from Minkowski sums, offsets from Clipper.
// It knows nothing of the application: plain data in, placements out.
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

  var SCALE = 1000;          // clipper works on integers: 1 unit = 0.001 of a drawing unit
  var C = ClipperLib.Clipper;
  var PT = ClipperLib.PolyType, CT = ClipperLib.ClipType, PFT = ClipperLib.PolyFillType;

  // ---- small geometry ----------------------------------------------------------------

  function toInt(ring) {
    var out = [];
    for (var i = 0; i < ring.length; i++) {
      var p = ring[i];
      var x = Array.isArray(p) ? p[0] : p.x, y = Array.isArray(p) ? p[1] : p.y;
      if (!isFinite(x) || !isFinite(y)) throw new Error('Polygon point is not a finite number');
      out.push({ X: Math.round(x * SCALE), Y: Math.round(y * SCALE) });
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

  // rotation as in SVG's rotate(deg): x' = x cos - y sin, y' = x sin + y cos
  function rotate(paths, deg) {
    var r = deg * Math.PI / 180, c = Math.cos(r), s = Math.sin(r);
    if (deg % 90 === 0) { c = Math.round(c); s = Math.round(s); }
    return paths.map(function (ring) {
      return ring.map(function (p) { return { X: Math.round(p.X * c - p.Y * s), Y: Math.round(p.X * s + p.Y * c) }; });
    });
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

  function offset(paths, delta) {
    var o = new ClipperLib.ClipperOffset(2, 0.25 * SCALE / 100);
    o.AddPaths(paths, ClipperLib.JoinType.jtMiter, ClipperLib.EndType.etClosedPolygon);
    var out = new ClipperLib.Paths();
    o.Execute(out, delta);
    return out;
  }

  function area(paths) {
    var a = 0;
    for (var i = 0; i < paths.length; i++) a += C.Area(paths[i]);
    return a;
  }

  function isConvex(ring) {
    var n = ring.length, sign = 0;
    for (var i = 0; i < n; i++) {
      var a = ring[i], b = ring[(i + 1) % n], c = ring[(i + 2) % n];
      var cr = (b.X - a.X) * (c.Y - b.Y) - (b.Y - a.Y) * (c.X - b.X);
      if (cr !== 0) {
        var s = cr > 0 ? 1 : -1;
        if (sign === 0) sign = s; else if (s !== sign) return false;
      }
    }
    return true;
  }

  function hull(points) {
    var pts = points.slice().sort(function (a, b) { return a.X - b.X || a.Y - b.Y; });
    if (pts.length < 3) return pts;
    function cross(o, a, b) { return (a.X - o.X) * (b.Y - o.Y) - (a.Y - o.Y) * (b.X - o.X); }
    var lower = [], upper = [];
    for (var i = 0; i < pts.length; i++) {
      while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], pts[i]) <= 0) lower.pop();
      lower.push(pts[i]);
    }
    for (var j = pts.length - 1; j >= 0; j--) {
      while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], pts[j]) <= 0) upper.pop();
      upper.push(pts[j]);
    }
    upper.pop(); lower.pop();
    return lower.concat(upper);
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

  // The collision shape of a part: its outer rings (holes filled), grown by half the spacing.
  function prepareParts(parts, spacing) {
    return parts.map(function (part, index) {
      if (!part || !Array.isArray(part.polygons) || part.polygons.length === 0)
        throw new Error('Part ' + index + ' has no polygons');
      var rings = part.polygons.map(toInt).filter(function (r) { return r.length >= 3; });
      if (rings.length === 0) throw new Error('Part ' + index + ' has no polygons');
      var b = bounds(rings);
      rings = translate(rings, -b.minX, -b.minY);  // the part's extents corner is its origin
      var solid = clip(rings, null, CT.ctUnion, PFT.pftEvenOdd).filter(function (r) { return C.Orientation(r); });
      var grown = spacing > 0 ? offset(solid, spacing / 2 * SCALE) : solid;
      grown = C.CleanPolygons(grown, 0.5);
      var rotations = Array.isArray(part.rotations) && part.rotations.length ? part.rotations.slice() : [0];
      var shapes = rotations.map(function (deg) {
        var rp = rotate(grown, deg);
        var rb = bounds(rp);
        var norm = translate(rp, -rb.minX, -rb.minY);
        return {
          rotation: deg,
          paths: norm,
          width: rb.maxX - rb.minX,
          height: rb.maxY - rb.minY,
          // the placed part's transform offset: position of the grown shape minus this
          shift: { X: -rb.minX, Y: -rb.minY },
          convex: norm.length === 1 && isConvex(norm[0]),
          key: index + '@' + deg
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
        area: area(solid),
        shapes: shapes
      };
    });
  }

  function prepareSheets(sheets, border, spacing) {
    return sheets.map(function (sheet, index) {
      var rings;
      if (sheet && Array.isArray(sheet.polygons)) {
        rings = sheet.polygons.map(toInt).filter(function (r) { return r.length >= 3; });
      } else if (sheet && isFinite(sheet.width) && isFinite(sheet.height) && sheet.width > 0 && sheet.height > 0) {
        var w = Math.round(sheet.width * SCALE), h = Math.round(sheet.height * SCALE);
        rings = [[{ X: 0, Y: 0 }, { X: w, Y: 0 }, { X: w, Y: h }, { X: 0, Y: h }]];
      } else {
        throw new Error('Sheet ' + index + ' needs width and height or polygons');
      }
      var region = clip(rings, null, CT.ctUnion, PFT.pftEvenOdd);
      var sheetArea = area(region);
      // parts are grown by half the spacing, so the region shrinks by the border less that
      var inset = border - spacing / 2;
      var usable = inset !== 0 ? offset(region, -inset * SCALE) : region;
      var rect = usable.length === 1 && usable[0].length === 4 && isConvex(usable[0]) && isAxisRect(usable[0]);
      var count = sheet.count === undefined ? 1 : sheet.count;
      if (!(count >= 0)) count = 0;
      return { id: sheet.id !== undefined ? sheet.id : index, index: index, paths: usable, bounds: bounds(usable),
               rect: rect, area: sheetArea, count: count };
    });
  }

  function isAxisRect(ring) {
    for (var i = 0; i < 4; i++) {
      var a = ring[i], b = ring[(i + 1) % 4];
      if (a.X !== b.X && a.Y !== b.Y) return false;
    }
    return true;
  }

  // ---- no-fit and inner-fit polygons ----------------------------------------------------

  function NfpCache() { this.map = new Map(); }

  // Positions of B's origin where B touches or overlaps A (A at the origin).
  NfpCache.prototype.nfp = function (A, B) {
    var key = A.key + '|' + B.key;
    var hit = this.map.get(key);
    if (hit) return hit;
    var out = [];
    if (A.convex && B.convex) {
      var pts = [];
      var a = A.paths[0], b = B.paths[0];
      for (var i = 0; i < a.length; i++)
        for (var j = 0; j < b.length; j++) pts.push({ X: a[i].X - b[j].X, Y: a[i].Y - b[j].Y });
      out = [hull(pts)];
    } else {
      var pieces = [];
      for (var ia = 0; ia < A.paths.length; ia++)
        for (var ib = 0; ib < B.paths.length; ib++) {
          var ra = A.paths[ia], nb = negate(B.paths[ib]);
          pieces = pieces.concat(C.Minkowski(nb, ra, true, true));
          pieces.push(translate([ra], nb[0].X, nb[0].Y)[0]);          // B inside A
          pieces.push(translate([nb], ra[0].X, ra[0].Y)[0]);          // A inside B
        }
      pieces = pieces.map(function (r) { return C.Orientation(r) ? r : r.slice().reverse(); });
      out = clip(pieces, null, CT.ctUnion, PFT.pftNonZero);
    }
    this.map.set(key, out);
    return out;
  };

  // Positions of B's origin where B lies inside the sheet's usable region.
  NfpCache.prototype.ifp = function (sheet, B) {
    var key = 'S' + sheet.index + '|' + B.key;
    var hit = this.map.get(key);
    if (hit) return hit;
    var out;
    if (sheet.rect) {
      var s = sheet.bounds;
      var x0 = s.minX, y0 = s.minY, x1 = s.maxX - B.width, y1 = s.maxY - B.height;
      // one unit of slack keeps an exact fit from collapsing into a zero-area region
      out = (x1 >= x0 && y1 >= y0)
        ? [[{ X: x0, Y: y0 }, { X: x1 + 1, Y: y0 }, { X: x1 + 1, Y: y1 + 1 }, { X: x0, Y: y1 + 1 }]] : [];
    } else {
      var b0 = B.paths[0][0];
      var subject = translate(sheet.paths, -b0.X, -b0.Y);
      var forbidden = [];
      for (var i = 0; i < sheet.paths.length; i++) {
        var ring = sheet.paths[i];
        for (var k = 0; k < B.paths.length; k++) {
          var nb = negate(B.paths[k]);
          forbidden = forbidden.concat(C.Minkowski(nb, ring, true, true));
          // a hole of the sheet wholly inside the part
          if (!C.Orientation(ring)) forbidden.push(translate([nb], ring[0].X, ring[0].Y)[0]);
        }
      }
      forbidden = forbidden.map(function (r) { return C.Orientation(r) ? r : r.slice().reverse(); });
      out = clip(subject, forbidden, CT.ctDifference, PFT.pftNonZero, PFT.pftNonZero);
      if (out.length) out = offset(out, 1);
    }
    this.map.set(key, out);
    return out;
  };

  // ---- placement -----------------------------------------------------------------------

  function fitsSomewhere(cache, sheets, part) {
    for (var s = 0; s < sheets.length; s++)
      for (var r = 0; r < part.shapes.length; r++)
        if (cache.ifp(sheets[s], part.shapes[r]).length) return true;
    return false;
  }

  // Best position of one shape on a sheet, or null. The free region of each shape is kept
  // per sheet and only the parts placed since its last use are cut out of it.
  function bestPosition(cache, sheet, state, shape, box) {
    var free = state.free.get(shape.key);
    if (!free) {
      free = { region: cache.ifp(sheet, shape), applied: 0 };
      state.free.set(shape.key, free);
    }
    var placed = state.placed;
    if (free.applied < placed.length && free.region.length) {
      var blocked = [];
      for (var i = free.applied; i < placed.length; i++) {
        var p = placed[i];
        var nfp = cache.nfp(p.shape, shape);
        for (var j = 0; j < nfp.length; j++) {
          var ring = nfp[j], moved = new Array(ring.length);
          for (var k = 0; k < ring.length; k++) moved[k] = { X: ring[k].X + p.X, Y: ring[k].Y + p.Y };
          blocked.push(moved);
        }
      }
      free.region = clip(free.region, blocked, CT.ctDifference, PFT.pftNonZero, PFT.pftNonZero);
    }
    free.applied = placed.length;
    var feasible = free.region;
    var best = null;
    for (var a = 0; a < feasible.length; a++) {
      var poly = feasible[a];
      for (var b = 0; b < poly.length; b++) {
        var x = poly[b].X, y = poly[b].Y;
        var minX = Math.min(box.minX, x), minY = Math.min(box.minY, y);
        var maxX = Math.max(box.maxX, x + shape.width), maxY = Math.max(box.maxY, y + shape.height);
        var score = (maxX - minX) * (maxY - minY) + (x + y) * 1e-3;
        if (!best || score < best.score) best = { X: x, Y: y, score: score };
      }
    }
    return best;
  }

  // Places the genes' copies in order, sheet after sheet.
  function layout(problem, genes, greedy, onPlaced) {
    var cache = problem.cache, sheets = problem.sheets;
    var remaining = genes.slice(), result = [], unplaced = [];
    // copies that fit on no empty sheet in any rotation never will
    remaining = remaining.filter(function (g) {
      if (problem.fits[g.part]) return true;
      unplaced.push(g);
      return false;
    });
    var used = sheets.map(function () { return 0; });
    var s = 0, placedSoFar = 0;
    while (remaining.length && s < sheets.length) {
      var sheet = sheets[s];
      if (used[s] >= sheet.count) { s++; continue; }
      var placed = [], box = { minX: Infinity, minY: Infinity, maxX: -Infinity, maxY: -Infinity }, left = [];
      var state = { placed: placed, free: new Map() };
      for (var i = 0; i < remaining.length; i++) {
        var g = remaining[i], part = problem.parts[g.part];
        var order = greedy ? part.distinct : rotationOrder(part, g.rot);
        var chosen = null, chosenShape = null;
        for (var r = 0; r < order.length; r++) {
          var shape = part.shapes[order[r]];
          var pos = bestPosition(cache, sheet, state, shape, box);
          if (pos && (!chosen || pos.score < chosen.score)) { chosen = pos; chosenShape = shape; }
          if (chosen && !greedy) break;
        }
        if (!chosen) { left.push(g); continue; }
        placed.push({ shape: chosenShape, X: chosen.X, Y: chosen.Y, gene: g });
        if (onPlaced) onPlaced(++placedSoFar, genes.length);
        box.minX = Math.min(box.minX, chosen.X); box.minY = Math.min(box.minY, chosen.Y);
        box.maxX = Math.max(box.maxX, chosen.X + chosenShape.width); box.maxY = Math.max(box.maxY, chosen.Y + chosenShape.height);
      }
      if (!placed.length) { s++; continue; }   // nothing left fits this kind of sheet
      used[s]++;
      result.push({ sheet: sheet, placed: placed, box: box });
      remaining = left;
    }
    unplaced = unplaced.concat(remaining);
    return finish(problem, result, unplaced);
  }

  function rotationOrder(part, first) {
    var order = [first];
    for (var k = 0; k < part.shapes.length; k++) if (k !== first) order.push(k);
    return order;
  }

  function finish(problem, sheetsOut, unplaced) {
    var sheetArea = 0, bboxArea = 0, partArea = 0, placedCount = 0;
    var sheets = sheetsOut.map(function (s) {
      sheetArea += s.sheet.area;
      bboxArea += (s.box.maxX - s.box.minX) * (s.box.maxY - s.box.minY);
      return {
        sheet: s.sheet.id,
        sheetIndex: s.sheet.index,
        placements: s.placed.map(function (p) {
          var part = problem.parts[p.gene.part];
          partArea += part.area;
          placedCount++;
          return {
            part: part.id,
            copy: p.gene.copy,
            rotation: p.shape.rotation,
            x: (p.X + p.shape.shift.X) / SCALE,
            y: (p.Y + p.shape.shift.Y) / SCALE
          };
        })
      };
    });
    var fitness = unplaced.length * 1e6 + sheets.length * 10 + (sheetArea ? bboxArea / sheetArea : 0);
    return {
      sheets: sheets,
      unplaced: unplaced.map(function (g) { return { part: problem.parts[g.part].id, copy: g.copy }; }),
      placed: placedCount,
      total: placedCount + unplaced.length,
      utilisation: sheetArea ? partArea / sheetArea : 0,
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
    var parts = prepareParts(input.parts, spacing);
    var sheets = prepareSheets(input.sheets, border, spacing);
    var cache = new NfpCache();
    this.problem = {
      parts: parts, sheets: sheets, cache: cache,
      fits: parts.map(function (p) { return fitsSomewhere(cache, sheets, p); })
    };
    this.random = rng(options.seed === undefined ? 1 : options.seed);
    this.mutationRate = options.mutationRate || 0.1;
    // first layout: largest parts first, every rotation tried
    var genes = [];
    parts.forEach(function (p) { for (var c = 0; c < p.quantity; c++) genes.push({ part: p.index, copy: c, rot: 0 }); });
    genes.sort(function (a, b) { return parts[b.part].area - parts[a.part].area || a.part - b.part || a.copy - b.copy; });
    this.genes = genes;
    this.best = null;
    this.iteration = 0;
  }

  // onPlaced(placed, total) is called after each copy is placed.
  Nester.prototype.first = function (onPlaced) {
    this.best = layout(this.problem, this.genes, true, onPlaced);
    this.bestGenes = this.genes;
    return this.best;
  };

  // What another worker needs to start from this one's first layout.
  Nester.prototype.share = function () {
    return { genes: this.bestGenes, cache: Array.from(this.problem.cache.map.entries()) };
  };

  Nester.prototype.adopt = function (state) {
    var map = this.problem.cache.map;
    (state.cache || []).forEach(function (e) { map.set(e[0], e[1]); });
    this.best = layout(this.problem, state.genes, true);
    this.bestGenes = state.genes;
    return this.best;
  };

  // One search step: a mutated order and rotations; returns the new best or null.
  Nester.prototype.step = function () {
    if (!this.best) return this.first();
    this.iteration++;
    var rand = this.random, parts = this.problem.parts, rate = this.mutationRate;
    var genes = this.bestGenes.map(function (g) { return { part: g.part, copy: g.copy, rot: g.rot }; });
    var changed = false;
    for (var i = 0; i < genes.length; i++) {
      if (rand() < rate && genes.length > 1) {
        var j = Math.floor(rand() * genes.length);
        var t = genes[i]; genes[i] = genes[j]; genes[j] = t;
        changed = true;
      }
      if (rand() < rate) {
        var n = parts[genes[i].part].shapes.length;
        genes[i].rot = Math.floor(rand() * n);
        changed = true;
      }
    }
    if (!changed && genes.length > 1) {
      var a = Math.floor(rand() * genes.length), b = Math.floor(rand() * genes.length);
      var tmp = genes[a]; genes[a] = genes[b]; genes[b] = tmp;
    }
    var candidate = layout(this.problem, genes, false);
    if (candidate.fitness < this.best.fitness) {
      this.best = candidate;
      this.bestGenes = genes;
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

  return { Nester: Nester, nest: nest, SCALE: SCALE };
});
