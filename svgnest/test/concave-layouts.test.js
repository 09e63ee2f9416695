'use strict';
// Concave parts at any angle: every layout the engine reports, first and searched, is checked
// on the true outlines for overlap and spacing. Turned outlines have edges that are parallel
// only to within rounding, which is where no-fit polygons used to crack.
const test = require('node:test');
const assert = require('node:assert');
const { Nester } = require('../nester.js');
const { checkLayout } = require('./geometry-check.js');
const { rng, ell, turn, concave } = require('./concave.js');

const PAGE_ROTATIONS = [0, 90, 180, 270];

function checkRun(input, seed, steps) {
  const n = new Nester(input, { seed });
  const first = n.first();
  assert.strictEqual(first.placed, first.total, 'every copy fits');
  checkLayout(input, first);
  for (let i = 0; i < steps; i++) {
    const better = n.step();
    if (better) checkLayout(input, better);
  }
}

const L = ell(60, 50, 10);
const sheet = [{ width: 431, height: 312 }];
const fixed = [
  ['an L turned by the engine by 10 degrees', { parts: [{ id: 'L', polygons: [L], quantity: 8, rotations: [10] }] }],
  ['an L turned by the engine by 15 degrees', { parts: [{ id: 'L', polygons: [L], quantity: 8, rotations: [15] }] }],
  ['an L drawn turned by 15 degrees', { parts: [{ id: 'L', polygons: [turn(L, 15)], quantity: 20, rotations: PAGE_ROTATIONS }] }],
];

for (const [name, input] of fixed) {
  test(`${name}: copies never cross`, () => {
    checkRun({ spacing: 2, border: 0, sheets: sheet, ...input }, 1, 10);
  });
}

// One or two concave parts drawn at random angles; mostly the page's rotations, sometimes two
// arbitrary angles the engine turns them by.
function randomInput(seed, spacing) {
  const r = rng(seed);
  const arbitrary = r() < 0.3;
  const parts = [];
  for (let k = 0, count = 1 + Math.floor(r() * 2); k < count; k++) {
    const shape = concave(r);
    parts.push({ id: `${shape.kind}${k}`, polygons: [shape.ring], quantity: 4 + Math.floor(r() * 7),
                 rotations: arbitrary ? [Math.round(r() * 3600) / 10, Math.round(r() * 3600) / 10] : PAGE_ROTATIONS });
  }
  return { spacing, border: 0, sheets: [{ width: 300, height: 200, count: Infinity }], parts };
}

for (const spacing of [0, 2, 5]) {
  test(`random concave parts at spacing ${spacing}: no layout overlaps or breaks the spacing`, () => {
    for (let seed = 1; seed <= 24; seed++) {
      const input = randomInput(seed * 7 + spacing, spacing);
      try {
        checkRun(input, seed, 8);
      } catch (e) {
        e.message = `seed ${seed * 7 + spacing} (${input.parts.map((p) => p.id + ' at ' + p.rotations).join(', ')}): ${e.message}`;
        throw e;
      }
    }
  });
}
