'use strict';
// Every layout of the benchmark instances, first and searched, checked on the true outlines
// by an independent floating-point check; seeded runs repeat; the reported best only improves.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { Nester, nest } = require('../nester.js');
const NestPool = require('../nest-pool.js');
const I = require('../../bench/nest_engine/instances.js');
const { checkLayout } = require('./geometry-check.js');

const strips = I.stripInstances();
const instances = [[I.benchShapes(), 2], [I.shopMix(), 2], [I.generatedShapes(), 2]]
  .concat(strips.map((s) => [s, 40]));

for (const [inst, steps] of instances) {
  test(`${inst.name}: every layout keeps the spacing and the border on the true outlines`, () => {
    const n = new Nester(inst, { seed: 11 });
    const first = n.first();
    assert.strictEqual(first.placed, first.total, 'every copy fits');
    assert.ok(!inst.strip || first.sheets.length === 1);
    checkLayout(inst, first, inst.strip ? 1e-6 * inst.sheets[0].height * 1000 : 0.005);
    let best = first;
    for (let i = 0; i < steps; i++) {
      const better = n.step();
      if (!better) continue;
      assert.ok(better.fitness < best.fitness);
      assert.strictEqual(better.placed, better.total);
      checkLayout(inst, better, inst.strip ? 1e-6 * inst.sheets[0].height * 1000 : 0.005);
      best = better;
    }
  });
}

test('the strip instances are present', { skip: strips.length ? false : 'no ../shared/nesting beside the checkout' }, () => {
  assert.strictEqual(strips.length, 3);
});

test('outlines are reduced to few vertices, and the checker sees a spacing fault', () => {
  const mix = I.shopMix(1);
  const n = new Nester(mix, { seed: 1 });
  n.problem.parts.forEach((p, i) => {
    const before = mix.parts[i].polygons.reduce((a, r) => a + r.length, 0);
    assert.ok(p.vertices <= 140, `${mix.parts[i].id}: ${before} vertices became ${p.vertices}`);
  });
  // two circles placed 4 apart where 5 are asked for
  const two = { spacing: 5, border: 0, sheets: [{ width: 200, height: 100 }],
                parts: [{ id: 'c', polygons: [I.ellipse(10, 10)], quantity: 2 }] };
  const bad = { sheets: [{ sheetIndex: 0, placements: [{ part: 'c', copy: 0, rotation: 0, x: 0, y: 0 },
                                                          { part: 'c', copy: 1, rotation: 0, x: 24, y: 0 }] }] };
  assert.throws(() => checkLayout(two, bad), /closer than 5/);
  bad.sheets[0].placements[1].x = 10;
  assert.throws(() => checkLayout(two, bad), /cross|overlap/);
});

test('small parts go into the hole of a ring', () => {
  const input = { spacing: 2, border: 0, sheets: [{ width: 104, height: 104, count: Infinity }],
                  parts: [{ id: 'ring', polygons: [I.ellipse(50, 50, 200), I.ellipse(35, 35, 200, 50, 50, true)], quantity: 1 },
                          { id: 'sq', polygons: [I.rect(18, 18)], quantity: 4 }] };
  const r = nest(input, { seed: 1 });
  assert.strictEqual(r.placed, 5);
  assert.strictEqual(r.sheets.length, 1, 'the squares share the ring\'s sheet');
  checkLayout(input, r);
});

test('the same seed repeats its search; the best never gets worse', () => {
  const inst = strips.length ? strips[0] : I.benchShapes();
  const run = (seed) => {
    const n = new Nester(inst, { seed });
    let best = n.first();
    const seen = [best.fitness];
    for (let i = 0; i < 60; i++) {
      const b = n.step();
      if (b) { assert.ok(b.fitness < best.fitness); best = b; seen.push(b.fitness); }
    }
    return { best, seen };
  };
  const a = run(5), b = run(5);
  assert.deepStrictEqual(a.best, b.best);
  assert.deepStrictEqual(a.seen, b.seen);
});

test('a layout resumed from the snapshots of the one before equals the layout built afresh', () => {
  const inst = strips.length ? strips[2] : I.shopMix(4);
  const n = new Nester(inst, { seed: 9 });
  n.first();
  for (let i = 0; i < 25; i++) n.step();
  const fresh = new Nester(inst, { seed: 9 });
  fresh.genes = n.currentGenes;
  assert.deepStrictEqual(fresh.first(), n.current);
});

