'use strict';
// The no-fit polygons come from convolutions; they must cover what Clipper's Minkowski quads
// cover (else parts could overlap), and little more: the positive winding of a convolution
// also fills some of the sum's holes (a star's tip between two gear teeth), which only
// gives away a few interlocking positions.
const test = require('node:test');
const assert = require('node:assert');
const ClipperLib = require('clipper-lib');
const { sums, Nester } = require('../nester.js');
const I = require('../../bench/nest_engine/instances.js');
const { checkLayout } = require('./geometry-check.js');
const { rng, ell, concave } = require('./concave.js');

const C = ClipperLib.Clipper;
function ring(points, s = 100) {
  const r = points.map(([x, y]) => ({ X: Math.round(x * s), Y: Math.round(y * s) }));
  return C.Orientation(r) ? r : r.reverse();
}
function area(paths) { return paths.reduce((a, r) => a + C.Area(r), 0); }
function minusArea(a, b) {
  const c = new C();
  c.AddPaths(a, ClipperLib.PolyType.ptSubject, true);
  c.AddPaths(b, ClipperLib.PolyType.ptClip, true);
  const out = [];
  c.Execute(ClipperLib.ClipType.ctDifference, out, ClipperLib.PolyFillType.pftNonZero, ClipperLib.PolyFillType.pftNonZero);
  return Math.abs(area(out));
}
function wobbly(n, seed) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const a = 2 * Math.PI * i / n, r = 10 + 8 * Math.sin(seed * 7.1 + i * 2.3) ** 2;
    out.push([r * Math.cos(a), r * Math.sin(a)]);
  }
  return out;
}

test('convolution sums cover the quad sums and little more', () => {
  const shapes = {
    rect: I.rect(10, 5), square: I.rect(7, 7),
    L: [[0, 0], [10, 0], [10, 3], [3, 3], [3, 10], [0, 10]],
    U: [[0, 0], [50, 0], [50, 40], [40, 40], [40, 8], [10, 8], [10, 40], [0, 40]],
    panel: I.fingerPanel(40, 25, 3, 3, 2),
    gear: I.spurGear(2, 10).filter((p, i) => i % 3 === 0),
    star: [[0, 10], [3, 3], [10, 3], [4, -1], [6, -8], [0, -4], [-6, -8], [-4, -1], [-10, 3], [-3, 3]],
    w1: wobbly(9, 1), w2: wobbly(14, 2), w3: wobbly(7, 3),
  };
  const names = Object.keys(shapes);
  let viaConvolution = 0;
  for (const a of names)
    for (const b of names) {
      const A = ring(shapes[a]), B = ring(shapes[b]).map((p) => ({ X: -p.X, Y: -p.Y }));
      const conv = sums.convolution(A, B);
      if (!conv) continue;
      viaConvolution++;
      const quads = sums.quads(A, B);
      const missing = minusArea(quads, conv), extra = minusArea(conv, quads);
      assert.ok(missing <= 1e-6 * area(quads) + 200, `${a} + ${b}: ${missing} of ${area(quads)} not covered`);
      assert.ok(extra <= 1e-2 * area(quads) + 200, `${a} + ${b}: ${extra} more than ${area(quads)}`);
    }
  assert.ok(viaConvolution >= names.length * names.length * 0.9, `only ${viaConvolution} pairs by convolution`);
});

// A crack of near-zero width into a no-fit polygon hides from any area test, but its tip is a
// vertex where the two parts overlap deeply: every vertex must be a touching position.
test('every vertex of a no-fit polygon of turned concave outlines is a touching position', () => {
  const r = rng(5);
  const cases = [[ell(60, 50, 10), 10, 2], [ell(60, 50, 10), 15, 2]];
  for (let k = 0; k < 9; k++) cases.push([concave(r).ring, Math.round(r() * 3600) / 10, [0, 2, 5][k % 3]]);
  for (const [ringIn, deg, spacing] of cases) {
    const input = { spacing, border: 0, sheets: [{ width: 1000, height: 1000 }],
                    parts: [{ id: 'p', polygons: [ringIn], quantity: 2, rotations: [deg, deg + 180] }] };
    const n = new Nester(input);
    const { parts, cache, scale } = n.problem;
    const [A, B] = parts[0].shapes, at = 300 * scale;
    const place = (s, X, Y, copy) => ({ part: 'p', copy, rotation: s.rotation, x: (X + s.shift.X) / scale, y: (Y + s.shift.Y) / scale });
    for (const [P, Q] of [[A, A], [A, B]])
      for (const ringOut of cache.nfp(P, Q, parts))
        for (const v of ringOut) {
          const two = { sheets: [{ sheetIndex: 0, placements: [place(P, at, at, 0), place(Q, at + v.X, at + v.Y, 1)] }] };
          assert.doesNotThrow(() => checkLayout(input, two), `${deg} degrees, spacing ${spacing}, vertex ${v.X},${v.Y}`);
        }
  }
});
