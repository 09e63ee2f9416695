'use strict';
// Engine tests: every layout is checked geometrically, not against stored numbers.
const test = require('node:test');
const assert = require('node:assert');
const ClipperLib = require('clipper-lib');
const { nest, Nester } = require('../nester.js');

const S = 1000;
const TOL = 0.01;

function rect(w, h, x = 0, y = 0) { return [[x, y], [x + w, y], [x + w, y + h], [x, y + h]]; }
function circle(r, n = 32, cx = r, cy = r) {
  const out = [];
  for (let i = 0; i < n; i++) out.push([cx + r * Math.cos(2 * Math.PI * i / n), cy + r * Math.sin(2 * Math.PI * i / n)]);
  return out;
}
// U shape opening upwards
function ushape(w, h, t) {
  return [[0, 0], [w, 0], [w, h], [w - t, h], [w - t, t], [t, t], [t, h], [0, h]];
}

function toPaths(rings) { return rings.map((r) => r.map(([x, y]) => ({ X: Math.round(x * S), Y: Math.round(y * S) }))); }

// The placed outline of a part: its extents corner moved to 0,0, then rotate(r), then translate(x y).
function placedPaths(part, p) {
  let minX = Infinity, minY = Infinity;
  for (const r of part.polygons) for (const [x, y] of r) { minX = Math.min(minX, x); minY = Math.min(minY, y); }
  const a = p.rotation * Math.PI / 180, c = Math.cos(a), s = Math.sin(a);
  return toPaths(part.polygons.map((r) => r.map(([x, y]) => {
    const u = x - minX, v = y - minY;
    return [u * c - v * s + p.x, u * s + v * c + p.y];
  })));
}

function clipArea(subj, clip, type) {
  const c = new ClipperLib.Clipper();
  c.AddPaths(subj, ClipperLib.PolyType.ptSubject, true);
  c.AddPaths(clip, ClipperLib.PolyType.ptClip, true);
  const out = [];
  c.Execute(type, out, ClipperLib.PolyFillType.pftEvenOdd, ClipperLib.PolyFillType.pftEvenOdd);
  return out.reduce((a, r) => a + ClipperLib.Clipper.Area(r), 0) / (S * S);
}

function grow(paths, d) {
  const o = new ClipperLib.ClipperOffset(2, 0.25);
  o.AddPaths(paths, ClipperLib.JoinType.jtRound, ClipperLib.EndType.etClosedPolygon);
  const out = [];
  o.Execute(out, d * S);
  return out;
}

function sheetPaths(sheet) { return sheet.polygons ? toPaths(sheet.polygons) : toPaths([rect(sheet.width, sheet.height)]); }

// No two parts closer than the spacing, every part inside its sheet by the border.
function checkLayout(input, result) {
  const partsById = new Map(input.parts.map((p, i) => [p.id === undefined ? i : p.id, p]));
  for (const sheet of result.sheets) {
    const spec = input.sheets[sheet.sheetIndex];
    const inside = grow(sheetPaths(spec), -((input.border || 0) - TOL));
    const shapes = sheet.placements.map((p) => placedPaths(partsById.get(p.part), p));
    shapes.forEach((sh, i) => {
      assert.ok(clipArea(sh, inside, ClipperLib.ClipType.ctDifference) < 1e-4, `part ${i} leaves sheet ${sheet.sheetIndex}`);
    });
    const half = Math.max(0, (input.spacing || 0) / 2 - TOL);
    const grown = shapes.map((sh) => (half > 0 ? grow(sh, half) : sh));
    for (let i = 0; i < grown.length; i++)
      for (let j = i + 1; j < grown.length; j++)
        assert.ok(clipArea(grown[i], grown[j], ClipperLib.ClipType.ctIntersection) < 1e-4,
          `parts ${i} and ${j} on sheet ${sheet.sheetIndex} are closer than the spacing`);
  }
}

test('rectangles and circles keep the spacing and the border', () => {
  const input = {
    spacing: 3, border: 5,
    sheets: [{ width: 300, height: 200, count: Infinity }],
    parts: [
      { id: 'a', polygons: [rect(80, 40)], quantity: 5, rotations: [0, 90, 180, 270] },
      { id: 'b', polygons: [circle(15)], quantity: 6, rotations: [0, 90] },
      { id: 'c', polygons: [rect(50, 50), rect(20, 20, 15, 15)], quantity: 3, rotations: [0] },
    ],
  };
  const r = nest(input, { iterations: 5 });
  assert.strictEqual(r.unplaced.length, 0);
  assert.strictEqual(r.placed, 14);
  checkLayout(input, r);
});

test('concave parts interlock without overlapping', () => {
  const input = {
    spacing: 1, border: 0,
    sheets: [{ width: 120, height: 120, count: 1 }],
    parts: [{ id: 'u', polygons: [ushape(50, 40, 8)], quantity: 6, rotations: [0, 90, 180, 270] },
            { id: 'k', polygons: [rect(20, 20)], quantity: 4 }],
  };
  const r = nest(input, { iterations: 10 });
  checkLayout(input, r);
  assert.ok(r.placed >= 8);
});

