// The nest page's path flattening (static/pages/svg_geometry.js) on seeded random arcs and
// cubics under random transforms: every point of the polyline and of the true curve lies
// within the tolerance of the other.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

global.window = {};
require(path.join(__dirname, '../../static/pages/svg_geometry.js'));
const G = global.window.SvgGeometry;

function rng(seed) {
  let a = seed >>> 0;
  return () => { a = (a + 0x6d2b79f5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
}

function segDist(p, a, b) {
  const dx = b[0] - a[0], dy = b[1] - a[1], l = dx * dx + dy * dy;
  const t = l > 0 ? Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / l)) : 0;
  return Math.hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]);
}
function dist(p, line) {
  let d = Infinity;
  for (let i = 0; i + 1 < line.length; i++) d = Math.min(d, segDist(p, line[i], line[i + 1]));
  return d;
}
// The largest distance from a point of `a` (its vertices and the middles of its edges) to `b`.
function reach(a, b) {
  let worst = 0;
  for (let i = 0; i < a.length; i++) {
    worst = Math.max(worst, dist(a[i], b));
    if (i + 1 < a.length) worst = Math.max(worst, dist([(a[i][0] + a[i + 1][0]) / 2, (a[i][1] + a[i + 1][1]) / 2], b));
  }
  return worst;
}

function randomMatrix(rand) {
  const r = rand() * 2 * Math.PI, sx = 0.2 + rand() * 3, sy = 0.2 + rand() * 3, k = rand() - 0.5;
  return G.mul([Math.cos(r), Math.sin(r), -Math.sin(r), Math.cos(r), rand() * 500, rand() * 500], [sx, 0, k * sx, sy, 0, 0]);
}

test('arcs and cubics are flattened within the tolerance after any transform', () => {
  const rand = rng(20261228);
  for (let n = 0; n < 40; n++) {
    const m = randomMatrix(rand), tol = [0.01, 0.05][n % 2];
    let d, truth = [];
    if (n % 4 < 2) {
      // an arc given by its centre form, written in the endpoint form
      const cx = rand() * 300, cy = rand() * 300, rx = 1 + rand() * 200, ry = 1 + rand() * 200, phi = rand() * 360;
      const t0 = rand() * 2 * Math.PI, sweep = (rand() - 0.5) * 2 * Math.PI * 0.999;
      const c = Math.cos(phi * Math.PI / 180), s = Math.sin(phi * Math.PI / 180);
      const at = (t) => [cx + rx * Math.cos(t) * c - ry * Math.sin(t) * s, cy + rx * Math.cos(t) * s + ry * Math.sin(t) * c];
      const [x0, y0] = at(t0), [x1, y1] = at(t0 + sweep);
      d = `M${x0} ${y0} A${rx} ${ry} ${phi} ${Math.abs(sweep) > Math.PI ? 1 : 0} ${sweep > 0 ? 1 : 0} ${x1} ${y1}`;
      for (let k = 0; k <= 3000; k++) truth.push(at(t0 + sweep * k / 3000));
    } else {
      const p = Array.from({ length: 4 }, () => [rand() * 300, rand() * 300]);
      d = `M${p[0]} C${p[1]} ${p[2]} ${p[3]}`;
      for (let k = 0; k <= 3000; k++) {
        const t = k / 3000, u = 1 - t;
        truth.push([0, 1].map((i) => u * u * u * p[0][i] + 3 * u * u * t * p[1][i] + 3 * u * t * t * p[2][i] + t * t * t * p[3][i]));
      }
    }
    truth = truth.map(([x, y]) => G.apply(m, x, y));
    const [line] = G.flatten(G.pathSegments(d), m, tol);
    assert.ok(reach(line.pts, truth) <= tol + 1e-3, `case ${n}: ${d} strays ${reach(line.pts, truth)} from its curve`);
    assert.ok(reach(truth.filter((_, k) => k % 3 === 0), line.pts) <= tol * 1.001, `case ${n}: ${d} misses part of its curve`);
  }
});

test('a 300 mm circle of two arcs takes a few hundred points at 0.01 mm', () => {
  const [line] = G.flatten(G.pathSegments('M0 150 A150 150 0 0 1 300 150 A150 150 0 0 1 0 150 Z'), [1, 0, 0, 1, 0, 0], 0.01);
  assert.ok(line.closed);
  assert.ok(line.pts.length > 200 && line.pts.length < 400, String(line.pts.length));
  for (const [x, y] of line.pts) assert.ok(Math.abs(Math.hypot(x - 150, y - 150) - 150) < 1e-9);
  assert.throws(() => G.flatten(G.pathSegments('M0 0 A1e6 1e6 0 0 1 2e6 0'), [1, 0, 0, 1, 0, 0], 1e-6), /too many points/);
});

test('path data: relative commands, implied line-tos, reflected controls and closing', () => {
  const subs = G.pathSegments('m10 10 h10 v10 h-10 z m5 5 l1 0 1 1 M0 0 Q10 0 10 10 T20 20 S30 30 40 40');
  assert.deepStrictEqual(subs.map((s) => [s.start, s.closed, s.segs.length]), [[[10, 10], true, 3], [[15, 15], false, 2], [[0, 0], false, 3]]);
  assert.deepStrictEqual(subs[1].segs.map((g) => g.p), [[16, 15], [17, 16]]);
  const [q, t, c] = subs[2].segs;
  assert.deepStrictEqual(q.p, [10, 10]);
  // T reflects the quadratic control (10, 0) about (10, 10): (10, 20), raised to a cubic
  assert.deepStrictEqual(t.c1.map((v) => Math.round(v * 1e9) / 1e9), [10, 16.666666667]);
  // S after a non-cubic takes the current point as its first control
  assert.deepStrictEqual(c.c1, [20, 20]);
  assert.deepStrictEqual(G.pathSegments('M0 0 A0 5 0 0 1 10 0')[0].segs, [{ t: 'L', p: [10, 0] }]);
});
