'use strict';
// Parts of several separate outlines (a plate with a hole beside a disc, a triangle and a tab)
// on sheets given as polygons: every island of every copy lies inside the sheet.
const test = require('node:test');
const assert = require('node:assert');
const { Nester } = require('../nester.js');
const { checkLayout, placedRings } = require('./geometry-check.js');

function rng(seed) {
  let a = seed >>> 0;
  return () => { a = (a + 0x6d2b79f5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
}
const rect = (x, y, w, h) => [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];
const disc = (cx, cy, r) => Array.from({ length: 24 }, (_, k) => [cx + r * Math.cos(k * Math.PI / 12), cy + r * Math.sin(k * Math.PI / 12)]);

// Islands scattered around the plate, in random order, so the first ring is any of them; the
// hole follows its plate.
function islandPart(rand, id) {
  const pw = 40 + rand() * 60, ph = 30 + rand() * 40, px = 60 + rand() * 20, py = 50 + rand() * 20;
  const groups = [[rect(px, py, pw, ph), rect(px + pw / 3, py + ph / 3, pw / 4, ph / 4).reverse()],
                  [disc(20 + rand() * 20, 20 + rand() * 20, 8 + rand() * 10)],
                  [[[10, py + ph + 10], [50, py + ph + 10], [30, py + ph + 40]]],
                  [rect(px + pw + 5 + rand() * 20, py, 5, 15 + rand() * 20)]];
  for (let i = groups.length - 1; i > 0; i--) { const j = Math.floor(rand() * (i + 1)); [groups[i], groups[j]] = [groups[j], groups[i]]; }
  return { id, polygons: groups.flat(), quantity: 4 + Math.floor(rand() * 3), rotations: [0, 90, 180, 270] };
}

function inside(p, ring) {
  let c = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i], [xj, yj] = ring[j];
    if ((yi > p[1]) !== (yj > p[1]) && p[0] < (xj - xi) * (p[1] - yi) / (yj - yi) + xi) c = !c;
  }
  return c;
}

test('every island of a many-outline part stays on a polygon sheet', () => {
  const sheets = [
    { name: 'rectangle', polygons: [rect(0, 0, 400, 300)] },
    // an L of leftover material
    { name: 'L', polygons: [[[0, 0], [420, 0], [420, 140], [180, 140], [180, 320], [0, 320]]] },
  ];
  for (const seed of [1, 2, 3, 4, 5]) {
    for (const s of sheets) {
      const rand = rng(seed * 7919);
      const input = { parts: [islandPart(rand, 'a'), islandPart(rand, 'b')], sheets: [{ polygons: s.polygons, count: 1 }],
                      spacing: 3, border: 0 };
      const n = new Nester(input, { seed });
      const results = [n.first(), n.step(), n.step()].filter(Boolean);
      for (const r of results) {
        assert.ok(r.placed > 0, `seed ${seed} ${s.name}: something is placed`);
        checkLayout(input, r, 0.01);
        for (const sh of r.sheets)
          for (const pl of sh.placements)
            for (const ring of placedRings(input.parts.find((p) => p.id === pl.part), pl))
              for (const pt of ring)
                assert.ok(inside(pt, s.polygons[0]), `seed ${seed} ${s.name}: ${pl.part}#${pl.copy} reaches ${pt} outside the sheet`);
      }
    }
  }
});
