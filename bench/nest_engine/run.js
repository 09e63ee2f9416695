// Time to the first layout and sheet area used: 200 copies of 10 shapes on 1000 x 600 mm sheets.
// node bench/nest_engine/run.js [iterations]
'use strict';
const path = require('path');
const { Nester } = require(path.join(__dirname, '../../svgnest/nester.js'));

function rect(w, h) { return [[0, 0], [w, 0], [w, h], [0, h]]; }
function poly(n, r, wobble) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const rr = r * (1 + wobble * Math.sin(i * 2.7));
    out.push([r + rr * Math.cos(2 * Math.PI * i / n), r + rr * Math.sin(2 * Math.PI * i / n)]);
  }
  return out;
}
function ell(w, h, t) { return [[0, 0], [w, 0], [w, t], [t, t], [t, h], [0, h]]; }

const shapes = [rect(120, 60), rect(80, 80), rect(200, 30), poly(40, 40, 0), poly(24, 30, 0.15),
                ell(100, 100, 25), ell(60, 140, 20), poly(6, 45, 0), [[0, 0], [150, 0], [75, 90]], rect(50, 25)];
const input = {
  spacing: 3, border: 5,
  sheets: [{ width: 1000, height: 600, count: Infinity }],
  parts: shapes.map((s, i) => ({ id: 'p' + i, polygons: [s], quantity: 20, rotations: [0, 90, 180, 270] })),
};

const t0 = process.hrtime.bigint();
const n = new Nester(input, { seed: 1 });
const first = n.first();
const t1 = process.hrtime.bigint();
const ms = Number(t1 - t0) / 1e6;
console.log(`first layout: ${ms.toFixed(0)} ms, ${first.placed}/${first.total} placed on ${first.sheets.length} sheets, ` +
            `utilisation ${(first.utilisation * 100).toFixed(1)} %`);
const iterations = Number(process.argv[2] || 10);
let best = first;
const t2 = process.hrtime.bigint();
for (let i = 0; i < iterations; i++) { const b = n.step(); if (b) best = b; }
const per = Number(process.hrtime.bigint() - t2) / 1e6 / Math.max(1, iterations);
console.log(`search: ${iterations} steps, ${per.toFixed(0)} ms a step, best ${best.sheets.length} sheets, ` +
            `utilisation ${(best.utilisation * 100).toFixed(1)} %`);