test('the worker pool reports a first layout, then only better ones, and keeps the best on stop', async () => {
  const inst = strips.length ? strips[1] : I.benchShapes();
  const layouts = [], progress = [];
  const stopped = await new Promise((resolve, reject) => {
    let run = null;
    const timer = setTimeout(() => run.stop(), 4000);
    run = NestPool.start(inst, {
      seed: 3, workers: 2,
      onProgress: (p) => progress.push(p),
      onLayout: (best, info) => layouts.push({ best, info }),
      onError: (m) => { clearTimeout(timer); reject(new Error(m)); },
      onStopped: resolve,
    });
  });
  assert.ok(layouts.length >= 1);
  assert.strictEqual(layouts[0].info.first, true);
  for (let i = 1; i < layouts.length; i++) {
    assert.strictEqual(layouts[i].info.first, false);
    assert.ok(layouts[i].best.fitness < layouts[i - 1].best.fitness);
  }
  assert.deepStrictEqual(stopped, layouts[layouts.length - 1].best);
  assert.ok(progress.some((p) => p.phase === 'first' && p.total === inst.parts.reduce((a, q) => a + q.quantity, 0)));
  assert.ok(progress.some((p) => p.phase === 'search' && p.iteration > 0));
  checkLayout(inst, stopped, inst.strip ? 1e-6 * inst.sheets[0].height * 1000 : 0.005);
});

// A slot or bar with round ends, as the part import flattens it: thin and many-vertexed.
function stadium(len, width, x = 0, y = 0, steps = 64) {
  const r = width / 2, out = [];
  for (let i = 0; i <= steps; i++) {
    const a = -Math.PI / 2 + Math.PI * i / steps;
    out.push([x + len - r + r * Math.cos(a), y + r + r * Math.sin(a)]);
  }
  for (let i = 0; i <= steps; i++) {
    const a = Math.PI / 2 + Math.PI * i / steps;
    out.push([x + r + r * Math.cos(a), y + r + r * Math.sin(a)]);
  }
  return out;
}

function wavyPlate(w, h, n) {
  const out = [[w, 0], [w, h]];
  for (let i = 0; i <= n; i++) out.push([w - w * i / n, h + 3 * Math.sin(i * 1.3)]);
  out.push([0, 0]);
  return out;
}

// Outlines that simplification would reduce to a line, or grow past a sheet that holds the
// part itself: every copy must still be kept whole and fit.
const thinCases = [
  ['a thin slot beside a plate in one part', {
    spacing: 0, border: 0, sheets: [{ width: 520, height: 110 }],
    parts: [{ id: 'plate+slot', polygons: [I.rect(100, 100), stadium(400, 0.6, 110, 50)], quantity: 1, rotations: [0] },
            { id: 'sq', polygons: [I.rect(30, 30)], quantity: 20, rotations: [0] }] }],
  ['a many-vertex plate with a thin bar', {
    spacing: 0, border: 0, sheets: [{ width: 620, height: 230 }],
    parts: [{ id: 'wavy+bar', polygons: [wavyPlate(600, 150, 400), stadium(500, 4, 0, -20)], quantity: 1, rotations: [0, 180] }] }],
  // 1.5 wide: its box keeps that width, so 50 fit across 100
  ['a thin slot alone', {
    spacing: 0, border: 0, sheets: [{ width: 1200, height: 100 }],
    parts: [{ id: 'slot', polygons: [stadium(1000, 1.5)], quantity: 50, rotations: [0, 90] }] }],
  ['a gear with a thin island', {
    spacing: 0, border: 1, sheets: [{ width: 300, height: 300 }],
    parts: [{ id: 'gear+pin', polygons: [I.ellipse(40, 40, 300), stadium(150, 0.8, 90, 40)], quantity: 3, rotations: [0, 90, 180, 270] }] }],
  // the squares go into the hole, around the dot left standing in it
  ['a many-vertex ring with a small dot in its hole', {
    spacing: 0, border: 0, sheets: [{ width: 100, height: 100, count: Infinity }],
    parts: [{ id: 'ring+dot', polygons: [I.ellipse(50, 50, 300), I.ellipse(35, 35, 300, 50, 50, true), I.ellipse(0.5, 0.5, 64, 50, 50)], quantity: 1 },
            { id: 'sq', polygons: [I.rect(24, 24)], quantity: 4 }] }],
  // a simplified outline reaches past the spaced one; the sheet is only as large as the latter
  ['a many-vertex disc on a sheet of its own size', {
    spacing: 0, border: 2, sheets: [{ width: 54, height: 54 }],
    parts: [{ id: 'disc', polygons: [I.ellipse(25, 25, 1025)], quantity: 1 }] }],
  ['a many-vertex disc with its spacing on a sheet of its own size', {
    spacing: 6, border: 2, sheets: [{ width: 54, height: 54 }],
    parts: [{ id: 'disc', polygons: [I.ellipse(25, 25, 1025)], quantity: 1 }] }],
];

for (const [name, input] of thinCases) {
  test(`${name}: every copy placed, inside the sheet and apart`, () => {
    const n = new Nester(input, { seed: 3 });
    n.problem.parts.forEach((p) => p.shapes.forEach((s) => {
      assert.ok(isFinite(s.width) && isFinite(s.height) && s.width > 0 && s.height > 0, 'a finite size');
    }));
    let r = n.first();
    assert.strictEqual(r.placed, r.total, 'every copy fits');
    checkLayout(input, r);
    for (let i = 0; i < 20; i++) {
      const b = n.step();
      if (b) { checkLayout(input, b); r = b; }
    }
  });
}
