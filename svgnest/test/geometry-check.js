'use strict';
// An independent check of a layout on the parts' true outlines, in floating point and without
// Clipper: no two parts overlap or come closer than the spacing, every part keeps the border.

// Where placement p puts a point of the part: the part moved so its outlines' extents corner
// is at 0,0, rotate(r), translate(x y).
function placer(part, p) {
  let minX = Infinity, minY = Infinity;
  for (const r of part.polygons) for (const [x, y] of r) { minX = Math.min(minX, x); minY = Math.min(minY, y); }
  const a = p.rotation * Math.PI / 180;
  let c = Math.cos(a), s = Math.sin(a);
  if (p.rotation % 90 === 0) { c = Math.round(c); s = Math.round(s); }
  return ([x, y]) => {
    const u = x - minX, v = y - minY;
    return [u * c - v * s + p.x, u * s + v * c + p.y];
  };
}

// The placed outline.
function placedRings(part, p) {
  const place = placer(part, p);
  return part.polygons.filter((r) => r.length >= 3).map((r) => r.map(place));
}

function boxOf(rings) {
  const b = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
  for (const r of rings) for (const [x, y] of r) {
    if (x < b.x0) b.x0 = x; if (y < b.y0) b.y0 = y; if (x > b.x1) b.x1 = x; if (y > b.y1) b.y1 = y;
  }
  return b;
}

function segments(rings) {
  const out = [];
  for (const r of rings)
    for (let i = 0; i < r.length; i++) {
      const a = r[i], b = r[(i + 1) % r.length];
      out.push({ a, b, x0: Math.min(a[0], b[0]), x1: Math.max(a[0], b[0]), y0: Math.min(a[1], b[1]), y1: Math.max(a[1], b[1]) });
    }
  return out;
}

function pointSegDist(p, a, b) {
  const dx = b[0] - a[0], dy = b[1] - a[1], l = dx * dx + dy * dy;
  let t = l > 0 ? ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / l : 0;
  t = Math.max(0, Math.min(1, t));
  return Math.hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]);
}

function orient(a, b, c) { return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]); }

// Whether two segments cross each other's interior (touching and running along do not count).
function properCross(s, t, tol) {
  const la = Math.hypot(s.b[0] - s.a[0], s.b[1] - s.a[1]), lb = Math.hypot(t.b[0] - t.a[0], t.b[1] - t.a[1]);
  const d1 = orient(s.a, s.b, t.a) / la, d2 = orient(s.a, s.b, t.b) / la;
  const d3 = orient(t.a, t.b, s.a) / lb, d4 = orient(t.a, t.b, s.b) / lb;
  return ((d1 > tol && d2 < -tol) || (d1 < -tol && d2 > tol)) && ((d3 > tol && d4 < -tol) || (d3 < -tol && d4 > tol));
}

function segDist(s, t) {
  if (properCross(s, t, 0)) return 0;
  return Math.min(pointSegDist(s.a, t.a, t.b), pointSegDist(s.b, t.a, t.b), pointSegDist(t.a, s.a, s.b), pointSegDist(t.b, s.a, s.b));
}

// Even-odd: inside the material of a part with holes.
function inside(p, rings) {
  let c = false;
  for (const r of rings)
    for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
      const a = r[i], b = r[j];
      if ((a[1] > p[1]) !== (b[1] > p[1]) && p[0] < (b[0] - a[0]) * (p[1] - a[1]) / (b[1] - a[1]) + a[0]) c = !c;
    }
  return c;
}

function boundaryDist(p, segs) {
  let d = Infinity;
  for (const s of segs) d = Math.min(d, pointSegDist(p, s.a, s.b));
  return d;
}

// Points of the part's material well away from its outline: a vertex may sit on another
// part's outline when they touch, these may not.
function samplePoints(rings, segs) {
  const out = [];
  for (const s of segs) {
    const mx = (s.a[0] + s.b[0]) / 2, my = (s.a[1] + s.b[1]) / 2, l = Math.hypot(s.b[0] - s.a[0], s.b[1] - s.a[1]);
    if (l === 0) continue;
    for (const sign of [1, -1]) {
      const p = [mx - sign * (s.b[1] - s.a[1]) / l * l * 0.05, my + sign * (s.b[0] - s.a[0]) / l * l * 0.05];
      if (inside(p, rings)) { out.push(p); break; }
    }
  }
  return out;
}

function near(b, c, d) { return b.x0 - d <= c.x1 && c.x0 - d <= b.x1 && b.y0 - d <= c.y1 && c.y0 - d <= b.y1; }

// Throws when a sheet of the result breaks a rule; `tol` in drawing units.
function checkLayout(input, result, tol = 0.005) {
  const spacing = input.spacing || 0, border = input.border || 0;
  const byId = new Map(input.parts.map((p, i) => [p.id === undefined ? i : p.id, p]));
  for (const sheet of result.sheets) {
    const spec = input.sheets[sheet.sheetIndex];
    const W = spec.width, H = spec.height;
    const items = sheet.placements.map((pl) => {
      const rings = placedRings(byId.get(pl.part), pl);
      const segs = segments(rings);
      return { pl, rings, segs, box: boxOf(rings), samples: samplePoints(rings, segs) };
    });
    for (const it of items) {
      if (spec.polygons) continue;   // rectangular sheets only here
      const b = it.box;
      if (b.x0 < border - tol || b.y0 < border - tol || b.x1 > W - border + tol || b.y1 > H - border + tol)
        throw new Error(`part ${it.pl.part}#${it.pl.copy} leaves the border: ${JSON.stringify(b)}`);
    }
    for (let i = 0; i < items.length; i++)
      for (let j = i + 1; j < items.length; j++) {
        const A = items[i], B = items[j];
        if (!near(A.box, B.box, spacing)) continue;
        const name = `${A.pl.part}#${A.pl.copy} and ${B.pl.part}#${B.pl.copy}`;
        const sa = A.segs.filter((s) => near(s, B.box, spacing + tol)), sb = B.segs.filter((s) => near(s, A.box, spacing + tol));
        let d = Infinity;
        for (const s of sa) for (const t of sb) {
          if (!near(s, t, spacing)) continue;
          if (properCross(s, t, tol)) throw new Error(`outlines of ${name} cross`);
          if (spacing > 0) d = Math.min(d, segDist(s, t));
        }
        if (spacing > 0 && d < spacing - tol) throw new Error(`${name} are ${d} apart, closer than ${spacing}`);
        for (const [P, Q] of [[A, B], [B, A]])
          for (const p of P.samples.concat(P.rings.map((r) => r[0])))
            if (inside(p, Q.rings) && boundaryDist(p, Q.segs) > tol) throw new Error(`${name} overlap`);
      }
  }
}

module.exports = { checkLayout, placedRings, placer };