test('a part that fits only turned is turned; grain lock keeps 0 and 180', () => {
  const sheets = [{ width: 100, height: 50 }];
  const turned = nest({ sheets, parts: [{ polygons: [rect(40, 90)], rotations: [0, 90, 180, 270] }] });
  assert.strictEqual(turned.placed, 1);
  assert.ok([90, 270].includes(turned.sheets[0].placements[0].rotation));
  checkLayout({ sheets, parts: [{ polygons: [rect(40, 90)] }] }, turned);

  const locked = nest({ sheets, parts: [{ polygons: [rect(40, 90)], rotations: [0, 180] }] });
  assert.strictEqual(locked.placed, 0);
  assert.deepStrictEqual(locked.unplaced, [{ part: 0, copy: 0 }]);

  const grain = nest({ sheets: [{ width: 300, height: 300, count: 2 }],
                       parts: [{ polygons: [ushape(60, 30, 10)], quantity: 8, rotations: [0, 180] }] }, { iterations: 10 });
  for (const s of grain.sheets) for (const p of s.placements) assert.ok([0, 180].includes(p.rotation));
});

test('copies overflow onto more sheets, a part too large is unplaced', () => {
  const input = { spacing: 0, border: 0, sheets: [{ width: 100, height: 100, count: Infinity }],
                  parts: [{ id: 'sq', polygons: [rect(60, 60)], quantity: 4 }, { id: 'big', polygons: [rect(150, 20)], quantity: 2 }] };
  const r = nest(input);
  assert.strictEqual(r.sheets.length, 4);
  assert.deepStrictEqual(r.unplaced, [{ part: 'big', copy: 0 }, { part: 'big', copy: 1 }]);
  checkLayout(input, r);
  // a limited stock of sheets leaves the rest unplaced, and exact fits are kept
  const exact = nest({ sheets: [{ width: 100, height: 100, count: 1 }, { width: 50, height: 100, count: 1 }],
                       parts: [{ polygons: [rect(50, 100)], quantity: 4 }] });
  assert.strictEqual(exact.placed, 3);
  assert.deepStrictEqual(exact.sheets.map((s) => s.placements.length), [2, 1]);
  assert.strictEqual(exact.unplaced.length, 1);
});

test('polygon sheets: an L-shaped remnant and a sheet with a hole', () => {
  const L = [[0, 0], [200, 0], [200, 60], [60, 60], [60, 200], [0, 200]];
  const input = { spacing: 2, border: 2, sheets: [{ polygons: [L], count: 1 }],
                  parts: [{ id: 'p', polygons: [rect(50, 25)], quantity: 12, rotations: [0, 90] }] };
  const r = nest(input, { iterations: 5 });
  checkLayout(input, r);
  assert.ok(r.placed >= 8, `placed ${r.placed}`);

  const holed = { spacing: 0, border: 0, sheets: [{ polygons: [rect(100, 100), rect(60, 60, 20, 20)] }],
                  parts: [{ id: 'q', polygons: [rect(18, 18)], quantity: 30 }] };
  const h = nest(holed);
  checkLayout(holed, h);
  assert.strictEqual(h.placed, 16);   // a ring of 18 mm squares fits 4 a side around the hole
});

test('the same seed repeats its layout; the search never gets worse', () => {
  const input = { spacing: 2, border: 0, sheets: [{ width: 250, height: 150, count: Infinity }],
                  parts: [{ polygons: [ushape(40, 30, 6)], quantity: 6, rotations: [0, 90, 180, 270] },
                          { polygons: [circle(12)], quantity: 5 }, { polygons: [rect(70, 20)], quantity: 3, rotations: [0, 90] }] };
  const a = nest(input, { seed: 7, iterations: 15 });
  const b = nest(input, { seed: 7, iterations: 15 });
  assert.deepStrictEqual(a, b);
  const n = new Nester(input, { seed: 3 });
  let best = n.first().fitness;
  for (let i = 0; i < 15; i++) {
    const better = n.step();
    if (better) { assert.ok(better.fitness < best); best = better.fitness; checkLayout(input, better); }
  }
});

test('a better layout never reports fewer copies, more sheets or a longer last sheet', () => {
  // triangles, squares and ellipses on one short sheet
  const input = { spacing: 0, border: 0, sheets: [{ width: 300, height: 60 }],
                  parts: [{ id: 't', polygons: [[[0, 0], [40, 10], [0, 20]]], quantity: 10 },
                          { id: 's', polygons: [rect(15, 15)], quantity: 10 }, { id: 'e', polygons: [circle(12, 60).map(([x, y]) => [x, y * 2 / 3])], quantity: 10 }] };
  const figures = (r) => [r.placed, -r.sheets.length, -r.sheets[r.sheets.length - 1].length];
  const n = new Nester(input, { seed: 1 });
  let best = figures(n.first());
  for (let i = 0; i < 400; i++) {
    const better = n.step();
    if (!better) continue;
    const now = figures(better), k = now.findIndex((v, j) => v !== best[j]);
    assert.ok(k < 0 || now[k] > best[k], `step ${i}: ${best} became ${now}`);
    best = now;
  }
});

test('bad input is refused with a clear error', () => {
  assert.throws(() => nest({ parts: [], sheets: [] }), /at least one sheet/);
  assert.throws(() => nest({ parts: [{ polygons: [] }], sheets: [{ width: 10, height: 10 }] }), /no polygons/);
  assert.throws(() => nest({ parts: [{ polygons: [[[0, 0], [NaN, 1], [1, 1]]] }], sheets: [{ width: 10, height: 10 }] }), /finite/);
  assert.throws(() => nest({ parts: [], sheets: [{ width: -1, height: 10 }] }), /width and height/);
  assert.throws(() => nest({ spacing: -1, parts: [], sheets: [{ width: 1, height: 1 }] }), /negative/);
});
