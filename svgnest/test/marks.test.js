'use strict';
// Parts whose marks (engraved lines) lie beside or inside their outline: every mark of every
// copy stays on the sheet inside the border and keeps the spacing from every other copy, and
// marks inside the outline leave the layout as it was.
const test = require('node:test');
const assert = require('node:assert');
const { Nester } = require('../nester.js');
const { checkLayout, placedRings, placer } = require('./geometry-check.js');

function rng(seed) {
  let a = seed >>> 0;
  return () => { a = (a + 0x6d2b79f5) >>> 0; let t = Math.imul(a ^ (a >>> 15), a | 1); t ^= t + Math.imul(t ^ (t >>> 7), t | 61); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
}
const rect = (x, y, w, h) => [[x, y], [x + w, y], [x + w, y + h], [x, y + h]];

// The marks moved as placedRings moves the outline.
function placedMarks(part, p) {
  const place = placer(part, p);
  return (part.marks || []).map((m) => ({ closed: !!m.closed, points: m.points.map(place) }));
}

function segs(lines) {
  const out = [];
  for (const l of lines) {
    const n = l.points.length;
    for (let i = 0; i + 1 < n + (l.closed ? 1 : 0); i++) out.push([l.points[i], l.points[(i + 1) % n]]);
    if (n === 1) out.push([l.points[0], l.points[0]]);
  }
  return out;
}
function ptSeg(p, a, b) {
  const dx = b[0] - a[0], dy = b[1] - a[1], l = dx * dx + dy * dy;
  const t = l > 0 ? Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / l)) : 0;
  return Math.hypot(a[0] + t * dx - p[0], a[1] + t * dy - p[1]);
}
function cross(s, t) {
  const o = (a, b, c) => (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
  return o(s[0], s[1], t[0]) * o(s[0], s[1], t[1]) < 0 && o(t[0], t[1], s[0]) * o(t[0], t[1], s[1]) < 0;
}
function segDist(s, t) {
  if (cross(s, t)) return 0;
  return Math.min(ptSeg(s[0], t[0], t[1]), ptSeg(s[1], t[0], t[1]), ptSeg(t[0], s[0], s[1]), ptSeg(t[1], s[0], s[1]));
}
function insideRings(p, rings) {
  let c = false;
  for (const r of rings)
    for (let i = 0, j = r.length - 1; i < r.length; j = i++) {
      const [xi, yi] = r[i], [xj, yj] = r[j];
      if ((yi > p[1]) !== (yj > p[1]) && p[0] < (xj - xi) * (p[1] - yi) / (yj - yi) + xi) c = !c;
    }
  return c;
}

// A plate with a label line beside it (left, right, above or below, any gap), a closed mark
// (a square outline) beside another side, and a scribble inside.
function markedPart(rand, id) {
  const w = 30 + rand() * 50, h = 20 + rand() * 40;
  const gap = 1 + rand() * 15, len = 5 + rand() * 20;
  const side = Math.floor(rand() * 4);
  const label = [[-gap - len, h / 2], [-gap, h / 2]];
  const line = side === 0 ? label
    : side === 1 ? [[w + gap, h / 2], [w + gap + len, h / 2 + rand() * 5]]
    : side === 2 ? [[w / 2, -gap], [w / 2 + 3, -gap - len]]
    : [[w / 3, h + gap], [w / 3 + len, h + gap]];
  const q = 4 + rand() * 6;
  const square = side === 1 ? rect(-gap - q, 2, q, q) : rect(w + gap, 2, q, q);
  const inner = [[w * 0.2, h * 0.3], [w * 0.5, h * 0.7], [w * 0.8, h * 0.4]];
  return { id, polygons: [rect(0, 0, w, h)], quantity: 4 + Math.floor(rand() * 4), rotations: [0, 90, 180, 270],
           marks: [{ points: line, closed: false }, { points: square, closed: true }, { points: inner, closed: false }] };
}

function checkMarks(input, result, tol) {
  const spacing = input.spacing, border = input.border;
  for (const sheet of result.sheets) {
    const { width: W, height: H } = input.sheets[sheet.sheetIndex];
    const items = sheet.placements.map((pl) => {
      const part = input.parts.find((p) => p.id === pl.part);
      const rings = placedRings(part, pl);
      const outline = segs(rings.map((r) => ({ points: r, closed: true })));
      return { name: `${pl.part}#${pl.copy}`, rings, outline, marks: segs(placedMarks(part, pl)) };
    });
    for (const it of items)
      for (const [a, b] of it.marks)
        for (const [x, y] of [a, b])
          assert.ok(x >= border - tol && y >= border - tol && x <= W - border + tol && y <= H - border + tol,
                    `${it.name}: a mark reaches ${x}, ${y}, off the sheet`);
    for (const A of items)
      for (const B of items) {
        if (A === B) continue;
        for (const m of A.marks) {
          assert.ok(!insideRings(m[0], B.rings), `${A.name}: a mark lies on ${B.name}`);
          for (const t of B.outline.concat(B.marks))
            assert.ok(segDist(m, t) >= spacing - tol, `${A.name}: a mark comes ${segDist(m, t)} near ${B.name}`);
        }
      }
  }
}

test('marks beside the outline stay on the sheet and off every other copy', () => {
  for (const seed of [1, 2, 3, 4, 5, 6]) {
    const rand = rng(seed * 104729);
    const input = { parts: [markedPart(rand, 'a'), markedPart(rand, 'b'), markedPart(rand, 'c')],
                    sheets: [{ width: 300, height: 200, count: Infinity }], spacing: 2, border: seed % 2 ? 0 : 3 };
    const n = new Nester(input, { seed });
    const results = [n.first(), n.step(), n.step(), n.step()].filter(Boolean);
    for (const r of results) {
      assert.strictEqual(r.placed, r.total, `seed ${seed}: every copy is placed`);
      checkLayout(input, r, 0.01);
      checkMarks(input, r, 0.01);
    }
  }
});

test('marks inside the outline leave the layout unchanged', () => {
  for (const seed of [1, 2, 3]) {
    const rand = rng(seed * 7919);
    const parts = [0, 1, 2].map((k) => {
      const w = 20 + rand() * 60, h = 15 + rand() * 40;
      const inner = Array.from({ length: 5 }, () => [w * (0.1 + 0.8 * rand()), h * (0.1 + 0.8 * rand())]);
      return { id: 'p' + k, polygons: [rect(0, 0, w, h)], quantity: 3 + k, rotations: [0, 90],
               marks: [{ points: inner, closed: false }, { points: rect(w * 0.3, h * 0.3, w * 0.2, h * 0.2), closed: true }] };
    });
    const plain = parts.map((p) => Object.assign({}, p, { marks: undefined }));
    const run = (ps) => new Nester({ parts: ps, sheets: [{ width: 250, height: 160, count: Infinity }], spacing: 2, border: 1 },
                                   { seed }).first();
    const a = run(parts), b = run(plain);
    assert.deepStrictEqual(a.sheets.map((s) => s.placements), b.sheets.map((s) => s.placements), `seed ${seed}`);
  }
});
