'use strict';
// The no-fit polygons come from convolutions; they must cover what Clipper's Minkowski quads
// cover (else parts could overlap), and little more: the positive winding of a convolution
// also fills some of the sum's holes (a star's tip between two gear teeth), which only
// gives away a few interlocking positions.
const test = require('node:test');
const assert = require('node:assert');
const ClipperLib = require('clipper-lib');
const { sums } = require('../nester.js');
const I = require('../../bench/nest_engine/instances.js');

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
