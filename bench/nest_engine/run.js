// The nesting engine's benchmark: for each instance the first layout's time (one core, this
// thread, cold and warm) and its usage, then the best found by a search with several workers after 10, 30
// and 60 s. Strip instances report the strip density (part area over height x used length).
//
//   node bench/nest_engine/run.js [--short] [--workers N] [--only NAME] [--seed N]
//   --short: checkpoints at 2, 5 and 10 s instead of 10, 30 and 60 s.
'use strict';
const path = require('path');
const { Nester } = require(path.join(__dirname, '../../svgnest/nester.js'));
const NestPool = require(path.join(__dirname, '../../svgnest/nest-pool.js'));
const I = require('./instances.js');

const args = process.argv.slice(2);
function opt(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}
const short = args.includes('--short');
const workers = Number(opt('--workers', 4));
const only = opt('--only', null);
const seed = Number(opt('--seed', 1));
const marks = short ? [2, 5, 10] : [10, 30, 60];

const instances = [I.benchShapes(), I.shopMix(), I.generatedShapes(), ...I.stripInstances()]
  .filter((inst) => !only || inst.name.startsWith(only));

function figure(inst, r) {
  if (!r) return '-';
  if (inst.strip) return `${(I.stripDensity(inst, r) * 100).toFixed(1)} % density`;
  // usage of the material taken: the full sheets, and the last one up to its used length
  const last = r.sheets.length ? r.sheets[r.sheets.length - 1].length : 0;
  const sheet = inst.sheets[0];
  const taken = (r.sheets.length - 1) * sheet.width * sheet.height + last * sheet.height;
  return `${r.placed}/${r.total} on ${r.sheets.length} sheet(s), last sheet used to ${last.toFixed(0)} of ` +
         `${sheet.width}: ${(r.partArea / taken * 100).toFixed(1)} % of the material taken`;
}

function search(inst) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const seen = [];
    let best = null, iterations = 0, firstMs = null;
    const run = NestPool.start(inst, {
      seed, workers,
      onProgress: (p) => { if (p.phase === 'search') iterations = p.iteration; },
      onLayout: (b, info) => {
        if (info.first) firstMs = Date.now() - t0;
        best = b;
      },
      onError: (m) => { console.log(`  error: ${m}`); },
      onStopped: () => {},
    });
    marks.forEach((s, k) => setTimeout(() => {
      seen.push({ s, best });
      if (k === marks.length - 1) {
        run.stop();
        resolve({ seen, iterations, firstMs });
      }
    }, s * 1000));
  });
}

(async () => {
  console.log(`nesting engine bench: ${workers} workers, checkpoints ${marks.join(', ')} s, seed ${seed}`);
  for (const inst of instances) {
    const copies = inst.parts.reduce((a, p) => a + p.quantity, 0);
    const vertices = inst.parts.reduce((a, p) => a + p.polygons.reduce((b, r) => b + r.length, 0), 0);
    // three runs from scratch (preparation included): the first with nothing compiled yet,
    // as in a new worker; the machine is shared, so the faster of the two others as well
    const times = [];
    let n = null, first = null;
    for (let k = 0; k < 3; k++) {
      const t0 = process.hrtime.bigint();
      n = new Nester(inst, { seed });
      first = n.first();
      times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    const kept = n.problem.parts.reduce((a, p) => a + p.vertices, 0);
    console.log(`${inst.name}: ${copies} copies of ${inst.parts.length} parts (${vertices} vertices, ${kept} after ` +
                `preparation)${inst.published ? `, best published ${(inst.published * 100).toFixed(1)} %` : ''}`);
    console.log(`  first layout: ${times[0].toFixed(0)} ms (again ${Math.min(times[1], times[2]).toFixed(0)} ms), ${figure(inst, first)}`);
    const res = await search(inst);
    for (const m of res.seen) console.log(`  after ${m.s} s: ${figure(inst, m.best)}`);
    console.log(`  ${res.iterations} search steps in all workers (first layout in the pool after ${res.firstMs} ms)`);
  }
})();
