// Worker around the nester: a first layout (or one handed over by another worker), then search
// steps until stopped. Runs as a Web Worker and as a Node worker_threads worker.
// In:  {type: 'start', input, options: {seed, worker, share, seedState, maxIterations}} | {type: 'stop'}
//      | {type: 'best', best, genes}: a better layout found by another worker, searched on from.
//      seedState: another worker's first layout and no-fit polygons, so this one skips both.
// Out: {type: 'progress', phase: 'first', placed, total} while the first layout is built,
//      {type: 'layout', best, iteration, first, seedState?, genes?} after the first layout
//      (seedState when `share` is set) and after each improvement (with its order, genes),
//      {type: 'progress', phase: 'search', iteration} between them,
//      {type: 'stopped', best, iteration}, {type: 'error', message}.
/* global importScripts */
(function () {
  'use strict';
  var post, Engine;
  if (typeof importScripts === 'function') {
    importScripts('vendor/clipper.js', 'nester.js');
    Engine = self.Nester;
    post = function (m) { self.postMessage(m); };
    self.onmessage = function (ev) { receive(ev.data || {}); };
  } else {
    var parent = require('worker_threads').parentPort;
    Engine = require('./nester.js');
    post = function (m) { parent.postMessage(m); };
    parent.on('message', function (m) { receive(m || {}); });
  }

  function now() { return (typeof performance !== 'undefined' && performance.now) ? performance.now() : Date.now(); }

  var run = null;

  function loop(token) {
    if (!run || run.token !== token) return;
    if (run.stopped || (run.max && run.iteration >= run.max)) {
      post({ type: 'stopped', best: run.best, iteration: run.iteration });
      run = null;
      return;
    }
    try {
      // a batch of steps between looks at the message queue, about 50 ms of work
      var until = now() + 50;
      do {
        var better = run.nester.step();
        run.iteration++;
        if (better) {
          run.best = better;
          post({ type: 'layout', best: better, iteration: run.iteration, first: false, genes: run.nester.bestGenes });
        }
      } while (now() < until && !(run.max && run.iteration >= run.max));
      post({ type: 'progress', phase: 'search', iteration: run.iteration });
    } catch (e) {
      post({ type: 'error', message: String(e && e.message || e) });
      run = null;
      return;
    }
    setTimeout(function () { loop(token); }, 0);   // lets a stop message in between batches
  }

  function receive(msg) {
    if (msg.type === 'stop') {
      if (run) run.stopped = true;
      return;
    }
    if (msg.type === 'best') {
      if (run && run.nester.offer(msg.genes, msg.best)) run.best = msg.best;
      return;
    }
    if (msg.type !== 'start') return;
    var options = msg.options || {};
    try {
      var seed = ((options.seed >>> 0) || 1) + (options.worker >>> 0) * 7919;
      var nester = new Engine.Nester(msg.input, { seed: seed });
      var best, first = !options.seedState;
      if (options.seedState) {
        best = nester.adopt(options.seedState);
      } else {
        var last = 0;
        best = nester.first(function (placed, total) {
          var t = now();
          if (t - last < 200 && placed < total) return;
          last = t;
          post({ type: 'progress', phase: 'first', placed: placed, total: total, iteration: 0 });
        });
      }
      run = { nester: nester, best: best, iteration: 0, stopped: false, max: options.maxIterations || 0, token: {} };
      if (first) {
        var out = { type: 'layout', best: best, iteration: 0, first: true };
        if (options.share) out.seedState = nester.share();
        post(out);
      }
      var token = run.token;
      setTimeout(function () { loop(token); }, 0);
    } catch (e) {
      run = null;
      post({ type: 'error', message: String(e && e.message || e) });
    }
  }
})();
